// JSON entry points: validate_json, load and is_valid_json.
//
// `validate_json` and `load` parse into Python objects and take the ordinary membership road.
// `is_valid_json` parses into the native tree and walks it in place in boolean mode; it answers
// False for input that is not a str or bytes, cannot be encoded or does not parse, and must
// answer exactly as `validate_json` would. The one place where the two parses could disagree is
// an integer with more digits than the interpreter converts (`sys.set_int_max_str_digits`):
// `validate_json` reports it as "number out of range", so `is_valid_json` looks for such
// integers and answers False when it finds one, whatever the schema reads, also when a later
// value of a repeated key replaced it. The tree parse remembers its longest integer, so only
// that one is measured, and only when it has more than 640 digits (the interpreter's lowest
// settable limit).
#include <cstring>
#include <string>

#include "bindings/check/membership.h"
#include "bindings/json/input.h"
#include "bindings/json/walk_value.h"
#include "bindings/py/args.h"
#include "bindings/py/interrupt.h"
#include "core/json/tree.h"

namespace kestrune {

namespace {

// Below this many digits the interpreter converts every integer, whatever its limit.
constexpr size_t INT_DIGITS_ALWAYS_CONVERTED = 640;

py::Ref parse_and_check(const char* fname, ValidatorObject* self, PyObject* const* args,
                        Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* argv[2];
    py::parse_args(
        fname,
        {{"data", py::Param::PositionalOnly, true}, {"fail_fast", py::Param::KeywordOnly, false}},
        args, nargsf, kwnames, argv);
    CheckMode mode = collecting_mode(fname, argv[1]);
    py::Ref parsed = parse_json_input(argv[0]);
    check_and_raise(self, parsed.get(), mode);
    return parsed;
}

// The interpreter's current limit on the digits of an integer converted from text (0: none);
// -1 when it cannot be read.
long int_digit_limit() {
    PyObject* get = PySys_GetObject("get_int_max_str_digits");  // borrowed
    if (!get) return -1;
    PyObject* limit = PyObject_CallNoArgs(get);
    if (!limit) {
        PyErr_Clear();
        return -1;
    }
    long n = PyLong_AsLong(limit);
    Py_DECREF(limit);
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    return n;
}

// Whether the Python builder could make an int of this big integer's digits.
bool big_int_convertible(std::string_view digits) {
    size_t n = digits.size() - (digits.front() == '-' ? 1 : 0);
    if (n <= INT_DIGITS_ALWAYS_CONVERTED) return true;
    const long limit = int_digit_limit();
    if (limit >= 0) return limit == 0 || n <= static_cast<size_t>(limit);
    // The limit could not be read: ask the conversion itself.
    std::string text(digits);
    PyObject* value = PyLong_FromString(text.c_str(), nullptr, 10);
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::ErrorAlreadySet{};
    PyErr_Clear();
    return false;
}

// A per-thread tree whose memory is kept between documents. A walk may run Python code that
// calls is_valid_json again on the same thread; that nested call gets a tree of its own.
struct DocumentLease {
    struct Cell {
        json::Document document;
        bool busy = false;
    };
    static thread_local Cell cell;

    json::Document* document;
    json::Document* own = nullptr;

    DocumentLease() {
        if (!cell.busy) {
            cell.busy = true;
            document = &cell.document;
        } else {
            own = new json::Document();
            document = own;
        }
    }
    ~DocumentLease() {
        if (own)
            delete own;
        else
            cell.busy = false;
    }
    DocumentLease(const DocumentLease&) = delete;
    DocumentLease& operator=(const DocumentLease&) = delete;
};

thread_local DocumentLease::Cell DocumentLease::cell;

}  // namespace

namespace methods {

PyObject* validate_json(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    parse_and_check("validate_json", self, args, nargsf, kwnames);
    Py_RETURN_NONE;
}

PyObject* load(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return parse_and_check("load", self, args, nargsf, kwnames).release();
}

PyObject* is_valid_json(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    PyObject* argv[1];
    py::parse_args("is_valid_json", {{"data", py::Param::PositionalOnly, true}}, args, nargsf,
                   kwnames, argv);
    JsonInput input = json_input_bytes(argv[0]);
    if (input.kind != JsonInput::Kind::Bytes) Py_RETURN_FALSE;
    DocumentLease lease;
    if (!lease.document->parse(input.bytes).ok()) {
        py::raise_if_interrupted();  // a signal handler raised while a long document was parsed
        Py_RETURN_FALSE;
    }
    const json::Value& root = lease.document->root();
    // The longest integer decides, including one a later repeated key hid from the tree.
    const std::string_view longest = lease.document->longest_big_int();
    if (!longest.empty() && !big_int_convertible(longest)) Py_RETURN_FALSE;
    return PyBool_FromLong(is_member(self, JsonValue{&root}));
}

}  // namespace methods
}  // namespace kestrune
