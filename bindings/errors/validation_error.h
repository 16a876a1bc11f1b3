// The ValidationError class and its error hooks.
#pragma once

#include <Python.h>

namespace kestrune {

// The process-wide ValidationError class, created on first use; nullptr with an error set.
PyObject* validation_error_type();
// Compiles the error-hook module and installs __getattr__ and __reduce__ on the class;
// throws py::ErrorAlreadySet on failure.
void install_error_hooks(PyObject* cls);

}  // namespace kestrune
