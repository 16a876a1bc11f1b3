// Which Python exceptions nothing in the module may swallow.
//
// Code that runs the user's code and absorbs its failures (a predicate that raised fails its one
// check, a `repr` that raised leaves a placeholder text) must still let through what is not the
// user's code failing: a fatal exception, and an exception a signal handler raised. The
// interpreter runs a Python-level handler inside whatever Python code is running when the signal
// is seen, so a timer's `TimeoutError` or a Ctrl-C handler's exception comes out of a predicate,
// an `__instancecheck__` or a property as if that code had raised it. Such an exception is told
// by its traceback, which holds the frame of the handler it left: a frame whose code is the code
// of a handler installed now. What the user's code raises itself, `TimeoutError` included, has
// no such frame and keeps its ordinary meaning. A handler that is no Python function (a builtin
// like `default_int_handler`) leaves no frame; the builtin one raises KeyboardInterrupt, which is
// fatal anyway. A handler that uninstalls itself before it raises is not installed when its
// exception is judged, and that exception passes for the user's code's.
//
// Cost. Only the failure path pays, and only for an exception whose traceback has frames: their
// code objects are compared with the handlers'. A handler is called with two arguments, so a
// frame whose code cannot take two (a one-argument predicate's, a getter's) is passed over at
// once. The handlers are read (one `getsignal` per signal number, under a microsecond) when a
// traceback shows a code that could be a handler's and that the holder has not met before: once
// per walk whose `__eq__` raises on every item, never for one whose predicate does.
#pragma once

#include <Python.h>

#include <vector>

#include "bindings/py/ref.h"

namespace kestrune::py {

// Not an `Exception` (KeyboardInterrupt, SystemExit, ...), or a MemoryError or RecursionError:
// such an exception always reaches the caller, whatever the code that met it was doing.
inline bool is_fatal_exception(PyObject* exc_type) {
    if (!PyErr_GivenExceptionMatches(exc_type, PyExc_Exception)) return true;
    return PyErr_GivenExceptionMatches(exc_type, PyExc_MemoryError) ||
           PyErr_GivenExceptionMatches(exc_type, PyExc_RecursionError);
}

// What one walk knows of the signal handlers: the code objects of the Python functions
// installed as handlers when last read, and the codes met in tracebacks that were no handler's
// then. Handlers change only through `signal.signal`, which code the walk runs may call, so the
// handlers are read again whenever a traceback holds a code not met before (a handler installed
// since is such a code, unless the walk saw it raise before it was installed), and before a
// code is taken for a handler's.
class SignalHandlerCodes {
public:
    // Whether a frame of `traceback` (a traceback object, or null) runs a handler's code.
    bool in_traceback(PyObject* traceback);

private:
    void read();
    // Held, so an address names one code: a function's code may be replaced and the old freed.
    std::vector<Ref> handlers_;
    std::vector<Ref> ordinary_;
};

// Whether the current Python error must reach the caller whatever the code that met it was
// doing: it is fatal, or a signal handler raised it. False when no error is set.
bool must_propagate(SignalHandlerCodes& handlers);
// The same, reading the handlers afresh (for code outside a walk).
bool must_propagate();

// For code that absorbs failures (a text that must be written anyway): throws
// `ErrorAlreadySet` when the current error must propagate, and clears any other.
inline void clear_unless_fatal() {
    if (must_propagate()) throw ErrorAlreadySet{};
    PyErr_Clear();
}

}  // namespace kestrune::py
