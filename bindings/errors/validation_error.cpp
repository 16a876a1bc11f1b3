// ValidationError: raising it cheaply, building its six attributes on first access, pickling it.
//
// A raise stores only the message and a `Failures` object holding the walk's violations as
// plain data. `code`, `path`, `value`, `expected`, `message` and `errors` are built from it by
// the class's `__getattr__` (which Python calls only when ordinary lookup fails) and cached in
// the instance dictionary, so a caller that only logs `str(error)` never pays for them.
// `__reduce__` forces all six and drops `_failures`, so what travels is plain data. Both hooks
// are thin Python functions compiled at start-up into `kestrune._error_hooks`; they forward to
// the builtins below, so the class behaves like any Python exception with a `__getattr__`.
#include "bindings/errors/validation_error.h"

#include <array>
#include <new>

#include "bindings/py/entry.h"
#include "bindings/py/once.h"
#include "bindings/py/ref.h"
#include "bindings/py/text.h"
#include "core/util/fault.h"
#include "core/util/interrupt.h"

namespace kestrune {

using py::Ref;

namespace {

// ---------------------------------------------------------------------------------------------
// Interned names

enum Attr { CODE, PATH, MESSAGE, EXPECTED, VALUE, ERRORS, ATTR_COUNT };
// Dict key order of `errors` entries and the forcing order of `__reduce__`.
constexpr const char* ATTR_NAMES[ATTR_COUNT] = {"code",     "path",  "message",
                                                "expected", "value", "errors"};

struct Names {
    std::array<Ref, ATTR_COUNT> attrs;
    Ref failures;  // "_failures"
};

py::OnceValue<Names>& names_cell = *new py::OnceValue<Names>();

const Names& names() {
    Names* n = names_cell.get([](Names& out) {
        for (int i = 0; i < ATTR_COUNT; ++i) {
            PyObject* s = PyUnicode_InternFromString(ATTR_NAMES[i]);
            if (!s) return false;
            out.attrs[i] = Ref::steal(s);
        }
        PyObject* f = PyUnicode_InternFromString("_failures");
        if (!f) return false;
        out.failures = Ref::steal(f);
        return true;
    });
    if (!n) throw py::ErrorAlreadySet{};
    return *n;
}

// ---------------------------------------------------------------------------------------------
// Failures

struct FailuresObject {
    PyObject_HEAD std::vector<Violation> violations;
};

void failures_dealloc(PyObject* o) {
    auto* self = reinterpret_cast<FailuresObject*>(o);
    self->violations.~vector();
    PyTypeObject* type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
}

PyType_Slot failures_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(failures_dealloc)},
    {Py_tp_doc, const_cast<char*>("The violations of a raised ValidationError.")},
    {0, nullptr},
};

