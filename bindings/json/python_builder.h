// Turns JSON text, or a node of the native JSON tree, into ordinary Python objects in one pass.
#pragma once

#include <Python.h>

#include <span>
#include <string_view>

#include "core/json/error.h"
#include "core/json/tree.h"

namespace kestrune {

// Parses `input` straight into Python objects (dicts in document order, a repeated key at its
// first position with its last value). Answers a new reference on success. Otherwise answers
// nullptr and either
//   - no Python error is set and `result` names a grammar error, or an integer that Python
//     refuses to build from its digits (too many digits for the interpreter's limit), reported
//     as ErrorCode::number_out_of_range at the number's last digit; or
//   - a Python error is set (memory) and `result.code` is ErrorCode::builder_failed.
// May throw std::bad_alloc; nothing built survives a failure.
PyObject* build_python(std::string_view input, json::ParseResult& result,
                       class BuildListener* listener = nullptr);

// Below this many digits the interpreter converts every integer, whatever its limit.
inline constexpr size_t INT_DIGITS_ALWAYS_CONVERTED = 640;

// The interpreter's current limit on the digits of an integer converted from text (0: none);
// -1 when it cannot be read.
long int_digit_limit();

// What a validator about to check a document asks of its build.
class BuildListener {
public:
    // Field names of the validator (exact ASCII str, borrowed): a key of the document with one
    // of these texts is built as that very object, which record checks find by pointer.
    std::span<PyObject* const> keys;
    // Hear of each element of the document's top-level array as soon as it is built, while it
    // is still in the processor's caches (`element`, with a borrowed element; false, with a
    // Python error set, stops the parse with that error).
    bool wants_elements = false;
    // Set when the top-level value was an array: every element was heard of.
    bool heard_all = false;
    // Set after a build: the most arrays and objects open at once (0 for a scalar document).
    size_t nesting = 0;

    virtual bool element(PyObject*) { return true; }

protected:
    ~BuildListener() = default;
};

// What a conversion of a tree value (`json_to_python` with hooks) asks of the one who keeps the
// objects of nodes converted before.
class ConversionHooks {
public:
    // The object already made for `node` (borrowed; it is used in place of converting the node
    // and everything below it), or null. Asked of the children of containers being made only.
    virtual PyObject* known(const json::Value& node) = 0;
    // The container `node` is about to be made of `children` (borrowed): its items, or the key
    // and value of each member in turn, which is the order of the `json::Value`s it holds. May
    // throw std::bad_alloc.
    virtual void made_of(const json::Value& node, std::span<PyObject* const> children) = 0;

protected:
    ~ConversionHooks() = default;
};

// A new Python object for a tree value, as `json_to_python` (walk_value.h) makes it, except that
// a node below it that `hooks` knows is taken as it is, and every container made is told to
// `hooks` with its children; keys with the
// texts of `names->keys` are those very objects. Nothing made survives a failure (nullptr with a
// Python error set); may throw std::bad_alloc.
PyObject* json_to_python(const json::Value& value, ConversionHooks& hooks,
                         BuildListener* names = nullptr);

// The objects of a tree value as `build_python` makes them of its text: collections paused,
// keys with the texts of `names->keys` those very objects. nullptr with a Python error set when
// building fails; may throw std::bad_alloc.
PyObject* tree_to_python(const json::Value& value, BuildListener& names);

}  // namespace kestrune
