// The length a length constraint measures, shared by the walk's Python-facing checks.
#pragma once

#include <Python.h>

namespace kestrune {

// `len(value)`, except that an instance of a subclass of str, list, dict, tuple, bytes, set or
// frozenset is measured by its base type's builtin `__len__`, whatever its own `__len__` says:
// the items a check reads are the builtin ones, so the count must be too. -1 with a Python
// error set when the value has no length or measuring it raised.
Py_ssize_t value_length(PyObject* value);

}  // namespace kestrune
