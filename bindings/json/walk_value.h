// The JSON value adaptor of the membership walk: a node of the native JSON tree, read in place.
//
// `is_valid_json` walks the parsed tree (core/json/tree.h) without building Python objects for
// it: scalar tests, array lengths and items, object members and key texts are read straight from
// the tree. Only a check that must call Python (a literal comparison, an instance test, a
// predicate, a bound) asks for `new_python()`, which converts that one value, through the
// objects its entry-point call has made of nodes so far (conversions.h): a node becomes an object
// once per call, and a container's object holds the objects made of its children before.
//
// Objects in the tree hold each key once (first position, last value), exactly the dict the
// Python builder makes, so every walk over a JSON object sees the members `json.loads` and
// `validate_json` would see; the record check need not skip repeated keys itself.
//
// This header is included by the walk's checks and must not include the walk itself (the shape
// bits of value_shape.h are plain constants).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bindings/check/value_shape.h"
#include "bindings/json/conversions.h"
#include "core/json/tree.h"

namespace kestrune {

// A new Python object for a tree value (None, bool, int, float, str, list, dict in member
// order); nullptr with a Python error set when building fails (memory, or an integer with more
// digits than the interpreter's limit allows: ValueError).
PyObject* json_to_python(const json::Value& value);

struct JsonValue {
    static constexpr bool is_python = false;
    const json::Value* node;
    // The objects made of this tree's nodes in the current call (null: convert afresh).
    JsonConversions* conversions = nullptr;

    json::Kind kind() const { return node->kind(); }

    // The scalar tests of the walk. JSON has no bytes; `true` and `false` are ints as in Python.
    bool is_none() const { return node->kind() == json::Kind::null; }
    bool is_bool() const { return node->kind() == json::Kind::boolean; }
    bool is_int() const {
        json::Kind k = node->kind();
        return k == json::Kind::boolean || k == json::Kind::int64 || k == json::Kind::big_int;
    }
    bool is_float() const { return node->kind() == json::Kind::float64; }
    bool is_str() const { return node->kind() == json::Kind::string; }
    bool is_bytes() const { return false; }
    ShapeSet shape() const {
        switch (node->kind()) {
            case json::Kind::null:
                return shape::NONE;
            case json::Kind::boolean:
                return shape::BOOL;
            case json::Kind::int64:
            case json::Kind::big_int:
                return shape::INT;
            case json::Kind::float64:
                return shape::FLOAT;
            case json::Kind::string:
                return shape::STR;
            case json::Kind::array:
                return shape::LIST;
            case json::Kind::object:
                return shape::DICT;
        }
        return shape::OTHER;
    }

    // The node's address: distinct for distinct values and stable while the tree lives.
    uintptr_t identity() const { return reinterpret_cast<uintptr_t>(node); }
    PyObject* new_python() const {
        if (!conversions || conversions->makes_plainly(*node)) return json_to_python(*node);
        return conversions->python_of(*node);
    }
    // The same for the value's text in a report, which no user code is handed.
    PyObject* new_python_shown() const {
        return conversions ? conversions->shown_python_of(*node) : json_to_python(*node);
    }

    // Scalars, read in place.
    bool boolean() const { return node->boolean(); }
    int64_t int64() const { return node->int64(); }
    double float64() const { return node->float64(); }
    // A string's UTF-8 (valid, may hold NUL), or a big integer's digits ('-'? digits).
    std::string_view text() const { return node->text(); }
    // Whether a string is pure ASCII (its length in characters is then its size in bytes).
    bool ascii() const { return node->ascii(); }

    // Arrays.
    bool is_array() const { return node->kind() == json::Kind::array; }
    size_t array_size() const { return node->size(); }
    JsonValue array_item(size_t i) const { return JsonValue{&node->items()[i], conversions}; }

    // Objects: members in document order, each key once.
    bool is_object() const { return node->kind() == json::Kind::object; }
    size_t object_size() const { return node->size(); }
    std::string_view member_key(size_t i) const { return node->members()[i].key.text(); }
    bool member_key_ascii(size_t i) const { return node->members()[i].key.ascii(); }
    // The key as a JSON string value (for clause checks that test keys against a schema).
    JsonValue member_key_value(size_t i) const {
        return JsonValue{&node->members()[i].key, conversions};
    }
    JsonValue member_value(size_t i) const {
        return JsonValue{&node->members()[i].value, conversions};
    }
};

}  // namespace kestrune