PyType_Spec failures_spec = {
    "kestrune.Failures",
    sizeof(FailuresObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    failures_slots,
};

py::OnceValue<Ref>& failures_type_cell = *new py::OnceValue<Ref>();

PyTypeObject* failures_type() {
    Ref* cls = failures_type_cell.get([](Ref& out) {
        PyObject* t = PyType_FromSpec(&failures_spec);
        if (!t) return false;
        out = Ref::steal(t);
        return true;
    });
    return cls ? reinterpret_cast<PyTypeObject*>(cls->get()) : nullptr;
}

Ref new_failures(std::vector<Violation>&& violations) {
    PyTypeObject* type = failures_type();
    if (!type) throw py::ErrorAlreadySet{};
    Ref empty = Ref::check(PyTuple_New(0));
    PyObject* obj = PyBaseObject_Type.tp_new(type, empty.get(), nullptr);
    if (!obj) throw py::ErrorAlreadySet{};
    new (&reinterpret_cast<FailuresObject*>(obj)->violations)
        std::vector<Violation>(std::move(violations));
    return Ref::steal(obj);
}

// ---------------------------------------------------------------------------------------------
// Building the attributes

Ref text_object(std::string_view text) {
    return Ref::check(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// Bytes of a message written before they are made a str.
constexpr size_t MESSAGE_PIECE = size_t{1} << 16;

// A message made a str a piece at a time: a million violations, or a key of many megabytes, make
// a text that takes longer to write and decode than a signal may wait. Text goes into a piece
// that is made a str once full, a view longer than the room left being cut before a character's
// first byte (so each piece decodes as the whole would, invalid bytes alike), with pending signals
// looked at after each piece so cut; the pieces are joined at the end, looking at them between
// two (`py::joined_text`). A handler's exception throws.
class MessagePieces {
public:
    explicit MessagePieces(InterruptPoll& poll) : poll_(poll) {}
    std::string& piece() { return piece_; }
    void operator+=(char c) { *this += std::string_view(&c, 1); }
    void operator+=(const char* text) { *this += std::string_view(text); }
    void operator+=(const std::string& text) { *this += std::string_view(text); }
    void operator+=(std::string_view text) {
        while (piece_.size() + text.size() > MESSAGE_PIECE) {
            size_t take = MESSAGE_PIECE > piece_.size() ? MESSAGE_PIECE - piece_.size() : 0;
            while (take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
            if (take == 0 && piece_.empty()) take = MESSAGE_PIECE;  // no character starts there
            piece_.append(text.substr(0, take));
            text.remove_prefix(take);
            put_piece();
            if (poll_.check_now()) throw py::ErrorAlreadySet{};
        }
        piece_.append(text);
    }
    void put_piece() {
        pieces_.push_back(text_object(piece_));
        piece_.clear();
    }
    Ref finish() {
        if (pieces_.empty()) return text_object(piece_);
        put_piece();
        return Ref::check(py::joined_text(pieces_, poll_).release());
    }

private:
    InterruptPoll& poll_;
    std::string piece_;
    std::vector<Ref> pieces_;  // the pieces made a str, from the first on
};

// The text of `v` as a str.
Ref message_of(const Violation& v, InterruptPoll& poll) {
    if (!has_key_longer_than(v, MESSAGE_PIECE)) [[likely]]
        return text_object(violation_text(v));
    MessagePieces pieces(poll);
    write_violation_text(pieces, v);
    return pieces.finish();
}

Ref path_tuple(const Path& path) {
    Ref tuple = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(path.size())));
    for (size_t i = 0; i < path.size(); ++i) {
        const PathSegment& s = path[i];
        Ref item;
        switch (s.tag) {
            case PathSegment::Tag::Text: {
                // "surrogatepass": a key holding a lone surrogate comes back as that key.
                const std::string_view key = s.text_view();
                if (key.size() <= py::LONG_TEXT) [[likely]] {
                    item = Ref::check(PyUnicode_DecodeUTF8(
                        key.data(), static_cast<Py_ssize_t>(key.size()), "surrogatepass"));
                } else {
                    InterruptPoll poll;
                    item = Ref::check(py::decoded_text(key, poll, "surrogatepass").release());
                }
                break;
            }
            case PathSegment::Tag::Int:
                item = Ref::check(PyLong_FromLongLong(s.int_key));
                break;
            case PathSegment::Tag::Decimal: {
                Ref digits = text_object(s.text_view());
                item = Ref::check(
                    PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), digits.get()));
                break;
            }
            case PathSegment::Tag::Position:
                item = Ref::check(PyLong_FromUnsignedLongLong(s.position));
                break;
        }
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return tuple;
}

Ref violation_attr(const Violation& v, int attr) {
    switch (attr) {
        case CODE:
            return text_object(code_text(v.code));
        case PATH:
            return path_tuple(v.path);
        case MESSAGE: {
            InterruptPoll poll;
            return message_of(v, poll);
        }
        case EXPECTED:
            return text_object(v.expected);
        case VALUE:
            return text_object(v.value);
        default:
            break;
    }
    internal_fault("unknown ValidationError attribute");
}

Ref error_dict(const Violation& v) {
    Ref dict = Ref::check(PyDict_New());
    const Names& n = names();
    for (int attr = CODE; attr < ERRORS; ++attr)
        py::check_status(
            PyDict_SetItem(dict.get(), n.attrs[attr].get(), violation_attr(v, attr).get()));
    return dict;
}

// `errors` of a million violations takes a second or more: the build looks at pending signals
// as a walk does, and a handler's exception ends it, leaving nothing cached, so a later read
// builds the whole tuple.
Ref build_attr(const std::vector<Violation>& violations, int attr) {
    if (attr == ERRORS) {
        size_t count = violations.empty() ? 1 : violations.size();
        Ref tuple = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(count)));
        InterruptPoll poll;
        for (size_t i = 0; i < count; ++i) {
            if (poll.step()) [[unlikely]]
                throw py::ErrorAlreadySet{};
            const Violation& v = violations.empty() ? default_violation() : violations[i];
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), error_dict(v).release());
        }
        return tuple;
    }
    return violation_attr(violations.empty() ? default_violation() : violations.front(), attr);
}

// The value of an attribute when the error carries no Failures object.
Ref failure_defaults(int attr) {
    if (attr == ERRORS || attr == PATH) return Ref::check(PyTuple_New(0));
    return Ref::check(PyUnicode_FromStringAndSize("", 0));
}

// ---------------------------------------------------------------------------------------------
// The two builtins behind the hooks

