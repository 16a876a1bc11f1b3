// The value formatter: reprlib's text of a container, written only as far as a value text shows.
//
// Plain reprlib writes a container's whole text, and only then is it cut to 80 characters. The
// whole text can be exponentially longer than the value: a list holding itself four times is
// written as a tree of 4^12 pieces down to the nesting limit, as are thirteen lists each holding
// the next four times, and that takes seconds to minutes for a text of 83 characters.
//
// reprlib builds a container's text from the texts of its items (its pieces), which its methods
// ask `self.repr1` for one after the other, in the order they appear in the text (a dict or a
// set is sorted before the first is asked for), and which they put into the container's text
// unchanged, between brackets and separators. So the pieces finished at any moment stand in the
// text in order, without overlap, before the piece asked for next. The formatter lets reprlib do
// all of its work but answers `repr1` itself: it adds up the lengths of the finished pieces (a
// container's, once finished, in place of its items'), and once they hold 81 characters every
// later piece starts past the first 81 characters of the text. Such a piece is answered with a
// short placeholder and nothing of it is written; the first 80 characters, and that more
// follow, are plain reprlib's.
//
// That bounds a text's cost by its first 81 characters and the nesting limit. Each container
// whose piece is finished before the cut has brackets of its own in those characters, so at
// most about 40 are, each asking for at most 32 items (64 for a dict's keys and values); the
// containers still open at the cut, at most one per level, then get a placeholder for each item
// still to come. (Sorting a dict or set before its first item is asked for costs what its size
// does, as it does in plain reprlib.) Nothing is kept from one piece to the next, so every piece
// written is the one plain reprlib writes, whatever an item's `repr` does. The one length not
// counted is that of a `str` subclass a `repr` returns: a dict's piece holds its `str()`, a
// list's its characters, so where the next piece starts is not known and the count stays as it
// was (too low is safe).
//
// Nothing of the value past the cut is read, so an item there that would make plain reprlib
// raise (an int beyond the interpreter's digit limit, a dict key whose comparison raises) no
// longer sends the text to the builtin `repr`: the text shows the first 80 characters instead.
//
// The formatter is an instance of a subclass of `reprlib.Repr` with the limits set on it, whose
// `repr` is defined here. Each call writes its text with a fresh `reprlib.Repr` holding the
// formatter's attributes, whose `repr1` is a function bound to that one text, so calls from
// several threads, or from a `repr` inside a `repr`, never share a count. The count lives in C++
// because `repr1` is asked for every piece: written in Python, in front of reprlib's own, it
// added about half again to the cost of the texts of ordinary values (a list of a few ints, a
// dict of a few entries); here it adds about a fifth. Its `repr_instance`, the method that calls
// an item's own `repr`, is one written here too, doing what reprlib's does except that it lets
// through an exception that must reach the caller (bindings/py/fatal.h): reprlib's makes its
// placeholder of any `Exception`, a signal handler's included, and a timer firing inside an
// item's `repr` would pass unseen. (The sort of a dict's or set's keys still makes reprlib's
// plain order of any `Exception` there.)
//
// Texts written here. reprlib's text of an exact list or tuple whose pieces, as far as the
// formatter reads them, are exact lists and tuples, None, bools and ints within 64 bits, is a
// function of their structure: reprlib's methods for them call no code but the interpreter's,
// and no such piece's text can raise. So such a text is written here, piece by piece as the
// formatter writes it (the same count, the same placeholders past the cut), without the Python
// frames reprlib spends on every container: a list nested twelve levels (a ring of lists) costs
// a fraction of a microsecond instead of ten. The first piece of another kind the formatter
// would read sends the whole text to reprlib, which then writes it as always; nothing was run
// before, so nothing is run twice. reprlib's class is looked at first: a program that replaced
// one of the methods these texts come from gets its texts from reprlib.
#include "bindings/render/formatter.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/py/entry.h"
#include "bindings/py/fatal.h"
#include "bindings/py/once.h"
#include "bindings/py/ref.h"

