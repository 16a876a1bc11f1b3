// Schema combinators and rewrite methods: union, intersection, complement, recursive, open, close, simplify.
#include "bindings/validator.h"

namespace kestrune::methods {

namespace {
[[noreturn]] void not_built(const char* what) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", what);
    throw py::ErrorAlreadySet{};
}
}  // namespace

PyObject* union_(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { not_built("union"); }
PyObject* intersection(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { not_built("intersection"); }
PyObject* complement(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { not_built("complement"); }
PyObject* recursive(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { not_built("recursive"); }
PyObject* open(ValidatorObject*) { not_built("open"); }
PyObject* close(ValidatorObject*) { not_built("close"); }
PyObject* simplify(ValidatorObject*) { not_built("simplify"); }

}  // namespace kestrune::methods