PyObject* validation_error_getattr(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if ((kwnames && PyTuple_GET_SIZE(kwnames) > 0) || PyVectorcall_NARGS(nargsf) != 2) {
            PyErr_SetString(PyExc_TypeError,
                            "validation_error_getattr() takes exactly 2 positional arguments");
            throw py::ErrorAlreadySet{};
        }
        PyObject* instance = args[0];
        PyObject* name = args[1];
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError,
                         "validation_error_getattr() argument 2 must be str, not %.200s",
                         Py_TYPE(name)->tp_name);
            throw py::ErrorAlreadySet{};
        }
        const Names& n = names();
        int attr = -1;
        for (int i = 0; i < ATTR_COUNT && attr < 0; ++i) {
            int eq = PyUnicode_Compare(name, n.attrs[i].get());
            if (eq == -1 && PyErr_Occurred()) throw py::ErrorAlreadySet{};
            if (eq == 0) attr = i;
        }
        if (attr < 0) {
            Ref type_name = Ref::check(PyType_GetName(Py_TYPE(instance)));
            PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute '%U'", type_name.get(),
                         name);
            throw py::ErrorAlreadySet{};
        }
        PyObject* found = PyObject_GenericGetAttr(instance, n.failures.get());
        if (!found) PyErr_Clear();
        Ref failures = Ref::steal(found);
        PyTypeObject* ftype = failures_type();
        if (!ftype) throw py::ErrorAlreadySet{};
        if (!failures || !PyObject_TypeCheck(failures.get(), ftype))
            return failure_defaults(attr).release();
        Ref value = build_attr(reinterpret_cast<FailuresObject*>(failures.get())->violations, attr);
        py::check_status(PyObject_SetAttr(instance, n.attrs[attr].get(), value.get()));
        return value.release();
    });
}

PyObject* validation_error_reduce(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                  PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if ((kwnames && PyTuple_GET_SIZE(kwnames) > 0) || PyVectorcall_NARGS(nargsf) != 1) {
            PyErr_SetString(PyExc_TypeError,
                            "validation_error_reduce() takes exactly 1 positional argument");
            throw py::ErrorAlreadySet{};
        }
        PyObject* instance = args[0];
        const Names& n = names();
        for (int attr = 0; attr < ATTR_COUNT; ++attr)
            Ref::check(PyObject_GetAttr(instance, n.attrs[attr].get()));
        if (PyObject_DelAttr(instance, n.failures.get()) < 0) PyErr_Clear();
        Ref base_reduce = Ref::check(PyObject_GetAttrString(PyExc_Exception, "__reduce__"));
        return PyObject_CallOneArg(base_reduce.get(), instance);
    });
}

#define FASTKW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

PyMethodDef getattr_def = {
    "validation_error_getattr", FASTKW(validation_error_getattr), METH_FASTCALL | METH_KEYWORDS,
    "validation_error_getattr(instance, name, /)\n--\n\n"
    "Builds and caches one of the six lazily built attributes of a ValidationError."};
PyMethodDef reduce_def = {
    "validation_error_reduce", FASTKW(validation_error_reduce), METH_FASTCALL | METH_KEYWORDS,
    "validation_error_reduce(instance, /)\n--\n\n"
    "Forces the six attributes of a ValidationError, drops _failures and reduces it as an "
    "Exception."};

constexpr const char HOOK_SOURCE[] =
    "def make(read, reduce):\n"
    "    def __getattr__(self, name):\n"
    "        return read(self, name)\n"
    "\n"
    "    def __reduce__(self):\n"
    "        return reduce(self)\n"
    "\n"
    "    return __getattr__, __reduce__\n";
constexpr const char HOOK_FILE[] = "<kestrune error hooks>";

py::OnceValue<Ref>& error_type_cell = *new py::OnceValue<Ref>();

// The attributes are built on first access by `__getattr__`, so `dir()` cannot list them: the
// class documentation does.
constexpr const char VALIDATION_ERROR_DOC[] =
    "Raised when a value is not a member of a schema's set.\n"
    "\n"
    "str(error) is the message: the one violation's text, or \"N validation errors:\" and one\n"
    "line per violation. Attributes, built on first access (all but errors describe the first\n"
    "violation):\n"
    "\n"
    "errors    a tuple with one dict per violation, in the order found, each holding the\n"
    "          keys code, path, message, expected and value\n"
    "code      the violation's code, such as 'int_type' or 'missing_key'\n"
    "path      where the failing value sits: a tuple of str (record keys, attribute names,\n"
    "          the repr of dict keys that are neither str nor int) and int (int dict keys,\n"
    "          list and tuple positions); () at the top\n"
    "value     a bounded text of the value found ('missing' for a missing key)\n"
    "expected  a text of what the schema admits there\n"
    "message   the violation's line: \"expected EXPECTED, got VALUE [CODE]\", after\n"
    "          \"at PATH: \" when the path is not empty";

}  // namespace