namespace kestrune {
namespace {

using py::Ref;

// Once the finished pieces hold this many characters, later pieces are not written.
constexpr Py_ssize_t SHOWN = 81;
constexpr const char PAST_THE_CUT[] = "...";
constexpr const char TEXT_CAPSULE[] = "kestrune value text";

// The formatter's limits, set in this order after construction.
struct Limit {
    const char* attribute;
    long value;
};
// The longest text of a value of another kind (reprlib's `repr_instance`).
constexpr long MAX_OTHER = 80;
constexpr Limit FORMATTER_LIMITS[] = {
    {"maxlevel", 12},  {"maxtuple", 32}, {"maxlist", 32},         {"maxarray", 32},
    {"maxdict", 32},   {"maxset", 32},   {"maxfrozenset", 32},    {"maxdeque", 32},
    {"maxstring", 80}, {"maxlong", 80},  {"maxother", MAX_OTHER},
};

// What the formatter reads of reprlib, in a tuple in this order: the class Repr, its `repr` and
// `repr1` functions, the placeholder and the name "repr1".
enum Bound : Py_ssize_t {
    REPR_CLASS,
    PLAIN_REPR,
    PLAIN_REPR1,
    PLACEHOLDER,
    REPR1_NAME,
    BOUND_COUNT,
};

// The attributes of reprlib's class that the texts written here stand for: what its methods
// read for a list, a tuple, an int, None and a bool (an attribute the class lacks reads as
// absent, and must stay so).
constexpr const char* PLAIN_METHODS[] = {
    "repr",      "repr1",         "_repr_iterable", "_join",         "repr_list",
    "repr_tuple", "repr_int",     "repr_instance",  "repr_NoneType", "repr_bool",
};
constexpr size_t PLAIN_METHOD_COUNT = std::size(PLAIN_METHODS);
constexpr size_t INSTANCE_METHOD = 7;
static_assert(std::string_view(PLAIN_METHODS[INSTANCE_METHOD]) == "repr_instance");

struct Formatter {
    Ref instance;
    Ref bound;  // the tuple of `Bound`
    // PLAIN_METHODS, interned, and what reprlib's class held under each when it was built
    // (null: nothing).
    std::array<Ref, PLAIN_METHOD_COUNT> plain_names;
    std::array<Ref, PLAIN_METHOD_COUNT> plain_methods;
};

py::OnceValue<Formatter>& formatter_cell = *new py::OnceValue<Formatter>();

// Whether reprlib's class holds under PLAIN_METHODS[i] what it held when the formatter was built.
bool method_as_built(const Formatter& formatter, size_t i) {
    auto* type =
        reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(formatter.bound.get(), REPR_CLASS));
    if (!type->tp_dict) return false;
    PyObject* now = PyDict_GetItemWithError(type->tp_dict, formatter.plain_names[i].get());
    if (!now && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return now == formatter.plain_methods[i].get();
}

// One text being written.
struct Text {
    Ref writer;            // the reprlib.Repr writing it; empty once it is written
    Ref bound;             // the tuple of `Bound`
    Py_ssize_t known = 0;  // characters in the pieces finished so far

