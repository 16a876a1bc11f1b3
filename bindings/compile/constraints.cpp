// The constraint-attribute cache, the class-set operator scan and the pattern front end.
//
// Reading a metadata item means asking it for ten attributes. Most items are instances of a
// handful of classes (the `annotated_types` markers, a project's own few), so the answer to
// "which of the ten does this class define" is kept per class in a process-wide Python dict,
// bounded at 256 classes so that a program minting classes cannot grow it without end. The
// mask also remembers whether the class has a `__getattr__` (then every attribute must be asked
// of the item itself) and whether the item that brought the class in had an instance `__dict__`
// (a dataclass without slots keeps its fields there, not on the class). The dict is touched only
// by single dictionary operations, so threads that miss on the same class both probe and store
// the same mask; the later store wins.
//
// The class-set scan refuses `[a--b]`, `[a&&b]`, `[a~~b]` and a `[` nested inside a class: `re`
// reads these as literal characters (and warns that it may one day read them as operations on
// sets), while class-set syntax reads them as set operations, so the same text would denote two
// different languages depending on the reader. Such a pattern is refused with the position of
// the first operator rather than silently checked one way.
#include "bindings/compile/constraints.h"

#include <vector>

#include "bindings/compile/spec.h"
#include "bindings/py/once.h"
#include "bindings/render/quote.h"

namespace kestrune::compile {

namespace {

struct AttrNames {
    py::Ref constraint[CONSTRAINT_ATTR_COUNT];
    py::Ref getattr;
    py::Ref dict;
};

py::Ref intern_name(const char* text) { return py::Ref::check(PyUnicode_InternFromString(text)); }

const AttrNames& attr_names() {
    static py::OnceValue<AttrNames>& cell = *new py::OnceValue<AttrNames>();
    return cell.get_or_throw([](AttrNames& n) {
        static const char* const texts[CONSTRAINT_ATTR_COUNT] = {
            "pattern", "flags",      "ge",         "gt",          "le",
            "lt",      "min_length", "max_length", "multiple_of", "func"};
        for (int i = 0; i < CONSTRAINT_ATTR_COUNT; ++i) n.constraint[i] = intern_name(texts[i]);
        n.getattr = intern_name("__getattr__");
        n.dict = intern_name("__dict__");
    });
}

py::OnceValue<py::Ref>& attr_cache_cell = *new py::OnceValue<py::Ref>();

PyObject* attr_cache() {
    return attr_cache_cell.get_or_throw([](py::Ref& out) { out = py::Ref::check(PyDict_New()); })
        .get();
}

// A new reference to the cached mask of `cls`, or null when the class is not cached.
py::Ref cached_mask(PyObject* cache, PyObject* cls) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* found = nullptr;
    py::check_status(PyDict_GetItemRef(cache, cls, &found));
    return py::Ref::steal(found);
#else
    PyObject* found = PyDict_GetItemWithError(cache, cls);
    if (!found && PyErr_Occurred()) throw py::ErrorAlreadySet{};
    return py::Ref::borrow(found);
#endif
}

uint16_t mask_value(PyObject* cached) {
    long value = PyLong_Check(cached) ? PyLong_AsLong(cached) : -1;
    if (value < 0 || value > 0xFFFF) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError,
                            "the constraint attribute cache holds an entry that is not a mask");
        throw py::ErrorAlreadySet{};
    }
    return static_cast<uint16_t>(value);
}