PyObject* validation_error_type() {
    Ref* cls = error_type_cell.get([](Ref& out) {
        PyObject* t = PyErr_NewExceptionWithDoc("kestrune.ValidationError", VALIDATION_ERROR_DOC,
                                                PyExc_Exception, nullptr);
        if (!t) return false;
        out = Ref::steal(t);
        return true;
    });
    return cls ? cls->get() : nullptr;
}

void install_error_hooks(PyObject* cls) {
    Ref code =
        Ref::check(Py_CompileStringExFlags(HOOK_SOURCE, HOOK_FILE, Py_file_input, nullptr, -1));
    Ref module =
        Ref::check(PyImport_ExecCodeModuleEx("kestrune._error_hooks", code.get(), HOOK_FILE));
    if (!PyModule_Check(module.get())) {
        PyErr_Format(PyExc_TypeError, "the error-hook module is a %.200s, not a module",
                     Py_TYPE(module.get())->tp_name);
        throw py::ErrorAlreadySet{};
    }
    Ref make = Ref::check(PyObject_GetAttrString(module.get(), "make"));
    Ref read = Ref::check(PyCFunction_NewEx(&getattr_def, nullptr, nullptr));
    Ref reduce = Ref::check(PyCFunction_NewEx(&reduce_def, nullptr, nullptr));
    Ref pair =
        Ref::check(PyObject_CallFunctionObjArgs(make.get(), read.get(), reduce.get(), nullptr));
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "the error hooks must be a pair of functions");
        throw py::ErrorAlreadySet{};
    }
    py::check_status(PyObject_SetAttrString(cls, "__getattr__", PyTuple_GET_ITEM(pair.get(), 0)));
    py::check_status(PyObject_SetAttrString(cls, "__reduce__", PyTuple_GET_ITEM(pair.get(), 1)));
}

namespace {

// The message of an error holding `violations`: one line per violation, after a count when there
// are several, with pending signals looked at between lines.
Ref message_object(const std::vector<Violation>& violations, InterruptPoll& poll) {
    if (violations.size() <= 1)
        return message_of(violations.empty() ? default_violation() : violations.front(), poll);
    MessagePieces pieces(poll);
    pieces.piece() = std::to_string(violations.size()) + " validation errors:";
    for (const Violation& v : violations) {
        if (poll.step()) [[unlikely]]
            throw py::ErrorAlreadySet{};
        if (pieces.piece().size() >= MESSAGE_PIECE) pieces.put_piece();
        pieces.piece() += '\n';
        if (!has_key_longer_than(v, MESSAGE_PIECE)) [[likely]]
            pieces.piece() += violation_text(v);
        else
            write_violation_text(pieces, v);
    }
    return pieces.finish();
}

// Sets the ValidationError of `violations` as the current error.
void set_validation_error(std::vector<Violation>&& violations, InterruptPoll& poll) {
    std::vector<Violation> owned = std::move(violations);
    PyObject* cls = validation_error_type();
    if (!cls) throw py::ErrorAlreadySet{};
    Ref message = message_object(owned, poll);
    Ref failures = new_failures(std::move(owned));
    Ref error = Ref::check(PyObject_CallOneArg(cls, message.get()));
    py::check_status(PyObject_SetAttr(error.get(), names().failures.get(), failures.get()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

}  // namespace

// Each throws once all it made is dropped: every cleanup a C++ throw meets on its way costs it a
// few thousand instructions, and each failing call leaves by one.
void raise_validation_error(std::vector<Violation>&& violations) {
    {
        InterruptPoll poll;
        set_validation_error(std::move(violations), poll);
    }
    throw py::ErrorAlreadySet{};
}

// A million violations take most of a second to write out and put into a message. The findings
// go before the message is written, with pending signals looked at while they are freed
// (`ReportPolling`, report.h): a handler's exception is left set meanwhile, and raised once they
// are gone.
void raise_validation_error(Findings& found, bool first_only, bool overlapping) {
    {
        InterruptPoll poll;
        std::vector<Violation> violations =
            write_violations(found, first_only, overlapping && may_repeat(found, &poll), true);
        {
            struct Polling final : ReportPolling {
                explicit Polling(InterruptPoll& p) : poll(p) {}
                void tell() noexcept override { poll.step(REPORT_POLL_NODES / 16); }
                InterruptPoll& poll;
            } polling(poll);
            found.clear();
        }
        if (poll.stopped()) throw py::ErrorAlreadySet{};
        set_validation_error(std::move(violations), poll);
    }
    throw py::ErrorAlreadySet{};
}

}  // namespace kestrune
