// Relation methods: is_empty, is_subtype_of, relation_to and is_equivalent.
#include "bindings/validator.h"

namespace kestrune::methods {

namespace {
[[noreturn]] void not_built(const char* what) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", what);
    throw py::ErrorAlreadySet{};
}
}  // namespace

PyObject* is_empty(ValidatorObject*) { not_built("is_empty"); }
PyObject* is_subtype_of(ValidatorObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    not_built("is_subtype_of");
}
PyObject* relation_to(ValidatorObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    not_built("relation_to");
}
PyObject* is_equivalent(ValidatorObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    not_built("is_equivalent");
}

}  // namespace kestrune::methods
