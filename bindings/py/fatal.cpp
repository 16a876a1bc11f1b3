// Telling a signal handler's exception from the user's own: the functions the installed handlers'
// calls begin with, and the frames of a traceback compared with them.
#include "bindings/py/fatal.h"

#include <algorithm>
#include <vector>

#include "bindings/py/once.h"
#include "core/util/fault.h"

namespace kestrune::py {

namespace {

// `_signal.getsignal` and the signal numbers it may be asked about (a process never changes
// them), and what unwrapping a handler compares with: `functools.partial`'s `__call__` and its
// `func` member, and `type.__call__`.
struct SignalTable {
    Ref getsignal;
    std::vector<Ref> numbers;
    Ref partial_call;
    Ref partial_func;
    Ref type_call;
    Ref call_name;  // "__call__", "__new__", "__init__", interned
    Ref new_name;
    Ref init_name;
};

OnceValue<SignalTable>& signal_table_cell = *new OnceValue<SignalTable>();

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
        // The class holds its dict: what it holds outlives this reference.
        if (PyObject* found = PyDict_GetItemWithError(dict.get(), name)) return found;
        PyErr_Clear();
    }
    return nullptr;
}

Ref interned(const char* text) { return Ref::check(PyUnicode_InternFromString(text)); }

void fill_signal_table(SignalTable& out) {
    Ref module = Ref::check(PyImport_ImportModule("_signal"));
    out.getsignal = Ref::check(PyObject_GetAttrString(module.get(), "getsignal"));
    Ref valid = Ref::check(PyObject_CallMethod(module.get(), "valid_signals", nullptr));
    Ref it = Ref::check(PyObject_GetIter(valid.get()));
    while (PyObject* number = PyIter_Next(it.get())) out.numbers.push_back(Ref::steal(number));
    if (PyErr_Occurred()) throw ErrorAlreadySet{};
    out.call_name = interned("__call__");
    out.new_name = interned("__new__");
    out.init_name = interned("__init__");
    Ref functools = Ref::check(PyImport_ImportModule("_functools"));
    Ref partial = Ref::check(PyObject_GetAttrString(functools.get(), "partial"));
    Ref func_name = interned("func");
    if (PyType_Check(partial.get())) {
        auto* partial_type = reinterpret_cast<PyTypeObject*>(partial.get());
        out.partial_call = Ref::borrow(class_attribute(partial_type, out.call_name.get()));
        out.partial_func = Ref::borrow(class_attribute(partial_type, func_name.get()));
    }
    out.type_call = Ref::borrow(class_attribute(&PyType_Type, out.call_name.get()));
    if (!out.partial_call || !out.partial_func || !out.type_call ||
        !Py_TYPE(out.partial_func.get())->tp_descr_get) {
        PyErr_SetString(PyExc_RuntimeError, "functools.partial or type has not the expected form");
        throw ErrorAlreadySet{};
    }
}

// The table, or null when it cannot be built (the error dropped: no handler is then known). It
// is built when the module starts (`prepare_signal_handlers`), so a failure path does not import.
const SignalTable* signal_table() {
    if (const SignalTable* table = signal_table_cell.peek()) return table;
    try {
        return &signal_table_cell.get_or_throw(fill_signal_table);
    } catch (const ErrorAlreadySet&) {
    } catch (const InternalFault&) {
        // Asked again while this thread builds it: nothing is known yet.
    }
    PyErr_Clear();
    return nullptr;
}

// The first frame of a call of a handler, as far as it can be known before the call: a frame
// running `code` with `globals`, whose free variables hold what `closure`'s cells hold, and whose
// first parameter holds `self` (or nothing: a handler may delete it), where `self` is set.
struct HandlerFrame {
    Ref code;
    Ref globals;
    Ref closure;  // a tuple of cells, or null
    Ref self;     // null: any
};

// Nested partials, methods, classes and `__call__`s unwrapped at most: a callable object whose
// class's `__call__` is another such object may lead on forever.
constexpr int UNWRAP_DEPTH = 8;

// Collects the frames a call of an installed handler may begin with, unwrapping the callable as
// the interpreter calls it. No code of the user's runs: classes are read through their dicts,
// and only the builtin descriptors (functions, `staticmethod`, `classmethod`, a partial's `func`)
// are followed. A callable that runs C code first (a builtin, a slot wrapper, a descriptor of the
// user's) leads to no frame known here.
class Unwrapping {
public:
    Unwrapping(const SignalTable& table, std::vector<HandlerFrame>& out)
        : table_(table), out_(out) {}