    PyObject* at(Bound b) const { return PyTuple_GET_ITEM(bound.get(), b); }
};

void destroy_text(PyObject* capsule) {
    delete static_cast<Text*>(PyCapsule_GetPointer(capsule, TEXT_CAPSULE));
}

PyCFunction fastcall(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

[[noreturn]] void raise_type_error(const char* text) {
    PyErr_SetString(PyExc_TypeError, text);
    throw py::ErrorAlreadySet{};
}

// The text a writer's method called with `nargs` arguments writes, still being written.
Text* text_being_written(PyObject* capsule, Py_ssize_t nargs, const char* two_arguments) {
    auto* text = static_cast<Text*>(PyCapsule_GetPointer(capsule, TEXT_CAPSULE));
    if (!text) throw py::ErrorAlreadySet{};
    if (nargs != 2) raise_type_error(two_arguments);
    if (!text->writer) {
        PyErr_SetString(PyExc_RuntimeError, "this value text is written already");
        throw py::ErrorAlreadySet{};
    }
    return text;
}

// The writer's `repr1(x, level)` for one text: reprlib's own `repr1` until the cut, a
// placeholder after it.
PyObject* write_piece(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Text* text = text_being_written(capsule, nargs, "repr1() takes exactly 2 arguments");
        const Py_ssize_t start = text->known;
        if (start >= SHOWN) return Py_NewRef(text->at(PLACEHOLDER));
        // Held across the call: code it runs could end the text.
        const Ref writer = text->writer;
        PyObject* call_args[] = {writer.get(), args[0], args[1]};
        PyObject* piece = PyObject_Vectorcall(text->at(PLAIN_REPR1), call_args, 3, nullptr);
        if (piece && PyUnicode_CheckExact(piece))
            text->known = start + PyUnicode_GET_LENGTH(piece);
        else
            text->known = start;
        return piece;
    });
}

PyMethodDef piece_def = {"repr1", fastcall(write_piece), METH_FASTCALL,
                         "repr1(x, level, /)\n--\n\n"
                         "The piece of a value text for x at this nesting level."};

// The writer's `repr_instance(x, level)`: reprlib's own, written out here so that an exception
// from the item's `repr` that must reach the caller passes it. reprlib makes its placeholder of
// any `Exception`, and a signal handler's (a timer's `TimeoutError`, bindings/py/fatal.h) is one:
// the text would show `<Item instance at 0x...>` and the call go on as if no signal had come.
// Any other exception gives reprlib's placeholder, and a text its limit; the `repr` runs once.
PyObject* write_instance(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Text* text =
            text_being_written(capsule, nargs, "repr_instance() takes exactly 2 arguments");
        const Ref writer = text->writer;
        PyObject* x = args[0];
        Ref shown = Ref::steal(PyObject_Repr(x));
        if (!shown) {
            if (py::must_propagate()) throw py::ErrorAlreadySet{};
            PyErr_Clear();
            // '<%s instance at %#x>' % (x.__class__.__name__, id(x))
            Ref cls = Ref::check(PyObject_GetAttrString(x, "__class__"));
            Ref name = Ref::check(PyObject_GetAttrString(cls.get(), "__name__"));
            Ref id = Ref::check(PyLong_FromVoidPtr(x));
            Ref format = Ref::check(PyUnicode_FromString("<%s instance at %#x>"));
            Ref values = Ref::check(PyTuple_Pack(2, name.get(), id.get()));
            return PyUnicode_Format(format.get(), values.get());
        }
        // Past `maxother` characters (the writer's is the formatter's), its first i and last j
        // around `fillvalue`.
        const Py_ssize_t length = PyUnicode_CheckExact(shown.get())
                                      ? PyUnicode_GET_LENGTH(shown.get())
                                      : PyObject_Size(shown.get());
        if (length < 0) throw py::ErrorAlreadySet{};
        if (length <= MAX_OTHER) return shown.release();
        const Py_ssize_t head = std::max<Py_ssize_t>(0, (MAX_OTHER - 3) / 2);
        const Py_ssize_t tail = std::max<Py_ssize_t>(0, MAX_OTHER - 3 - head);
        auto part = [&](PyObject* start, PyObject* stop) {
            Ref slice = Ref::check(PySlice_New(start, stop, nullptr));
            return Ref::check(PyObject_GetItem(shown.get(), slice.get()));
        };
        Ref head_end = Ref::check(PyLong_FromSsize_t(head));
        Ref tail_start = Ref::check(PyLong_FromSsize_t(length - tail));
        Ref fill = Ref::check(PyObject_GetAttrString(writer.get(), "fillvalue"));
        Ref front = Ref::check(PyNumber_Add(part(nullptr, head_end.get()).get(), fill.get()));
        return PyNumber_Add(front.get(), part(tail_start.get(), nullptr).get());
    });
}

PyMethodDef instance_def = {"repr_instance", fastcall(write_instance), METH_FASTCALL,
                            "repr_instance(x, level, /)\n--\n\n"
                            "The piece of a value text for x by its own repr."};

