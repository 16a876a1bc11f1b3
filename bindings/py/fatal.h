// Which Python exceptions nothing in the module may swallow.
//
// Code that runs the user's code and absorbs its failures (a predicate that raised fails its one
// check, a `repr` that raised leaves a placeholder text) must still let through what is not the
// user's code failing: a fatal exception, and an exception a signal handler raised. The
// interpreter runs a Python-level handler inside whatever Python code is running when the signal
// is seen, so a timer's `TimeoutError` or a Ctrl-C handler's exception comes out of a predicate,
// an `__instancecheck__` or a property as if that code had raised it. Such an exception is told
// by how it was raised: by the call the signal machinery made, which nothing else makes. The
// interpreter calls a handler with two positional arguments, the signal number and the frame it
// interrupted, and that frame is the one the handler's first Python frame was called from. So a
// frame of the exception's traceback whose positional arguments hold, one after the other, an int
// that is a signal number and the very frame below it ran a handler, whatever callable the
// handler is: a function, one a decorator wrapped (the wrapper's `*args` hold them), a bound
// method or a class whose `__init__` raises (they follow `self`), a partial (they follow its
// own), a callable object. What the user's code raises itself, `TimeoutError` included, has no
// such frame and keeps its ordinary meaning, even where that code and the handler share their
// decorator: the user's code is called with its own arguments. A handler that is no Python
// function (a builtin like `default_int_handler`) leaves no frame; the builtin one raises
// KeyboardInterrupt, which is fatal anyway.
//
// Cost. Only the failure path pays, and only for an exception whose traceback has frames whose
// code can take two positional arguments: a one-argument predicate's, or a getter's, is passed
// over at once; for the others the few positional arguments are read from the finished frame.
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

// Whether the current Python error must reach the caller whatever the code that met it was
// doing: it is fatal, or a signal handler raised it. False when no error is set.
bool must_propagate();

// For code that absorbs failures (a text that must be written anyway): throws
// `ErrorAlreadySet` when the current error must propagate, and clears any other.
inline void clear_unless_fatal() {
    if (must_propagate()) throw ErrorAlreadySet{};
    PyErr_Clear();
}

}  // namespace kestrune::py
