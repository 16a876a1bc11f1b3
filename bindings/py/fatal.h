// Which Python exceptions nothing in the module may swallow.
//
// Code that runs the user's code and absorbs its failures (a predicate that raised fails its one
// check, a `repr` that raised leaves a placeholder text) must still let through what is not the
// user's code failing: a fatal exception, and an exception a signal handler raised. The
// interpreter runs a Python-level handler inside whatever Python code is running when the signal
// is seen, so a timer's `TimeoutError` or a Ctrl-C handler's exception comes out of a predicate,
// an `__instancecheck__` or a property as if that code had raised it.
//
// Such an exception is told by what only a handler has: being installed. The signal module holds
// the callables installed for each signal, and the interpreter calls one of them; the first
// Python frame of that call runs a function the callable leads to as the interpreter calls it
// (its own code for a function, a bound method's function bound to its object, a partial's
// function, a class's `__new__` and `__init__` or its metaclass's `__call__`, an object's class's
// `__call__`, through `staticmethod` and `classmethod`, up to eight levels deep). A traceback frame
// is that function's when it runs the function's code with the function's globals, each of its
// free variables holds what the function's closure cell holds, and its first parameter, where the
// callable binds one, holds that object or nothing. The cells tell a decorator's wrapper around
// the handler from the same wrapper around the user's code, whose code they share; the bound
// object tells one instance of a class-based decorator from another. Nothing is read from the
// arguments the frame was called with: a handler may delete or rebind them, and any helper may
// take a small int and a frame. So whatever Python callable is installed and whatever it does with
// its parameters, its exception is told, and an exception no installed handler's frame left is
// the user's own, with or without a handler installed. A handler that is no Python code (a
// builtin like `default_int_handler`) leaves no frame; the builtin one raises KeyboardInterrupt,
// which is fatal anyway. A handler that uninstalls itself before it raises is not installed when
// its exception is judged, and that exception passes for the user's code's.
//
// Cost. Only the failure path pays. A frame whose code cannot take the two positional arguments
// a handler is called with (a one-argument predicate's, a getter's) is passed over at once. The
// handlers are read (one `getsignal` per signal number, a few microseconds in all) only when a
// traceback shows a frame that could be a handler's and that the holder of `SignalHandlers` has
// not met before: once per walk whose predicate raises its own exception on every item. A frame
// is known by its code, with nothing of it read, unless a handler's frame runs that code (a
// decorator the handler shares with the user's code), where it is known by what its free
// variables hold too. The handlers are read afresh before a frame is taken for a handler's, so
// one uninstalled since is not taken for one. A frame met before was no handler's when the
// handlers were last read; a handler installed since whose every frame in the traceback runs a
// code met before as the user's (the very function raised there as the user's code before it was
// installed) is the one that passes unseen.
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

// What one walk knows of the signal handlers (see above): the frames the installed handlers'
// calls begin with, as last read, and the frames met in tracebacks that were no handler's then.
// Nothing is allocated until an exception first needs it.
class SignalHandlers {
public:
    SignalHandlers() = default;
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;
    ~SignalHandlers() {
        if (known_) forget();
    }

    // Whether a frame of `traceback` (a traceback object, or null) ran a handler installed now.
    bool in_traceback(PyObject* traceback);

    // While alive, `must_propagate()` on this thread uses these handlers (for code called from
    // a walk that has no way to pass them on: a value text's `repr`, a class name).
    class Use {
    public:
        explicit Use(SignalHandlers& handlers);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        SignalHandlers* previous_;
    };

    struct Known;

private:
    void forget();
    Known* known_ = nullptr;
};

// Whether the current Python error must reach the caller whatever the code that met it was
// doing: it is fatal, or a signal handler raised it. False when no error is set.
bool must_propagate(SignalHandlers& handlers);
// The same, with the handlers of the innermost `SignalHandlers::Use` on this thread, or read
// afresh where none is.
bool must_propagate();

// Builds what reading the handlers needs (the signal module's `getsignal` and signal numbers),
// when the module starts, so that no failure path imports: throws `ErrorAlreadySet` on failure.
void prepare_signal_handlers();

// For code that absorbs failures (a text that must be written anyway): throws
// `ErrorAlreadySet` when the current error must propagate, and clears any other.
inline void clear_unless_fatal() {
    if (must_propagate()) throw ErrorAlreadySet{};
    PyErr_Clear();
}

}  // namespace kestrune::py
