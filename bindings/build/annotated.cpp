// Annotated constraints. Until the constraint compiler lands, every Annotated form is refused.
#include "bindings/build/annotated.h"

#include "bindings/py/ref.h"

namespace kestrune::build {

ir::SchemaNode compile_annotated(BuildState&, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "Annotated constraints are not built yet");
    throw py::ErrorAlreadySet{};
}

}  // namespace kestrune::build
