// The ValidationError class, the Failures holder of its violations, and its error hooks.
#pragma once

#include <Python.h>

#include <vector>

#include "bindings/check/report.h"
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
// The same for what a collecting walk found (`write_violations`), emptying `found`. Pending
// signals are looked at while its violations and message are written, and a handler's
// exception is raised in the error's place.
[[noreturn]] void raise_validation_error(Findings& found, bool first_only, bool overlapping);

}  // namespace kestrune
