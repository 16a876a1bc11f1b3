// Accepting a JSON document (str or bytes) and turning an unusable one into a ValidationError.
#pragma once

#include <Python.h>

#include <memory>
#include <string_view>

#include "bindings/py/ref.h"

namespace kestrune {

struct JsonInput {
    enum class Kind : uint8_t { Bytes, NotEncodable, Neither };
    Kind kind;
    // The document's UTF-8 bytes (Kind::Bytes): the contents of a bytes object, the UTF-8 a
    // str caches in itself (either lives as long as the object passed in), or that of a long
    // str encoded here in slices, with pending signals looked at between two (`encoded`).
    std::string_view bytes;
    std::unique_ptr<char[]> encoded;
};

// A str (subclasses too) as its UTF-8, a bytes object (subclasses too) as it is; a str that
// cannot be encoded (a lone surrogate) is NotEncodable with the encoder's error dropped; any
// other type is Neither. Throws py::ErrorAlreadySet only when encoding fails for another reason
// (memory, or a signal handler's exception while a long str is encoded).
JsonInput json_input_bytes(PyObject* data);

// The Python object parsed from `data`. Throws py::ErrorAlreadySet with TypeError "JSON input
// must be a str or bytes object", or with the json_invalid ValidationError of a document that
// does not parse.
py::Ref parse_json_input(PyObject* data, class BuildListener* listener = nullptr);
// The same of the input `json_input_bytes` made of the data.
py::Ref parse_json_input(const JsonInput& input, class BuildListener* listener = nullptr);

// Raises the ValidationError holding the one json_invalid violation of `error_text`.
[[noreturn]] void raise_json_invalid(std::string_view error_text);

}  // namespace kestrune