// The formatter's `repr(x)`: the text of x by reprlib's `repr` on a fresh `reprlib.Repr` holding
// the formatter's attributes, whose `repr1` is the piece writer of this one text.
PyObject* formatter_repr(PyObject* self, PyObject* value) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Formatter* formatter = formatter_cell.peek();
        if (!formatter) {
            PyErr_SetString(PyExc_RuntimeError, "the value formatter is not built yet");
            throw py::ErrorAlreadySet{};
        }
        PyObject* bound = formatter->bound.get();
        auto* repr_class = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(bound, REPR_CLASS));
        Ref no_args = Ref::check(PyTuple_New(0));
        Ref writer = Ref::check(PyBaseObject_Type.tp_new(repr_class, no_args.get(), nullptr));
        Ref attributes = Ref::check(PyObject_GenericGetDict(writer.get(), nullptr));
        Ref own_attributes = Ref::check(PyObject_GenericGetDict(self, nullptr));
        py::check_status(PyDict_Update(attributes.get(), own_attributes.get()));

        auto owned = std::make_unique<Text>();
        owned->writer = writer;
        owned->bound = formatter->bound;
        Text* text = owned.get();
        Ref capsule = Ref::check(PyCapsule_New(text, TEXT_CAPSULE, destroy_text));
        owned.release();
        // Ended whichever way the call ends: dropping the text's reference to the writer breaks
        // the loop from the writer through its `repr1` back to the text, and makes a `repr1`
        // kept by the items' code refuse to write.
        struct End {
            Text* text;
            ~End() { text->writer = Ref(); }
        } end{text};
        Ref piece_writer = Ref::check(PyCFunction_NewEx(&piece_def, capsule.get(), nullptr));
        py::check_status(
            PyDict_SetItem(attributes.get(), text->at(REPR1_NAME), piece_writer.get()));
        // Unless a program replaced reprlib's own, whose texts it then gets.
        if (method_as_built(*formatter, INSTANCE_METHOD)) {
            Ref instance_writer =
                Ref::check(PyCFunction_NewEx(&instance_def, capsule.get(), nullptr));
            py::check_status(PyDict_SetItem(attributes.get(),
                                            formatter->plain_names[INSTANCE_METHOD].get(),
                                            instance_writer.get()));
        }
        PyObject* call_args[] = {writer.get(), value};
        return PyObject_Vectorcall(text->at(PLAIN_REPR), call_args, 2, nullptr);
    });
}

PyMethodDef repr_def = {"repr", reinterpret_cast<PyCFunction>(formatter_repr), METH_O,
                        "repr(x, /)\n--\n\n"
                        "reprlib's text of x as far as its first 81 characters; what follows "
                        "them may read otherwise."};

// What the formatter reads of reprlib.
Ref bind_reprlib() {
    Ref reprlib = Ref::check(PyImport_ImportModule("reprlib"));
    Ref bound = Ref::check(PyTuple_New(BOUND_COUNT));
    auto put = [&](Bound at, PyObject* item) {
        if (!item) throw py::ErrorAlreadySet{};
        PyTuple_SET_ITEM(bound.get(), at, item);
    };
    put(REPR_CLASS, PyObject_GetAttrString(reprlib.get(), "Repr"));
    PyObject* repr_class = PyTuple_GET_ITEM(bound.get(), REPR_CLASS);
    if (!PyType_Check(repr_class)) {
        PyErr_SetString(PyExc_TypeError, "reprlib.Repr is not a class");
        throw py::ErrorAlreadySet{};
    }
    put(PLAIN_REPR, PyObject_GetAttrString(repr_class, "repr"));
    put(PLAIN_REPR1, PyObject_GetAttrString(repr_class, "repr1"));
    put(PLACEHOLDER, PyUnicode_InternFromString(PAST_THE_CUT));
    put(REPR1_NAME, PyUnicode_InternFromString("repr1"));
    return bound;
}

// A subclass of reprlib.Repr whose `repr` is `formatter_repr`, with the limits set.
void build_formatter(Formatter& out) {
    Ref bound = bind_reprlib();
    PyObject* repr_class = PyTuple_GET_ITEM(bound.get(), REPR_CLASS);
    auto* type = reinterpret_cast<PyObject*>(&PyType_Type);
    Ref cls = Ref::check(PyObject_CallFunction(type, "s(O){ss}", "ValueFormatter", repr_class,
                                               "__module__", "kestrune"));
    auto* cls_type = reinterpret_cast<PyTypeObject*>(cls.get());
    Ref repr = Ref::check(PyDescr_NewMethod(cls_type, &repr_def));
    py::check_status(PyObject_SetAttrString(cls.get(), "repr", repr.get()));
    Ref instance = Ref::check(PyObject_CallNoArgs(cls.get()));
    for (const Limit& limit : FORMATTER_LIMITS) {
        Ref value = Ref::check(PyLong_FromLong(limit.value));
        py::check_status(PyObject_SetAttrString(instance.get(), limit.attribute, value.get()));
    }
    // What reprlib's class holds of the methods the texts written here stand for.
    PyObject* class_dict = reinterpret_cast<PyTypeObject*>(repr_class)->tp_dict;
    if (!class_dict) {
        PyErr_SetString(PyExc_TypeError, "reprlib.Repr has no attributes");
        throw py::ErrorAlreadySet{};
    }
    for (size_t i = 0; i < PLAIN_METHOD_COUNT; ++i) {
        out.plain_names[i] = Ref::check(PyUnicode_InternFromString(PLAIN_METHODS[i]));
        PyObject* method = PyDict_GetItemWithError(class_dict, out.plain_names[i].get());
        if (!method && PyErr_Occurred()) throw py::ErrorAlreadySet{};
        if (method) out.plain_methods[i] = Ref::borrow(method);
    }
    out.instance = std::move(instance);
    out.bound = std::move(bound);
}

