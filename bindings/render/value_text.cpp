// Bounded texts of Python values.
//
// Every text a user reads about a value goes through here, so a huge or hostile value cannot
// blow up a message: containers are shortened element by element by one shared `reprlib.Repr`
// (formatter.h), and every text is then cut to 80 characters. A value whose `repr` raises is
// the caller's business (the walk tells fatal exceptions and signal handlers' from ordinary
// ones, bindings/py/fatal.h), and so is such an exception met while the formatter writes a
// container's text (an item's `repr` raising KeyboardInterrupt, a signal handler running
// meanwhile): a Ctrl-C must not turn into a message about the value written another way. The
// interpreter runs pending signal handlers at the start of every `repr()` and `str()`, so a
// timer that fires while a long text is written has its handler run by the next of them, here
// as much as in the user's code: its exception is the caller's wherever it comes from. Such an
// exception while a class's name is read propagates (as an `ErrorAlreadySet` throw); every other
// failure is absorbed here, because a message about a value must still be written when the
// value misbehaves. The one failure worth telling anyone about, a `repr` result whose `str()`
// raises its own exception, goes to the unraisable hook: the module has no logging of its own.
#include "bindings/render/value_text.h"

#include "bindings/py/fatal.h"
#include "bindings/py/ref.h"
#include "bindings/render/formatter.h"
#include "core/util/fault.h"

namespace kestrune {
namespace {

using py::Ref;

constexpr const char* UNREPRESENTABLE = "<unrepresentable>";

bool uses_formatter(PyObject* value) {
    constexpr unsigned long CONTAINER_FLAGS =
        Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS | Py_TPFLAGS_DICT_SUBCLASS;
    return PyType_HasFeature(Py_TYPE(value), CONTAINER_FLAGS) || PyAnySet_Check(value);
}

// The UTF-8 form of a str, or empty with the error cleared when it holds lone surrogates.
std::optional<std::string> utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<size_t>(size));
}

// Clears an ordinary error and answers false; answers true, leaving it set, for one that must
// propagate (a fatal one, or a signal handler's).
bool fatal_error_stays() {
    if (py::must_propagate()) return true;
    PyErr_Clear();
    return false;
}

// The formatter's text of a container. Empty with no error set when the builtin path must
// serve (the formatter cannot be built, raised an ordinary exception or gave no UTF-8 str),
// empty with the error set when it raised a fatal one.
std::optional<std::string> formatted_text(PyObject* value) {
    PyObject* formatter = nullptr;
    try {
        formatter = value_formatter();
    } catch (const InternalFault&) {
        // Re-entered while this thread builds it (code run by the import): take the plain path.
    }
    if (!formatter) {
        fatal_error_stays();
        return std::nullopt;
    }
    Ref name = Ref::steal(PyUnicode_InternFromString("repr"));
    if (!name) {
        fatal_error_stays();
        return std::nullopt;
    }
    Ref result = Ref::steal(PyObject_CallMethodOneArg(formatter, name.get(), value));
    if (!result) {
        fatal_error_stays();
        return std::nullopt;
    }
    if (!PyUnicode_Check(result.get())) return std::nullopt;
    return utf8_of(result.get());
}

// UTF-8 of a str that may hold lone surrogates: each surrogate becomes three U+FFFD, as
// decoding its "surrogatepass" bytes with replacement gives.
std::optional<std::string> utf8_replacing_surrogates(PyObject* text) {
    if (auto direct = utf8_of(text)) return direct;
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!bytes) return std::nullopt;
    Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()),
                                                  PyBytes_GET_SIZE(bytes.get()), "replace"));
    if (!decoded) return std::nullopt;
    return utf8_of(decoded.get());
}

std::string unprintable_text(PyObject* repr_result) {
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(repr_result)));
    std::optional<std::string> name;
    if (type_name && PyUnicode_Check(type_name.get())) name = utf8_of(type_name.get());
    PyErr_Clear();
    if (!name) return "<unprintable object>";
    return "<unprintable " + *name + " object>";
}

}  // namespace

std::string truncate_text(std::string_view text) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Every byte that does not continue a sequence starts a new character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == TEXT_LIMIT) {
            std::string out(text.substr(0, i));
            out += "...";
            return out;
        }
        ++chars;
    }
    return std::string(text);
}

std::optional<std::string> plain_container_text(PyObject* value) {
    if (!uses_formatter(value)) return std::nullopt;
    std::optional<std::string> text = plain_formatted_text(value);
    if (text) return truncate_text(*text);
    return text;
}

std::optional<std::string> repr_text(PyObject* value) {
    if (uses_formatter(value)) {
        if (auto text = plain_container_text(value)) return text;
        if (auto text = formatted_text(value)) return truncate_text(*text);
        if (PyErr_Occurred()) return std::nullopt;
    }
    Ref result = Ref::steal(PyObject_Repr(value));
    if (!result) return std::nullopt;
    Ref as_text = Ref::steal(PyObject_Str(result.get()));
    if (!as_text) {
        if (py::must_propagate()) return std::nullopt;
        PyErr_WriteUnraisable(result.get());
        return truncate_text(unprintable_text(result.get()));
    }
    std::optional<std::string> text = utf8_replacing_surrogates(as_text.get());
    if (!text) {
        PyErr_Clear();  // only memory can fail here
        return truncate_text(unprintable_text(result.get()));
    }
    return truncate_text(*text);
}

std::string safe_repr(PyObject* value) {
    if (auto text = repr_text(value)) return std::move(*text);
    PyErr_Clear();
    return UNREPRESENTABLE;
}

std::string class_name(PyObject* cls) {
    Ref name = Ref::steal(PyObject_GetAttrString(cls, "__name__"));
    if (name && PyUnicode_Check(name.get())) {
        if (auto text = utf8_of(name.get())) return std::move(*text);
    }
    py::clear_unless_fatal();
    if (auto text = repr_text(cls)) return std::move(*text);
    py::clear_unless_fatal();
    return UNREPRESENTABLE;
}

}  // namespace kestrune