    // `callable` called with the handler's arguments, after `self` where the caller binds one.
    void called(PyObject* callable, PyObject* self, int depth) {
        if (!callable || depth > UNWRAP_DEPTH) return;
        if (PyFunction_Check(callable)) {
            out_.push_back({Ref::borrow(PyFunction_GET_CODE(callable)),
                            Ref::borrow(PyFunction_GET_GLOBALS(callable)),
                            Ref::borrow(PyFunction_GET_CLOSURE(callable)), Ref::borrow(self)});
            return;
        }
        // The interpreter calls the function with the method's object first.
        if (PyMethod_Check(callable)) {
            called(PyMethod_GET_FUNCTION(callable), PyMethod_GET_SELF(callable), depth + 1);
            return;
        }
        if (PyCFunction_Check(callable)) return;
        // A staticmethod object is callable itself, and calls its function.
        if (Py_IS_TYPE(callable, &PyStaticMethod_Type)) {
            found_on_class(callable, nullptr, nullptr, depth);
            return;
        }
        PyTypeObject* type = Py_TYPE(callable);
        PyObject* call = class_attribute(type, table_.call_name.get());
        if (!call) return;
        if (call == table_.partial_call.get()) {
            // The partial's own `func` member, read by its descriptor whatever the subclass.
            PyObject* member = table_.partial_func.get();
            Ref func = Ref::steal(
                Py_TYPE(member)->tp_descr_get(member, callable, reinterpret_cast<PyObject*>(type)));
            if (!func) {
                PyErr_Clear();
                return;
            }
            called(func.get(), nullptr, depth + 1);
            return;
        }
        if (call == table_.type_call.get() && PyType_Check(callable)) {
            // A class: `type.__call__` calls its `__new__` with the class, then its `__init__`
            // with the new instance (which no frame can be compared with).
            auto* cls = reinterpret_cast<PyTypeObject*>(callable);
            found_on_class(class_attribute(cls, table_.new_name.get()), nullptr, callable, depth);
            found_on_class(class_attribute(cls, table_.init_name.get()), nullptr, callable, depth);
            return;
        }
        // Another callable object: its class's `__call__` (a metaclass's for a class).
        found_on_class(call, callable, reinterpret_cast<PyObject*>(type), depth);
    }

private:
    // `attribute`, found on `owner`'s class dicts, called on `instance` (null: an instance not
    // known yet) as the interpreter calls a method it looks up on the class.
    void found_on_class(PyObject* attribute, PyObject* instance, PyObject* owner, int depth) {
        if (!attribute) return;
        if (PyFunction_Check(attribute)) {
            called(attribute, instance, depth + 1);
            return;
        }
        if (Py_IS_TYPE(attribute, &PyStaticMethod_Type) ||
            Py_IS_TYPE(attribute, &PyClassMethod_Type)) {
            // Their `__func__` member; a classmethod's is bound to the class.
            Ref func = Ref::steal(PyObject_GetAttrString(attribute, "__func__"));
            if (!func) {
                PyErr_Clear();
                return;
            }
            const bool to_class = Py_IS_TYPE(attribute, &PyClassMethod_Type);
            called(func.get(), to_class ? owner : nullptr, depth + 1);
            return;
        }
        // Not a descriptor (a bound method, a partial, a callable object): called as it is.
        if (PyMethod_Check(attribute) ||
            class_attribute(Py_TYPE(attribute), table_.call_name.get()) ==
                table_.partial_call.get() ||
            !Py_TYPE(attribute)->tp_descr_get)
            called(attribute, nullptr, depth + 1);
    }

    const SignalTable& table_;
    std::vector<HandlerFrame>& out_;
};

// The variables of a finished frame, read by name; null when unbound (or unreadable).
class FrameVariables {
public:
    explicit FrameVariables(PyFrameObject* frame) : frame_(frame) {}

    Ref get(PyObject* name) {
#if PY_VERSION_HEX >= 0x030C0000
        // Read from the frame's own slots, with no mapping built.
        Ref value = Ref::steal(PyFrame_GetVar(frame_, name));
#else
        // 3.11 reads a frame's variables only through this mapping, its free variables included.
        if (!read_) {
            read_ = true;
            locals_ = Ref::steal(PyFrame_GetLocals(frame_));
            if (!locals_ || !PyDict_Check(locals_.get())) locals_.reset();
        }
        Ref value;
        if (locals_) value = Ref::borrow(PyDict_GetItemWithError(locals_.get(), name));
#endif
        if (!value) PyErr_Clear();
        return value;
    }

private:
    PyFrameObject* frame_;
#if PY_VERSION_HEX < 0x030C0000
    bool read_ = false;
    Ref locals_;
#endif
};

// A traceback frame as it is told from others: its code and what its free variables hold.
struct FrameIdentity {
    Ref code;
    std::vector<Ref> free;  // in the order of the code's free variables; null: unbound

    bool operator==(const FrameIdentity& other) const {
        return code.get() == other.code.get() &&
               std::equal(free.begin(), free.end(), other.free.begin(), other.free.end(),
                          [](const Ref& a, const Ref& b) { return a.get() == b.get(); });
    }
};