// Whether reprlib's class still holds the methods it held when the formatter was built, and
// nothing it lacked then: the texts written here are then the ones reprlib writes.
bool reprlib_as_built(const Formatter& formatter) {
    PyObject* repr_class = PyTuple_GET_ITEM(formatter.bound.get(), REPR_CLASS);
    auto* type = reinterpret_cast<PyTypeObject*>(repr_class);
    // Its methods are its own or object's, which holds none of these names.
    if (type->tp_base != &PyBaseObject_Type) return false;
    for (size_t i = 0; i < PLAIN_METHOD_COUNT; ++i)
        if (!method_as_built(formatter, i)) return false;
    return true;
}

// The formatter's limits that the texts written here read.
constexpr long MAX_LEVEL = 12;
constexpr Py_ssize_t MAX_ITEMS = 32;  // maxlist and maxtuple

// Writes the formatter's text of exact lists, tuples, None, bools and ints within 64 bits, as
// reprlib and the formatter's `repr1` (write_piece) would: `known` is write_piece's count of the
// characters in the pieces finished so far. False, leaving `out` unfinished, at the first piece
// the formatter would read that is of another kind.
class PlainText {
public:
    explicit PlainText(std::string& out) : out_(out) {}

    // The formatter's piece of `x` at `level`.
    bool piece(PyObject* x, long level) {
        const Py_ssize_t start = known_;
        if (start >= SHOWN) {
            out_ += PAST_THE_CUT;
            return true;
        }
        const size_t begin = out_.size();
        if (!body(x, level)) return false;
        // Every character written here is ASCII: a byte is a character.
        known_ = start + static_cast<Py_ssize_t>(out_.size() - begin);
        return true;
    }

private:
    // reprlib's `repr1(x, level)` with the formatter's own `repr1` for the items.
    bool body(PyObject* x, long level) {
        PyTypeObject* type = Py_TYPE(x);
        if (type == &PyList_Type || type == &PyTuple_Type) {
            // _repr_iterable, with no indent: ", " between the pieces.
            const bool list = type == &PyList_Type;
            const Py_ssize_t n = Py_SIZE(x);
            out_ += list ? '[' : '(';
            if (level <= 0 && n) {
                out_ += PAST_THE_CUT;
            } else {
                const Py_ssize_t shown = std::min(n, MAX_ITEMS);
                for (Py_ssize_t i = 0; i < shown; ++i) {
                    if (i) out_ += ", ";
                    PyObject* item = list ? PyList_GET_ITEM(x, i) : PyTuple_GET_ITEM(x, i);
                    if (!piece(item, level - 1)) return false;
                }
                if (n > MAX_ITEMS) out_ += ", ...";
                if (n == 1 && !list) out_ += ',';
            }
            out_ += list ? ']' : ')';
            return true;
        }
        // repr_instance: the builtin repr, far shorter than maxother.
        if (x == Py_None) {
            out_ += "None";
            return true;
        }
        if (type == &PyBool_Type) {
            out_ += x == Py_True ? "True" : "False";
            return true;
        }
        if (type == &PyLong_Type) {
            // repr_int: the builtin repr, far shorter than maxlong.
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
            if (overflow) return false;
            out_ += std::to_string(v);
            return true;
        }
        return false;
    }

    std::string& out_;
    Py_ssize_t known_ = 0;
};

}  // namespace

std::optional<std::string> plain_formatted_text(PyObject* value) {
    const Formatter* formatter = formatter_cell.peek();
    if (!formatter || !reprlib_as_built(*formatter)) return std::nullopt;
    std::string out;
    PlainText text(out);
    if (!text.piece(value, MAX_LEVEL)) return std::nullopt;
    return out;
}

