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

}  // namespace kestrune