const PyCodeObject* as_code(const Ref& code) {
    return reinterpret_cast<const PyCodeObject*>(code.get());
}

// Whether a frame running `code` can be a handler's first frame: the interpreter calls a handler
// with two positional arguments (the signal number and the frame it interrupted), so its first
// code takes two or more (a bound method's, a class's and a partial's take more), or any number.
// A one-argument predicate, or a getter, never runs as a handler.
bool takes_a_handlers_arguments(const PyCodeObject* code) {
    return code->co_argcount >= 2 || (code->co_flags & CO_VARARGS);
}

// One traceback frame that could be a handler's first.
struct Candidate {
    PyFrameObject* frame;  // the traceback holds it
    FrameIdentity identity;
    FrameVariables variables;
};

// Reads what a frame's free variables hold, in the order of its code's.
std::vector<Ref> free_variables(PyFrameObject* frame, const PyCodeObject* code,
                                FrameVariables& variables) {
    std::vector<Ref> free;
    if (code->co_nfreevars == 0) return free;
    Ref names = Ref::steal(PyCode_GetFreevars(const_cast<PyCodeObject*>(code)));
    if (!names || !PyTuple_Check(names.get())) {
        PyErr_Clear();
        // Unreadable: a value no frame holds, so that no closure matches and nothing is known.
        free.push_back(Ref::borrow(reinterpret_cast<PyObject*>(frame)));
        return free;
    }
    free.reserve(static_cast<size_t>(PyTuple_GET_SIZE(names.get())));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i)
        free.push_back(variables.get(PyTuple_GET_ITEM(names.get(), i)));
    return free;
}

// What the frame's first parameter holds (for a `*args` code, the first of the tuple), or null.
Ref first_parameter(const PyCodeObject* code, FrameVariables& variables) {
    Ref names = Ref::steal(PyCode_GetVarnames(const_cast<PyCodeObject*>(code)));
    if (!names || !PyTuple_Check(names.get())) {
        PyErr_Clear();
        return Ref();
    }
    if (code->co_argcount >= 1 && PyTuple_GET_SIZE(names.get()) >= 1)
        return variables.get(PyTuple_GET_ITEM(names.get(), 0));
    const Py_ssize_t rest = code->co_argcount + code->co_kwonlyargcount;
    if (!(code->co_flags & CO_VARARGS) || rest >= PyTuple_GET_SIZE(names.get())) return Ref();
    Ref args = variables.get(PyTuple_GET_ITEM(names.get(), rest));
    if (!args || !PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) == 0) return Ref();
    return Ref::borrow(PyTuple_GET_ITEM(args.get(), 0));
}

// Whether the candidate frame is `handler`'s: its code, its globals, its closure's contents and
// its bound object.
bool runs(Candidate& candidate, const HandlerFrame& handler) {
    if (candidate.identity.code.get() != handler.code.get()) return false;
    Ref globals = Ref::steal(PyFrame_GetGlobals(candidate.frame));
    if (globals.get() != handler.globals.get()) return false;
    const std::vector<Ref>& free = candidate.identity.free;
    const Py_ssize_t cells = handler.closure ? PyTuple_GET_SIZE(handler.closure.get()) : 0;
    if (static_cast<Py_ssize_t>(free.size()) != cells) return false;
    for (Py_ssize_t i = 0; i < cells; ++i) {
        PyObject* cell = PyTuple_GET_ITEM(handler.closure.get(), i);
        if (!PyCell_Check(cell) || PyCell_GET(cell) != free[static_cast<size_t>(i)].get())
            return false;
    }
    if (!handler.self) return true;
    Ref first = first_parameter(as_code(handler.code), candidate.variables);
    return !first || first.get() == handler.self.get();
}

// Frames met in tracebacks kept at most: past it they are forgotten, and the handlers read again
// for the frames met next.
constexpr size_t ORDINARY_FRAMES_KEPT = 256;

// The handlers of the innermost `SignalHandlers::Use` on this thread.
thread_local SignalHandlers* active_handlers = nullptr;

}  // namespace

struct SignalHandlers::Known {
    std::vector<HandlerFrame> handlers;
    // Frames met that were no handler's at the last read: by their code alone where no handler's
    // frame runs that code (most frames: nothing of them need be read), else by their identity.
    std::vector<Ref> ordinary_codes;
    std::vector<FrameIdentity> ordinary_frames;

    bool handler_code(PyObject* code) const {
        return std::any_of(handlers.begin(), handlers.end(),
                           [&](const HandlerFrame& h) { return h.code.get() == code; });
    }
    bool ordinary_code(PyObject* code) const {
        return std::any_of(ordinary_codes.begin(), ordinary_codes.end(),
                           [&](const Ref& c) { return c.get() == code; });
    }
    bool ordinary_frame(const FrameIdentity& frame) const {
        return std::find(ordinary_frames.begin(), ordinary_frames.end(), frame) !=
               ordinary_frames.end();
    }

