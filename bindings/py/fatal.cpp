// Telling a signal handler's exception from the user's own: the handlers' code objects, and the
// frames of a traceback compared with them.
#include "bindings/py/fatal.h"

#include <algorithm>

#include "bindings/py/once.h"
#include "core/util/fault.h"

namespace kestrune::py {

namespace {

// `_signal.getsignal` and the signal numbers it may be asked about, which a process never
// changes, and the type `functools.partial`.
struct SignalTable {
    Ref getsignal;
    std::vector<Ref> numbers;
    Ref partial;
};

OnceValue<SignalTable>& signal_table_cell = *new OnceValue<SignalTable>();

bool build_signal_table(SignalTable& out) {
    Ref module = Ref::steal(PyImport_ImportModule("_signal"));
    if (!module) return false;
    out.getsignal = Ref::steal(PyObject_GetAttrString(module.get(), "getsignal"));
    Ref valid = Ref::steal(PyObject_CallMethod(module.get(), "valid_signals", nullptr));
    if (!out.getsignal || !valid) return false;
    Ref functools = Ref::steal(PyImport_ImportModule("_functools"));
    if (!functools) return false;
    out.partial = Ref::steal(PyObject_GetAttrString(functools.get(), "partial"));
    if (!out.partial) return false;
    Ref it = Ref::steal(PyObject_GetIter(valid.get()));
    if (!it) return false;
    while (PyObject* number = PyIter_Next(it.get())) out.numbers.push_back(Ref::steal(number));
    return !PyErr_Occurred();
}

// The table, or null when it cannot be built (the error dropped: no handler is then known).
const SignalTable* signal_table() {
    const SignalTable* table = nullptr;
    try {
        table = signal_table_cell.get(build_signal_table);
    } catch (const InternalFault&) {
        // Asked again while this thread builds it: nothing is known yet.
    }
    if (!table) PyErr_Clear();
    return table;
}

// The attribute `name` of `type` along its method resolution order, read from the classes'
// dicts so that no descriptor or metaclass code runs (borrowed, or null).
PyObject* class_attribute(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        Ref dict = Ref::steal(PyType_GetDict(base));
#else
        Ref dict = Ref::borrow(base->tp_dict);
#endif
        if (!dict) continue;
        if (PyObject* found = PyDict_GetItemWithError(dict.get(), name)) return found;
        PyErr_Clear();
    }
    return nullptr;
}

// The code a handler runs first: a function's, a bound method's function's, a partial's
// function's, or the `__call__` function of a callable object's class (borrowed, or null for a
// handler of none of these kinds).
PyObject* handler_code(PyObject* handler, const SignalTable& table) {
    // Most signals have SIG_DFL or SIG_IGN (ints) or a builtin handler: none runs Python code.
    if (!PyCallable_Check(handler) || PyCFunction_Check(handler)) return nullptr;
    auto* partial = reinterpret_cast<PyTypeObject*>(table.partial.get());
    // A partial's own `func` member (of the exact type: a subclass could read it otherwise).
    for (int depth = 0; depth < 4 && Py_IS_TYPE(handler, partial); ++depth) {
        Ref func = Ref::steal(PyObject_GetAttrString(handler, "func"));
        if (!func) {
            PyErr_Clear();
            return nullptr;
        }
        handler = func.get();  // the partial holds it
    }
    if (PyMethod_Check(handler)) handler = PyMethod_GET_FUNCTION(handler);
    if (!PyFunction_Check(handler)) {
        static PyObject* const call_name = PyUnicode_InternFromString("__call__");
        if (!call_name) {
            PyErr_Clear();
            return nullptr;
        }
        handler = class_attribute(Py_TYPE(handler), call_name);
        if (!handler || !PyFunction_Check(handler)) return nullptr;
    }
    return PyFunction_GET_CODE(handler);
}

bool holds(const std::vector<Ref>& codes, PyObject* code) {
    return std::any_of(codes.begin(), codes.end(), [&](const Ref& c) { return c.get() == code; });
}

// Whether a frame running `code` can be a handler's first frame: the interpreter calls a handler
// with two positional arguments (the signal number and the frame it interrupted), so its first
// code takes two or more (a bound method's, a callable object's and a partial's take more), or
// any number. A one-argument predicate, or a getter, never runs as a handler.
bool takes_a_handlers_arguments(PyObject* code) {
    const auto* c = reinterpret_cast<const PyCodeObject*>(code);
    return c->co_argcount >= 2 || (c->co_flags & CO_VARARGS);
}

// Codes met in tracebacks kept at most: past it they are forgotten, and the handlers read again
// for the codes met next.
constexpr size_t ORDINARY_CODES_KEPT = 256;

}  // namespace

void SignalHandlerCodes::read() {
    handlers_.clear();
    const SignalTable* table = signal_table();
    if (!table) return;
    for (const Ref& number : table->numbers) {
        Ref handler = Ref::steal(PyObject_CallOneArg(table->getsignal.get(), number.get()));
        if (!handler) {
            PyErr_Clear();
            continue;
        }
        if (PyObject* code = handler_code(handler.get(), *table); code && !holds(handlers_, code))
            handlers_.push_back(Ref::borrow(code));
    }
    // A code met before may be a handler's now.
    std::erase_if(ordinary_, [&](const Ref& c) { return holds(handlers_, c.get()); });
}

bool SignalHandlerCodes::in_traceback(PyObject* traceback) {
    if (!traceback || !PyTraceBack_Check(traceback)) return false;
    auto* first = reinterpret_cast<PyTracebackObject*>(traceback);
    auto code_of = [](PyTracebackObject* tb) {
        return Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(tb->tb_frame)));
    };
    // Only a code that may take a handler's arguments is asked about. Codes met before were no
    // handler's when the handlers were last read, nor are they now unless installed since (see
    // the class).
    bool unmet = false;
    for (auto* tb = first; tb && !unmet; tb = tb->tb_next) {
        Ref code = code_of(tb);
        unmet = takes_a_handlers_arguments(code.get()) && !holds(ordinary_, code.get());
    }
    if (!unmet) return false;
    read();
    std::vector<Ref> codes;
    for (auto* tb = first; tb; tb = tb->tb_next) {
        Ref code = code_of(tb);
        if (!takes_a_handlers_arguments(code.get())) continue;
        if (holds(handlers_, code.get())) return true;
        codes.push_back(std::move(code));
    }
    if (ordinary_.size() + codes.size() > ORDINARY_CODES_KEPT) ordinary_.clear();
    for (Ref& code : codes)
        if (!holds(ordinary_, code.get())) ordinary_.push_back(std::move(code));
    return false;
}

bool must_propagate(SignalHandlerCodes& handlers) {
    PyObject* type = PyErr_Occurred();
    if (!type) return false;
    if (is_fatal_exception(type)) return true;
    // Reading the handlers calls into the interpreter: the error waits meanwhile.
    PyObject *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    const bool handler = handlers.in_traceback(traceback);
    PyErr_Restore(type, value, traceback);
    return handler;
}

bool must_propagate() {
    SignalHandlerCodes handlers;
    return must_propagate(handlers);
}

}  // namespace kestrune::py
