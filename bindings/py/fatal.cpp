// Telling a signal handler's exception from the user's own: a traceback frame called the way the
// signal machinery calls a handler.
#include "bindings/py/fatal.h"

#include <csignal>

namespace kestrune::py {

namespace {

// The positional arguments of a finished frame, by their index among them (the named ones
// first, then the items of the `*args` tuple), each as a new reference; null when there is none,
// or it is unbound.
class PositionalArguments {
public:
    PositionalArguments(PyFrameObject* frame, const PyCodeObject* code)
        : frame_(frame),
          code_(code),
          names_(Ref::steal(PyCode_GetVarnames(const_cast<PyCodeObject*>(code)))) {
        if (!names_ || !PyTuple_Check(names_.get())) names_.reset();
#if PY_VERSION_HEX < 0x030C0000
        locals_ = Ref::steal(PyFrame_GetLocals(frame));
        if (!locals_ || !PyDict_Check(locals_.get())) locals_.reset();
#endif
        PyErr_Clear();
    }

    Py_ssize_t named() const { return code_->co_argcount; }
    Ref named_argument(Py_ssize_t i) const { return variable(i); }

    // The `*args` tuple, or null.
    Ref rest() const {
        if (!(code_->co_flags & CO_VARARGS)) return Ref();
        Ref rest = variable(code_->co_argcount + code_->co_kwonlyargcount);
        return rest && PyTuple_Check(rest.get()) ? rest : Ref();
    }

private:
    // The local variable named `co_varnames[i]`.
    Ref variable(Py_ssize_t i) const {
        if (!names_ || i >= PyTuple_GET_SIZE(names_.get())) return Ref();
        PyObject* name = PyTuple_GET_ITEM(names_.get(), i);
#if PY_VERSION_HEX >= 0x030C0000
        // Read from the frame's own slots, with no mapping built.
        Ref value = Ref::steal(PyFrame_GetVar(frame_, name));
#else
        Ref value;
        if (locals_) value = Ref::borrow(PyDict_GetItemWithError(locals_.get(), name));
#endif
        if (!value) PyErr_Clear();
        return value;
    }

    [[maybe_unused]] PyFrameObject* frame_;
    const PyCodeObject* code_;
    Ref names_;
#if PY_VERSION_HEX < 0x030C0000
    Ref locals_;  // 3.11 reads a frame's variables only through this mapping
#endif
};

bool is_signal_number(PyObject* value) {
    if (!value || !PyLong_CheckExact(value)) return false;
    int overflow = 0;
    const long number = PyLong_AsLongAndOverflow(value, &overflow);
    if (number == -1 && PyErr_Occurred()) PyErr_Clear();
#ifdef NSIG
    return !overflow && number >= 1 && number < NSIG;
#else
    return !overflow && number >= 1;
#endif
}

// Whether `frame` was called as the signal machinery calls a handler: among its positional
// arguments a signal number followed by the frame it was called from. The arguments are the
// values the frame's parameters hold when it ended, which are the ones it was called with unless
// the handler assigned to them.
bool called_as_a_handler(PyFrameObject* frame) {
    Ref code_ref = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    const auto* code = reinterpret_cast<const PyCodeObject*>(code_ref.get());
    // A one-argument predicate, or a getter, never runs as a handler.
    if (code->co_argcount < 2 && !(code->co_flags & CO_VARARGS)) return false;
    // A handler given None for its frame ran where no Python code was running: where C code
    // looked at pending signals (this module's own look stops the call whatever the exception).
    Ref caller = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
    if (!caller) return false;
    const PositionalArguments arguments(frame, code);
    Ref previous;  // the argument before the one looked at
    auto pair_ends_at = [&](Ref argument) {
        const bool found = argument.get() == caller.get() && is_signal_number(previous.get());
        previous = std::move(argument);
        return found;
    };
    for (Py_ssize_t i = 0; i < arguments.named(); ++i)
        if (pair_ends_at(arguments.named_argument(i))) return true;
    if (Ref rest = arguments.rest()) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rest.get()); ++i)
            if (pair_ends_at(Ref::borrow(PyTuple_GET_ITEM(rest.get(), i)))) return true;
    }
    return false;
}

bool handler_in_traceback(PyObject* traceback) {
    if (!traceback || !PyTraceBack_Check(traceback)) return false;
    for (auto* tb = reinterpret_cast<PyTracebackObject*>(traceback); tb; tb = tb->tb_next)
        if (called_as_a_handler(tb->tb_frame)) return true;
    return false;
}

}  // namespace

bool must_propagate() {
    PyObject* type = PyErr_Occurred();
    if (!type) return false;
    if (is_fatal_exception(type)) return true;
    // Reading a frame's arguments calls into the interpreter: the error waits meanwhile.
    PyObject *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    const bool handler = handler_in_traceback(traceback);
    PyErr_Restore(type, value, traceback);
    return handler;
}

}  // namespace kestrune::py