// Code points of valid UTF-8 (the text of a `str`, so never malformed).
std::vector<uint32_t> code_points(std::string_view text) {
    std::vector<uint32_t> out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if (b < 0xE0) {
            cp = b & 0x1F;
            len = 2;
        } else if (b < 0xF0) {
            cp = b & 0x0F;
            len = 3;
        } else {
            cp = b & 0x07;
            len = 4;
        }
        for (size_t k = 1; k < len && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

[[noreturn]] void class_set_operator_error(const char* operator_name, std::string_view pattern,
                                           size_t position) {
    raise(PyExc_ValueError,
          std::string("possible ") + operator_name + " at position " + std::to_string(position) +
              " in " + quoted_text(pattern) +
              ": this is a class-set operator here and a literal character to `re`, so the two "
              "read the pattern as different sets. Escape the characters to mean them literally, "
              "or write the classes out.");
}

}  // namespace

PyObject* constraint_attr_name(uint8_t index) { return attr_names().constraint[index].get(); }

uint16_t constraint_attr_mask(PyObject* item) {
    const AttrNames& names = attr_names();
    PyObject* cache = attr_cache();
    auto* cls = reinterpret_cast<PyObject*>(Py_TYPE(item));
    if (py::Ref cached = cached_mask(cache, cls)) return mask_value(cached.get());

    uint16_t mask = 0;
    for (uint8_t i = 0; i < CONSTRAINT_ATTR_COUNT; ++i)
        if (has_attribute(cls, names.constraint[i].get())) mask |= static_cast<uint16_t>(1u << i);
    if (has_attribute(cls, names.getattr.get())) mask |= MASK_HAS_GETATTR;
    py::Ref instance_dict;
    if (lookup_optional(item, names.dict.get(), instance_dict) && PyDict_Check(instance_dict.get()))
        mask |= MASK_INSTANCE_DICT;
    if (PyDict_Size(cache) < MAX_CACHED_CONSTRAINT_CLASSES) {
        py::Ref value = py::Ref::check(PyLong_FromLong(mask));
        py::check_status(PyDict_SetItem(cache, cls, value.get()));
    }
    return mask;
}

bool read_constraint_attr(PyObject* instance_dict, uint16_t mask, PyObject* item, uint8_t index,
                          py::Ref& out) {
    PyObject* name = constraint_attr_name(index);
    if (mask & ((1u << index) | MASK_HAS_GETATTR)) return lookup_optional(item, name, out);
    if (!instance_dict) return false;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* found = nullptr;
    py::check_status(PyDict_GetItemRef(instance_dict, name, &found));
    out = py::Ref::steal(found);
#else
    PyObject* found = PyDict_GetItemWithError(instance_dict, name);
    if (!found && PyErr_Occurred()) throw py::ErrorAlreadySet{};
    out = py::Ref::borrow(found);
#endif
    return static_cast<bool>(out);
}

void find_class_set_operator(std::string_view pattern) {
    const std::vector<uint32_t> cp = code_points(pattern);
    const size_t n = cp.size();
    bool in_class = false;
    size_t first = 0;  // position of the open class's first member
    for (size_t i = 0; i < n;) {
        const uint32_t c = cp[i];
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (!in_class) {
            if (c == '[') {
                in_class = true;
                ++i;
                if (i < n && cp[i] == '^') ++i;
                first = i;
                if (i < n && cp[i] == ']') ++i;
                continue;
            }
            ++i;
            continue;
        }
        if (c == ']') {
            in_class = false;
            ++i;
            continue;
        }
        if (c == '[') {
            if (i + 1 < n && cp[i + 1] == ':') {
                size_t j = i + 2;
                while (j + 1 < n && !(cp[j] == ':' && cp[j + 1] == ']')) ++j;
                i = j + 2;
                continue;
            }
            class_set_operator_error("nested set", pattern, i);
        }
        if ((c == '-' || c == '&' || c == '~') && i + 1 < n && cp[i + 1] == c && i > first)
            class_set_operator_error(c == '-'   ? "set difference"
                                     : c == '&' ? "set intersection"
                                                : "set symmetric difference",
                                     pattern, i);
        ++i;
    }
}

regex::CompileResult compile_pattern(std::string_view pattern) {
    InterruptPoll& poll = compile_interrupt_poll();
    if (poll.check_now()) throw py::ErrorAlreadySet{};
    regex::CompileResult compiled = regex::compile_pattern(pattern, poll);
    if (!compiled && (poll.stopped() || poll.check_now())) throw py::ErrorAlreadySet{};
    return compiled;
}

void invalid_pattern_error(std::string_view pattern, const std::string& engine_error) {
    raise(PyExc_ValueError,
          "invalid regular expression " + quoted_text(pattern) + ": " + engine_error);
}

}  // namespace kestrune::compile
