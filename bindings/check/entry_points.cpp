// Membership entry points: validate, is_valid, ensure and the in operator.
#include "bindings/validator.h"

namespace kestrune::methods {

namespace {
[[noreturn]] void not_built(const char* what) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", what);
    throw py::ErrorAlreadySet{};
}
}  // namespace

PyObject* validate(ValidatorObject*, PyObject* const*, Py_ssize_t, PyObject*) { not_built("validate"); }
PyObject* is_valid(ValidatorObject*, PyObject* const*, Py_ssize_t, PyObject*) { not_built("is_valid"); }
PyObject* ensure(ValidatorObject*, PyObject* const*, Py_ssize_t, PyObject*) { not_built("ensure"); }
int contains(ValidatorObject*, PyObject*) { not_built("the in operator"); }

}  // namespace kestrune::methods
