// JSON entry points: validate_json, load and is_valid_json.
//
// `validate_json` and `load` parse into Python objects and take the ordinary membership road.
// `is_valid_json` parses into the native tree and walks it in place in boolean mode; it answers
// False for input that is not a str or bytes, cannot be encoded or does not parse, and must
// answer exactly as `validate_json` would. The one place where the two parses could disagree is
// an integer with more digits than the interpreter converts (`sys.set_int_max_str_digits`):
// `validate_json` reports it as "number out of range", so `is_valid_json` looks for such
// integers after parsing and answers False when it finds one, whatever the schema reads. Only
// integers of more than 640 digits can be refused (the interpreter's lowest settable limit), so
// shorter documents skip that scan.
#include <cstring>
#include <string>

#include "bindings/check/membership.h"
#include "bindings/json/input.h"
#include "bindings/json/walk_value.h"
#include "bindings/py/args.h"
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
bool big_int_convertible(std::string_view digits, long& limit) {
    size_t n = digits.size() - (digits.front() == '-' ? 1 : 0);
    if (n <= INT_DIGITS_ALWAYS_CONVERTED) return true;
    if (limit == -2) limit = int_digit_limit();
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

// Whether every integer of the tree converts to a Python int (see the file's essay). Walks the
// containers depth first on a fixed stack: the parser refuses nesting beyond MAX_NESTING.
bool integers_convertible(const json::Value& root) {
    struct Open {
        const json::Value* container;
        size_t next;
    };
    Open open[json::MAX_NESTING + 2];
    size_t depth = 0;
    long limit = -2;  // not read yet
    const json::Value* v = &root;
    for (;;) {
        switch (v->kind()) {
            case json::Kind::big_int:
                if (!big_int_convertible(v->text(), limit)) return false;
                break;
            case json::Kind::array:
            case json::Kind::object:
                open[depth++] = {v, 0};
                break;
            default:
                break;
        }
        // The next value to look at: the next child of the innermost unfinished container.
        for (;;) {
            if (depth == 0) return true;
            Open& top = open[depth - 1];
            if (top.next == top.container->size()) {
                --depth;
                continue;
            }
            const size_t i = top.next++;
            v = top.container->kind() == json::Kind::array ? &top.container->items()[i]
                                                           : &top.container->members()[i].value;
            break;
        }
    }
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
    if (!lease.document->parse(input.bytes).ok()) Py_RETURN_FALSE;
    const json::Value& root = lease.document->root();
    if (input.bytes.size() > INT_DIGITS_ALWAYS_CONVERTED && !integers_convertible(root))
        Py_RETURN_FALSE;
    return PyBool_FromLong(is_member(self, JsonValue{&root}));
}

}  // namespace methods
}  // namespace kestrune