    void read() {
        handlers.clear();
        const SignalTable* table = signal_table();
        if (!table) return;
        Unwrapping unwrapping(*table, handlers);
        for (const Ref& number : table->numbers) {
            Ref handler = Ref::steal(PyObject_CallOneArg(table->getsignal.get(), number.get()));
            if (!handler) {
                PyErr_Clear();
                continue;
            }
            // Most signals have SIG_DFL or SIG_IGN (ints), None or a builtin handler.
            if (PyLong_Check(handler.get()) || handler.get() == Py_None) continue;
            unwrapping.called(handler.get(), nullptr, 0);
        }
        // A code met before may be a handler's now: its frames are told by their identity.
        std::erase_if(ordinary_codes, [&](const Ref& code) { return handler_code(code.get()); });
    }

    void note_ordinary(std::vector<Candidate>& candidates) {
        if (ordinary_codes.size() + ordinary_frames.size() + candidates.size() >
            ORDINARY_FRAMES_KEPT) {
            ordinary_codes.clear();
            ordinary_frames.clear();
        }
        for (Candidate& candidate : candidates) {
            PyObject* code = candidate.identity.code.get();
            if (!handler_code(code)) {
                if (!ordinary_code(code)) ordinary_codes.push_back(candidate.identity.code);
            } else if (!ordinary_frame(candidate.identity)) {
                ordinary_frames.push_back(std::move(candidate.identity));
            }
        }
    }
};

void SignalHandlers::forget() {
    delete known_;
    known_ = nullptr;
}

SignalHandlers::Use::Use(SignalHandlers& handlers) : previous_(active_handlers) {
    active_handlers = &handlers;
}

SignalHandlers::Use::~Use() { active_handlers = previous_; }

bool SignalHandlers::in_traceback(PyObject* traceback) {
    if (!traceback || !PyTraceBack_Check(traceback)) return false;
    auto* first = reinterpret_cast<PyTracebackObject*>(traceback);
    // First, with nothing made: whether every frame that could be a handler's first runs a code
    // met before that no handler's frame ran at the last read (a predicate raising its own
    // exception on every item, after the first).
    bool unmet = false;
    for (auto* tb = first; tb && !unmet; tb = tb->tb_next) {
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(tb->tb_frame)));
        if (!takes_a_handlers_arguments(as_code(code))) continue;
        unmet = !known_ || !known_->ordinary_code(code.get());
    }
    if (!unmet) return false;
    if (!known_) known_ = new Known();
    // The frames that could be a handler's first, each with what tells it from others; its free
    // variables are read only where a handler's frame runs its code, or may since the last read.
    std::vector<Candidate> candidates;
    unmet = false;
    for (auto* tb = first; tb; tb = tb->tb_next) {
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(tb->tb_frame)));
        if (!takes_a_handlers_arguments(as_code(code))) continue;
        FrameVariables variables(tb->tb_frame);
        const bool met_code = known_->ordinary_code(code.get());
        std::vector<Ref> free;
        if (!met_code) free = free_variables(tb->tb_frame, as_code(code), variables);
        Candidate candidate{tb->tb_frame, {std::move(code), std::move(free)}, std::move(variables)};
        // Met before: by its code, or, running a handler's code, as this very frame.
        unmet = unmet || !(met_code || (known_->handler_code(candidate.identity.code.get()) &&
                                        known_->ordinary_frame(candidate.identity)));
        candidates.push_back(std::move(candidate));
    }
    if (!unmet) return false;
    known_->read();
    for (Candidate& candidate : candidates) {
        // A code met as no handler's was not a handler's then: its variables were not read.
        if (candidate.identity.free.empty() && as_code(candidate.identity.code)->co_nfreevars)
            candidate.identity.free = free_variables(
                candidate.frame, as_code(candidate.identity.code), candidate.variables);
        for (const HandlerFrame& handler : known_->handlers)
            if (runs(candidate, handler)) return true;
    }
    known_->note_ordinary(candidates);
    return false;
}

bool must_propagate(SignalHandlers& handlers) {
    PyObject* type = PyErr_Occurred();
    if (!type) return false;
    if (is_fatal_exception(type)) return true;
    // Reading the handlers and the frames calls into the interpreter: the error waits meanwhile.
    PyObject *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    const bool handler = handlers.in_traceback(traceback);
    PyErr_Restore(type, value, traceback);
    return handler;
}

bool must_propagate() {
    if (SignalHandlers* active = active_handlers) return must_propagate(*active);
    SignalHandlers handlers;
    return must_propagate(handlers);
}

void prepare_signal_handlers() { signal_table_cell.get_or_throw(fill_signal_table); }

}  // namespace kestrune::py
