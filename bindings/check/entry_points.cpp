// Membership entry points: validate, is_valid, ensure and the in operator.
#include <cstring>

#include "bindings/check/membership.h"
#include "bindings/errors/validation_error.h"
#include "bindings/py/args.h"

namespace kestrune {

// `fail_fast` is exactly a bool, or a NumPy boolean scalar read through its truth value.
CheckMode collecting_mode(const char* fname, PyObject* fail_fast) {
    if (!fail_fast || fail_fast == Py_False) return CheckMode::Collect;
    if (fail_fast == Py_True) return CheckMode::FailFast;
    const char* tp = Py_TYPE(fail_fast)->tp_name;
    if (std::strcmp(tp, "numpy.bool_") == 0 || std::strcmp(tp, "numpy.bool") == 0)
        return py::check_status(PyObject_IsTrue(fail_fast)) ? CheckMode::FailFast
                                                            : CheckMode::Collect;
    PyErr_Format(PyExc_TypeError, "%s() argument 'fail_fast' must be bool, not %.200s", fname, tp);
    throw py::ErrorAlreadySet{};
}

void check_and_raise(ValidatorObject* validator, PyObject* value, CheckMode mode,
                     bool known_outsider) {
    // Declared before the findings, which must all be dropped while it lives.
    ReportArena arena;
    Findings found;
    bool overlapping = false;
    if (run_walk(validator, PyValue{value}, mode, found, known_outsider, &overlapping))
        return;
    raise_validation_error(found, mode == CheckMode::FailFast, overlapping);
}

namespace {

// The common call `v.method(obj)`: one positional argument and no keyword needs no parsing.
// Anything else goes through the full parser, which also words the errors.
inline bool single_positional(Py_ssize_t nargsf, PyObject* kwnames) {
    return kwnames == nullptr && PyVectorcall_NARGS(nargsf) == 1;
}

// The argument of a method whose only parameter is `obj`.
inline PyObject* only_argument(const char* fname, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    if (single_positional(nargsf, kwnames)) return args[0];
    PyObject* obj;
    py::parse_args(fname, {{"obj", py::Param::PositionalOnly, true}}, args, nargsf, kwnames, &obj);
    return obj;
}

}  // namespace

namespace methods {

PyObject* validate(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames) {
    PyObject* argv[2];
    if (single_positional(nargsf, kwnames)) {
        check_and_raise(self, args[0], CheckMode::Collect);
        Py_RETURN_NONE;
    }
    py::parse_args(
        "validate",
        {{"obj", py::Param::PositionalOnly, true}, {"fail_fast", py::Param::KeywordOnly, false}},
        args, nargsf, kwnames, argv);
    CheckMode mode = collecting_mode("validate", argv[1]);
    check_and_raise(self, argv[0], mode);
    Py_RETURN_NONE;
}

PyObject* is_valid(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames) {
    PyObject* obj = only_argument("is_valid", args, nargsf, kwnames);
    return Py_NewRef(is_member(self, PyValue{obj}) ? Py_True : Py_False);
}

PyObject* ensure(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                 PyObject* kwnames) {
    PyObject* obj = only_argument("ensure", args, nargsf, kwnames);
    check_and_raise(self, obj, CheckMode::Collect);
    return Py_NewRef(obj);
}

int contains(ValidatorObject* self, PyObject* value) {
    return is_member(self, PyValue{value}) ? 1 : 0;
}

}  // namespace methods
}  // namespace kestrune
