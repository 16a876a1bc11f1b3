// Accepting a JSON document (str or bytes) and turning an unusable one into a ValidationError.
#include "bindings/json/input.h"

#include <string>
#include <utility>
#include <vector>

#include "bindings/check/violation.h"
#include "bindings/errors/validation_error.h"
#include "bindings/json/python_builder.h"
#include "bindings/py/text.h"
#include "bindings/render/value_text.h"
#include "core/json/error.h"

namespace kestrune {

JsonInput json_input_bytes(PyObject* data) {
    if (PyUnicode_Check(data)) {
        // A compact ASCII str is its own UTF-8; any other short str encodes once and keeps the
        // result cached in itself, so a document checked twice is encoded once. A long one is
        // encoded in slices, since encoding tens of megabytes at once lets no signal handler
        // run meanwhile.
        InterruptPoll poll;
        if (std::optional<py::Utf8> utf8 = py::utf8_of_str(data, poll))
            return {JsonInput::Kind::Bytes, utf8->bytes, std::move(utf8->own)};
        if (poll.stopped() || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
            throw py::ErrorAlreadySet{};
        PyErr_Clear();
        return {JsonInput::Kind::NotEncodable, {}, nullptr};
    }
    if (PyBytes_Check(data))
        return {
            JsonInput::Kind::Bytes,
            std::string_view(PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data))),
            nullptr};
    return {JsonInput::Kind::Neither, {}, nullptr};
}

void raise_json_invalid(std::string_view error_text) {
    std::vector<Violation> violations(1);
    Violation& v = violations.front();
    v.expected = "valid JSON";
    v.value = truncate_text(error_text);
    v.code = ViolationCode::JsonInvalid;
    raise_validation_error(std::move(violations));
}

py::Ref parse_json_input(PyObject* data, BuildListener* listener) {
    return parse_json_input(json_input_bytes(data), listener);
}

py::Ref parse_json_input(const JsonInput& input, BuildListener* listener) {
    switch (input.kind) {
        case JsonInput::Kind::Neither:
            PyErr_SetString(PyExc_TypeError, "JSON input must be a str or bytes object");
            throw py::ErrorAlreadySet{};
        case JsonInput::Kind::NotEncodable:
            raise_json_invalid("input string is not valid UTF-8 (contains a lone surrogate)");
        case JsonInput::Kind::Bytes:
            break;
    }
    json::ParseResult result;
    PyObject* parsed = build_python(input.bytes, result, listener);
    if (parsed) return py::Ref::steal(parsed);
    if (PyErr_Occurred()) throw py::ErrorAlreadySet{};
    // The error's line and column: past tens of megabytes, looking at pending signals meanwhile.
    InterruptPoll poll;
    std::string text = json::error_text(input.bytes, result, &poll);
    if (poll.stopped()) throw py::ErrorAlreadySet{};
    raise_json_invalid(text);
}

}  // namespace kestrune
