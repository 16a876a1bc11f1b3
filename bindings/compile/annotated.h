// `Annotated[base, m1, m2, ...]`: constraints attached to a base schema.
#pragma once

#include <Python.h>

#include "core/ir/node.h"

namespace kestrune {
struct BuildState;
}

namespace kestrune::compile {

// The node of an `Annotated` form: `origin` is its `__origin__` (the base spec), `metadata` its
// `__metadata__` tuple. Throws py::ErrorAlreadySet with the Python exception set.
ir::SchemaNode compile_annotated(BuildState& state, PyObject* origin, PyObject* metadata);

}  // namespace kestrune::compile
