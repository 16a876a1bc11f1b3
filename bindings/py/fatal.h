// Which Python exceptions nothing in the module may swallow.
#pragma once

#include <Python.h>

#include "bindings/py/ref.h"

namespace kestrune::py {

// Not an `Exception` (KeyboardInterrupt, SystemExit, ...), or a MemoryError or RecursionError:
// such an exception always reaches the caller, whatever the code that met it was doing.
inline bool is_fatal_exception(PyObject* exc_type) {
    if (!PyErr_GivenExceptionMatches(exc_type, PyExc_Exception)) return true;
    return PyErr_GivenExceptionMatches(exc_type, PyExc_MemoryError) ||
           PyErr_GivenExceptionMatches(exc_type, PyExc_RecursionError);
}

// For code that absorbs failures (a text that must be written anyway): throws
// `ErrorAlreadySet` when the current error is fatal, so it propagates, and clears any other.
inline void clear_unless_fatal() {
    PyObject* type = PyErr_Occurred();
    if (type && is_fatal_exception(type)) throw ErrorAlreadySet{};
    PyErr_Clear();
}

}  // namespace kestrune::py