bool formatted_by_builtins_only(PyObject* value) {
    constexpr long SHOWN_ITEMS = 32;  // the formatter's maxlist, maxtuple, maxdict and maxset
    constexpr long LEVELS = 12;       // its maxlevel
    constexpr size_t MOST_OBJECTS = 4096;
    struct Piece {
        PyObject* object;
        long level;
    };
    // Most values hold a few containers: the pieces to read stay on the stack until they are
    // many, with no allocation for the call (it comes once per container reported).
    struct Pending {
        Piece near[24];
        size_t count = 0;
        std::vector<Piece> more;
        bool empty() const { return count == 0 && more.empty(); }
        size_t size() const { return count + more.size(); }
        void push_back(Piece p) {
            if (count < std::size(near))
                near[count++] = p;
            else
                more.push_back(p);
        }
        Piece pop() {
            if (more.empty()) return near[--count];
            const Piece p = more.back();
            more.pop_back();
            return p;
        }
    } pending;
    pending.push_back({value, LEVELS});
    size_t seen = 0;
    // Room for the first MOST_MET containers, at most half full, so that a look ends soon.
    constexpr unsigned MET_BITS = 5;
    constexpr size_t MOST_MET = size_t{1} << (MET_BITS - 1);
    Piece met[size_t{1} << MET_BITS] = {};
    size_t met_count = 0;
    auto scalar = [](PyObject* o) {
        PyTypeObject* t = Py_TYPE(o);
        return o == Py_None || t == &PyBool_Type || t == &PyLong_Type || t == &PyFloat_Type ||
               t == &PyUnicode_Type || t == &PyBytes_Type;
    };
    while (!pending.empty()) {
        const auto [o, level] = pending.pop();
        if (++seen > MOST_OBJECTS) return false;
        if (scalar(o)) continue;
        PyTypeObject* t = Py_TYPE(o);
        const bool sequence = t == &PyList_Type || t == &PyTuple_Type;
        const bool sorted = t == &PyDict_Type || t == &PySet_Type || t == &PyFrozenSet_Type;
        if (!sequence && !sorted) return false;
        // Past the levels it shows, the formatter reads nothing of a container but its type.
        if (level <= 0) continue;
        // A container met again with no more levels left reads nothing it did not read before
        // (a list that holds itself, met at every level). The first few are told apart, found by
        // address at a look or two however many containers there are; none is put out for
        // another, so two that hold each other cannot take turns being read again.
        bool again = false;
        for (size_t i = (reinterpret_cast<uintptr_t>(o) * 0x9E3779B97F4A7C15ull) >> (64 - MET_BITS);
             ; i = (i + 1) % std::size(met)) {
            Piece& slot = met[i];
            if (slot.object == o) {
                again = slot.level >= level;
                if (!again) slot.level = level;
                break;
            }
            if (!slot.object) {
                if (met_count < MOST_MET) {
                    slot = {o, level};
                    ++met_count;
                }
                break;
            }
        }
        if (again) continue;
        if (sequence) {
            const Py_ssize_t n = std::min<Py_ssize_t>(PySequence_Fast_GET_SIZE(o), SHOWN_ITEMS);
            for (Py_ssize_t i = 0; i < n; ++i)
                pending.push_back({PySequence_Fast_GET_ITEM(o, i), level - 1});
            continue;
        }
        // Sorting compares every key or element, and which are shown depends on the order: all
        // are read, values too. A tuple key is compared item by item, every level down.
        if (t == &PyDict_Type) {
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* item;
            while (PyDict_Next(o, &pos, &key, &item)) {
                pending.push_back({key, LEVELS});
                pending.push_back({item, level - 1});
                if (pending.size() > MOST_OBJECTS) return false;
            }
            continue;
        }
#ifdef Py_GIL_DISABLED
        return false;  // the set's table is read only under its lock
#else
        // Nothing runs here that could change the set: its table is read in place.
        const auto* so = reinterpret_cast<const PySetObject*>(o);
        for (Py_ssize_t i = 0; i <= so->mask; ++i) {
            const setentry& entry = so->table[i];
            if (!entry.key || entry.hash == -1) continue;  // free, or the dummy of a deletion
            pending.push_back({entry.key, LEVELS});
            if (pending.size() > MOST_OBJECTS) return false;
        }
#endif
    }
    return true;
}

PyObject* value_formatter() {
    Formatter* formatter = formatter_cell.get([](Formatter& out) {
        try {
            build_formatter(out);
            return true;
        } catch (const py::ErrorAlreadySet&) {
            return false;
        }
    });
    return formatter ? formatter->instance.get() : nullptr;
}

}  // namespace kestrune
