// JSON entry points: validate_json, load and is_valid_json.
#include "bindings/validator.h"

namespace kestrune::methods {

namespace {
[[noreturn]] void not_built(const char* what) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", what);
    throw py::ErrorAlreadySet{};
}
}  // namespace

PyObject* validate_json(ValidatorObject*, PyObject* const*, Py_ssize_t, PyObject*) { not_built("validate_json"); }
PyObject* load(ValidatorObject*, PyObject* const*, Py_ssize_t, PyObject*) { not_built("load"); }
PyObject* is_valid_json(ValidatorObject*, PyObject* const*, Py_ssize_t, PyObject*) { not_built("is_valid_json"); }

}  // namespace kestrune::methods
