// The ValidationError class, the Failures holder of its violations, and its error hooks.
#pragma once

#include <Python.h>

#include <vector>

#include "bindings/check/violation.h"

namespace kestrune {

// The process-wide ValidationError class, created on first use; nullptr with an error set.
PyObject* validation_error_type();
// Compiles the error-hook module and installs __getattr__ and __reduce__ on the class;
// throws py::ErrorAlreadySet on failure.
void install_error_hooks(PyObject* cls);

// Sets the ValidationError of `violations` (consumed; an empty vector stands for the default
// violation) as the current Python error and throws py::ErrorAlreadySet. When creating the
// error or its Failures object fails, that exception is raised instead.
[[noreturn]] void raise_validation_error(std::vector<Violation>&& violations);

// The message of an error holding `violations`.
std::string validation_error_message(const std::vector<Violation>& violations);

}  // namespace kestrune
