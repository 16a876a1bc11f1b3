// What the refinement checks share with the rest of the walk: the length a length constraint
// measures, and which bounds compare without the user's code.
#pragma once

#include <Python.h>

namespace kestrune {

// `len(value)`, except that an instance of a subclass of str, list, dict, tuple, bytes, set or
// frozenset is measured by its base type's builtin `__len__`, whatever its own `__len__` says:
// the items a check reads are the builtin ones, so the count must be too. -1 with a Python
// error set when the value has no length or measuring it raised.
Py_ssize_t value_length(PyObject* value);

// Whether the type is one of the standard library's number types whose comparisons and
// remainders are pure (`decimal.Decimal`, `fractions.Fraction`): a bound of one runs no code of
// the user's. Only a module already imported can have made the bound.
bool library_number(PyTypeObject* type);

}  // namespace kestrune
