// The Python-object builder over the JSON parser, and the conversion of tree values to Python.
//
// What: the parser (core/json/parser.h) calls one hook per value; this builder answers each
// hook by making the final Python object at once, so a document becomes Python objects in one
// pass with no intermediate form.
//
// Design. Built values wait on an explicit stack of owned references until their container
// closes: `array_end(n)` makes a list of exactly n slots and moves the top n references into it
// (no appends, no resizing), `object_end(n)` makes a dict presized for n and inserts the top n
// (key, value) pairs in document order with `PyDict_SetItem`, so a repeated key keeps its first
// position and takes its last value. No recursion: the parser keeps its own container stack and
// this stack is flat. On any failure the stack still owns everything built so far and releases
// it.
//
// Strings. Most keys are short ASCII names repeated across the records of a document and
// across documents, so keys of up to 16 ASCII bytes go through a per-thread direct-mapped cache
// of `str` objects: a hit is one hash of the bytes, one compare and an incref, and the reused
// key already carries its hash for the dict insert. A validator parsing a document first puts
// its own field names in the cache, so keys that name its fields are the very objects its record
// checks compare by pointer. Other ASCII strings are made with one
// allocation and a copy (`PyUnicode_New` with maximum character 127, then `memcpy`); non-ASCII
// strings are decoded from UTF-8 the parser has already validated.
//
// Numbers. Integers that fit 64 bits take `PyLong_FromLongLong` (small ones come back as the
// interpreter's shared objects); longer ones are converted from their digits with
// `PyLong_FromString`. The interpreter refuses to convert more digits than its limit
// (`sys.get_int_max_str_digits()`, 4300 by default) with ValueError; such a document is reported
// as "number out of range" at the number's last digit, like a float too large for a double.
//
// Limits. The key cache holds strong references for the life of the thread (at most 512 short
// strings); they are not released when the thread ends, since that may happen without the
// interpreter.
#include "bindings/json/python_builder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "bindings/json/walk_value.h"
#include "bindings/py/text.h"
#include "core/json/parser.h"
#include "core/util/hash.h"
#include "core/util/interrupt.h"

namespace kestrune {

namespace {

using json::Text;

// ---- Short key cache ------------------------------------------------------------------------

constexpr size_t KEY_CACHE_SLOTS = 512;  // a power of two
constexpr size_t KEY_CACHE_MAX_LENGTH = 16;

// A cached key with its bytes as two words (see `KeyWords`), so that a hit compares three words
// in the slot itself and reads nothing of the string object but its reference count.
struct KeySlot {
    uint64_t a = 0, b = 0;
    size_t n = 0;
    PyObject* key = nullptr;  // null: an empty slot
};

// Trivially destructible on purpose: see the header essay.
thread_local KeySlot key_cache[KEY_CACHE_SLOTS];

// The bytes of a key of at most 16 bytes as two words that, with the length, tell keys apart:
// the first and last 8 (or 4, or for the shortest three bytes) bytes, overlapping as needed.
struct KeyWords {
    uint64_t a = 0, b = 0;

    KeyWords(const char* p, size_t n) {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        if (n >= 8) {
            std::memcpy(&a, u, 8);
            std::memcpy(&b, u + n - 8, 8);
        } else if (n >= 4) {
            uint32_t x, y;
            std::memcpy(&x, u, 4);
            std::memcpy(&y, u + n - 4, 4);
            a = x;
            b = y;
        } else if (n > 0) {
            a = u[0];
            b = (static_cast<uint64_t>(u[n - 1]) << 8) | u[n / 2];
        }
    }
};

inline PyObject* new_ascii(const char* p, size_t n) {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), p, n);
    return s;
}

// A long str is made in pieces, with pending signals looked at between two (bindings/py/text.h):
// the interpreter's decoder runs no handler until it is done.
[[gnu::noinline]] PyObject* new_long_str(const Text& t, InterruptPoll& poll) {
    return (t.ascii ? py::ascii_text(t.utf8, poll) : py::decoded_text(t.utf8, poll)).release();
}

// Out of line the long case stays, so that the builder's key and string steps stay inline.
inline PyObject* new_str(const Text& t, InterruptPoll& poll) {
    if (t.utf8.size() > py::LONG_TEXT) [[unlikely]]
        return new_long_str(t, poll);
    if (t.ascii) return new_ascii(t.utf8.data(), t.utf8.size());
    return PyUnicode_DecodeUTF8(t.utf8.data(), static_cast<Py_ssize_t>(t.utf8.size()), "strict");
}

// The cache of one thread, read once per document: a thread-local array in a shared library
// costs a call to find on every access.
class KeyCache {
public:
    KeyCache() : slots_(key_cache), seed_(process_hash_seed()) {}

    PyObject* key(const Text& t, InterruptPoll& poll) {
        const size_t n = t.utf8.size();
        if (!t.ascii || n > KEY_CACHE_MAX_LENGTH) return new_str(t, poll);
        const char* p = t.utf8.data();
        const KeyWords words(p, n);
        // Keys come from the document: the slot is picked by the seeded hash of every byte.
        KeySlot& slot = slots_[hash_bytes(p, n, seed_) & (KEY_CACHE_SLOTS - 1)];
        if (slot.key && slot.n == n && slot.a == words.a && slot.b == words.b)
            return Py_NewRef(slot.key);
        PyObject* s = new_ascii(p, n);
        if (!s) return nullptr;
        // Read the slot again: a collection run by the allocation may have refilled it.
        store(slot, words, n, s);
        return s;
    }

    // Makes `key` (an exact ASCII str) the cached object of its text: a validator's own field
    // names, so that the record checks of the document find their fields by pointer.
    void prefer(PyObject* key) {
        const auto n = static_cast<size_t>(PyUnicode_GET_LENGTH(key));
        if (!PyUnicode_IS_COMPACT_ASCII(key) || n > KEY_CACHE_MAX_LENGTH) return;
        const char* p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key));
        const KeyWords words(p, n);
        KeySlot& slot = slots_[hash_bytes(p, n, seed_) & (KEY_CACHE_SLOTS - 1)];
        if (slot.key != key) store(slot, words, n, key);
    }

private:
    static void store(KeySlot& slot, const KeyWords& words, size_t n, PyObject* key) {
        PyObject* old = slot.key;
        slot = {words.a, words.b, n, Py_NewRef(key)};
        Py_XDECREF(old);
    }

    KeySlot* slots_;
    uint64_t seed_;
};

// ---- The value stack ------------------------------------------------------------------------

// Owned references of values whose container is still open, in document order. Starts in a
// small inline buffer; grows on the heap.
class ValueStack {
public:
    ValueStack() = default;
    ValueStack(const ValueStack&) = delete;
    ValueStack& operator=(const ValueStack&) = delete;
    ~ValueStack() {
        for (PyObject** p = base_; p < top_; ++p) Py_DECREF(*p);
        if (base_ != inline_) std::free(base_);
    }

    // Takes ownership of `o`; false when `o` is null (a failed constructor).
    bool push(PyObject* o) {
        if (!o) return false;
        if (top_ == limit_) grow(o);
        *top_++ = o;
        return true;
    }
    PyObject** top() { return top_; }
    void drop(size_t n) { top_ -= n; }
    PyObject* pop() { return *--top_; }
    // Lets go of everything, from the top down, asking `poll` every so many values: a parse that
    // failed near the end of a long document holds millions of them, and letting them go takes
    // about as long as making them did. A list it alone holds goes a slice at a time likewise.
    // Once the poll says stop (a handler raised), the rest goes without asking.
    void release(InterruptPoll& poll) {
        while (top_ != base_) {
            // A batch at a time, each value let go of with a test or two: most are small, and
            // the poll and the buffer's size are looked at between batches. A list or dict goes
            // whole with its items, which count as steps too: a batch ends early once it has let
            // go of a slice's worth of them.
            PyObject** const stop = top_ - base_ > RELEASE_BATCH ? top_ - RELEASE_BATCH : base_;
            PyObject** const from = top_;
            Py_ssize_t items = 0;
            while (top_ != stop) {
                PyObject* o = *--top_;
                // The builder makes exact lists and dicts only.
                if (PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_LIST_SUBCLASS |
                                                      Py_TPFLAGS_DICT_SUBCLASS)) [[unlikely]] {
                    items += release_container(o, poll);
                    if (items >= RELEASE_SLICE) break;
                    continue;
                }
                Py_DECREF(o);
            }
            if (!poll.stopped()) poll.step(static_cast<uint32_t>(from - top_ + items));
            // The buffer's pages go back a piece at a time too.
            if (base_ != inline_ && limit_ - top_ > 2 * RELEASE_PAGES && shrinks_) shrink();
        }
    }

private:
    // Lets go of a list or dict, answering how many items it held. Out of line: the loop over
    // the values, most of them scalars, keeps its few instructions for them.
    [[gnu::noinline]] static Py_ssize_t release_container(PyObject* o, InterruptPoll& poll) {
        Py_ssize_t items;
        if (PyDict_Check(o)) {
            items = PyDict_GET_SIZE(o);
        } else {
            items = PyList_GET_SIZE(o);
            if (items > RELEASE_SLICE) release_long_list(o, poll);
        }
        Py_DECREF(o);
        return items;
    }
    // A list only the stack holds goes a slice at a time (a short one goes at once).
    [[gnu::noinline]] static void release_long_list(PyObject* list, InterruptPoll& poll) {
        if (Py_REFCNT(list) != 1) return;
        for (Py_ssize_t n = PyList_GET_SIZE(list); n > 0 && !poll.stopped();) {
            const Py_ssize_t from = n > RELEASE_SLICE ? n - RELEASE_SLICE : 0;
            if (PyList_SetSlice(list, from, n, nullptr) != 0) break;
            poll.step(static_cast<uint32_t>(n - from));
            n = from;
        }
    }

    [[gnu::noinline]] void shrink() {
        const size_t used = static_cast<size_t>(top_ - base_);
        const size_t cap = used + RELEASE_PAGES;
        void* shrunk = std::realloc(base_, cap * sizeof(PyObject*));
        if (!shrunk) return;  // the larger buffer stays, and goes at the end
        // An allocator that moves a block it shrinks would copy what is left each time.
        shrinks_ = shrunk == base_;
        base_ = static_cast<PyObject**>(shrunk);
        top_ = base_ + used;
        limit_ = base_ + cap;
    }

    [[gnu::noinline]] void grow(PyObject* pending) {
        const size_t used = static_cast<size_t>(top_ - base_);
        const size_t cap = 2 * static_cast<size_t>(limit_ - base_);
        void* grown = base_ == inline_ ? std::malloc(cap * sizeof(PyObject*))
                                       : std::realloc(base_, cap * sizeof(PyObject*));
        if (!grown) {
            Py_DECREF(pending);
            throw std::bad_alloc();
        }
        if (base_ == inline_) std::memcpy(grown, inline_, used * sizeof(PyObject*));
        base_ = static_cast<PyObject**>(grown);
        top_ = base_ + used;
        limit_ = base_ + cap;
    }

    static constexpr Py_ssize_t RELEASE_SLICE = 4096;
    static constexpr std::ptrdiff_t RELEASE_BATCH = 1024;
    // The references of about 8 MB of buffer.
    static constexpr std::ptrdiff_t RELEASE_PAGES = std::ptrdiff_t{1} << 20;

    bool shrinks_ = true;
    PyObject* inline_[128];
    PyObject** base_ = inline_;
    PyObject** top_ = inline_;
    PyObject** limit_ = inline_ + 128;
};

inline PyObject* new_presized_dict(size_t n) {
#if PY_VERSION_HEX < 0x030D0000
    return _PyDict_NewPresized(static_cast<Py_ssize_t>(n));
#else
    (void)n;
    return PyDict_New();
#endif
}

// ---- The builder ----------------------------------------------------------------------------

class PythonBuilder {
public:
    PythonBuilder(ValueStack& stack, BuildListener* listener)
        : stack_(stack), elements_(listener && listener->wants_elements ? listener : nullptr) {
        if (listener)
            for (PyObject* key : listener->keys) keys_.prefer(key);
    }
    PythonBuilder(const PythonBuilder&) = delete;
    PythonBuilder& operator=(const PythonBuilder&) = delete;

    bool null_value() { return push(Py_NewRef(Py_None)); }
    // An object made before (borrowed), in place of a value.
    bool existing_value(PyObject* object) { return push(Py_NewRef(object)); }
    bool bool_value(bool b) { return push(Py_NewRef(b ? Py_True : Py_False)); }
    bool int64_value(int64_t i) { return push(PyLong_FromLongLong(i)); }
    bool double_value(double d) { return push(PyFloat_FromDouble(d)); }
    bool string_value(Text t) { return push(new_str(t, poll_)); }
    bool big_int_value(Text t) {
        // Digits past the interpreter's limit are refused without asking the conversion, which
        // goes through all of them before it refuses (tens of megabytes, with no handler run).
        if (const size_t n = t.utf8.size() - (t.utf8.front() == '-');
            n > INT_DIGITS_ALWAYS_CONVERTED) [[unlikely]] {
            const long limit = int_digit_limit();
            if (limit > 0 && n > static_cast<size_t>(limit)) {
                PyErr_Format(PyExc_ValueError,
                             "Exceeds the limit (%ld digits) for integer string conversion: value "
                             "has %zu digits; use sys.set_int_max_str_digits() to increase the "
                             "limit",
                             limit, n);
                number_refused_ = true;
                return false;
            }
        }
        // The parser ends the digits with a NUL; a tree value's digits are copied to be sure.
        PyObject* value = t.stable ? PyLong_FromString(std::string(t.utf8).c_str(), nullptr, 10)
                                   : PyLong_FromString(t.utf8.data(), nullptr, 10);
        if (!value && PyErr_ExceptionMatches(PyExc_ValueError)) number_refused_ = true;
        return push(value);
    }

    bool array_begin() {
        if (open_++ == 0 && elements_) top_array_ = true;
        deepest_ = std::max(deepest_, open_);
        return true;
    }
    bool array_element() {
        return open_ != 1 || !top_array_ || elements_->element(stack_.top()[-1]);
    }
    bool array_end(size_t n) {
        if (--open_ == 0 && top_array_) elements_->heard_all = true;
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
        if (!list) return false;
        if (n > LONG_CONTAINER) [[unlikely]] {
            if (!fill_long_list(list, n)) return false;
        } else if (n) {
            std::memcpy(reinterpret_cast<PyListObject*>(list)->ob_item, stack_.top() - n,
                        n * sizeof(PyObject*));
            stack_.drop(n);
        }
        return push(list);
    }

    bool object_begin() {
        deepest_ = std::max(deepest_, ++open_);
        return true;
    }
    [[gnu::always_inline]] bool object_key(Text t) { return stack_.push(keys_.key(t, poll_)); }
    bool object_value() { return true; }
    bool object_end(size_t n) {
        --open_;
        PyObject* dict = new_presized_dict(n);
        if (!dict) return false;
        PyObject** pairs = stack_.top() - 2 * n;
        if (n > LONG_CONTAINER) [[unlikely]] {
            if (!fill_long_dict(dict, pairs, n)) return false;
        } else {
            for (size_t i = 0; i < n; ++i) {
                if (PyDict_SetItem(dict, pairs[2 * i], pairs[2 * i + 1]) < 0) {
                    Py_DECREF(dict);
                    return false;
                }
            }
        }
        for (size_t i = 0; i < 2 * n; ++i) Py_DECREF(pairs[i]);
        stack_.drop(2 * n);
        return push(dict);
    }

    // Every PROGRESS_BYTES bytes of strings and numbers gone through: pending signals are looked
    // at.
    bool progress() { return !poll_.check_now(); }

    // The last `n` values and keys made (borrowed), in the order they were made.
    std::span<PyObject* const> last(size_t n) { return {stack_.top() - n, n}; }

    // Whether the failure was an integer the interpreter refused to build from its digits.
    bool number_refused() const { return number_refused_; }
    size_t deepest() const { return deepest_; }

private:
    // Every value goes through here, so a pending signal is looked at every few thousand
    // values: its handler's exception is then set and the parse fails with it.
    bool push(PyObject* o) { return stack_.push(o) && !poll_.step(); }

    // A container of more members than this is made looking at pending signals between every
    // so many of them: a dict of a million keys takes most of a second to fill, a list of ten
    // million longer to fill than a signal may wait.
    static constexpr size_t LONG_CONTAINER = INTERRUPT_POLL_STEPS;

    // Moves the top `n` values into the new `list`, a piece at a time; false, with the list
    // freed (holding the values moved), when a handler raised.
    [[gnu::noinline]] bool fill_long_list(PyObject* list, size_t n) {
        PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
        PyObject** from = stack_.top() - n;
        for (size_t done = 0; done < n;) {
            const size_t piece = std::min(n - done, LONG_CONTAINER);
            std::memcpy(items + done, from + done, piece * sizeof(PyObject*));
            done += piece;
            if (done < n && poll_.step(static_cast<uint32_t>(piece))) {
                // The list owns what was moved (its other slots are empty), the stack the rest.
                std::memmove(from, from + done, (n - done) * sizeof(PyObject*));
                stack_.drop(done);
                Py_DECREF(list);
                return false;
            }
        }
        stack_.drop(n);
        return true;
    }

    // Puts the `n` pairs into the new `dict`, looking at pending signals between every so many;
    // false, with the dict freed, when an insertion failed or a handler raised.
    [[gnu::noinline]] bool fill_long_dict(PyObject* dict, PyObject** pairs, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (PyDict_SetItem(dict, pairs[2 * i], pairs[2 * i + 1]) < 0 ||
                (i % LONG_CONTAINER == LONG_CONTAINER - 1 && poll_.step(LONG_CONTAINER))) {
                Py_DECREF(dict);
                return false;
            }
        }
        return true;
    }

    ValueStack& stack_;
    BuildListener* elements_;  // when it wants the top-level elements
    size_t open_ = 0;          // containers open
    size_t deepest_ = 0;       // the most containers open at once
    bool top_array_ = false;   // the top-level value is an array and someone listens
    bool number_refused_ = false;
    InterruptPoll poll_;
    KeyCache keys_;
};

static_assert(json::Builder<PythonBuilder>);

// Replays a tree value as parser events, iteratively (trees nest up to 201 levels). With hooks,
// a child they know is pushed as its object instead of being replayed, and each container is
// told to them with its children's objects just before it is made of them.
bool replay(const json::Value& root, PythonBuilder& b, ConversionHooks* hooks) {
    struct Open {
        const json::Value* v;
        size_t next;
    };
    std::vector<Open> open;
    const json::Value* v = &root;
    for (;;) {
        bool ok = true;
        PyObject* known = hooks && v != &root ? hooks->known(*v) : nullptr;
        if (known) {
            ok = b.existing_value(known);
        } else {
            switch (v->kind()) {
                case json::Kind::null:
                    ok = b.null_value();
                    break;
                case json::Kind::boolean:
                    ok = b.bool_value(v->boolean());
                    break;
                case json::Kind::int64:
                    ok = b.int64_value(v->int64());
                    break;
                case json::Kind::float64:
                    ok = b.double_value(v->float64());
                    break;
                case json::Kind::big_int:
                    ok = b.big_int_value(Text{v->text(), true, true});
                    break;
                case json::Kind::string:
                    ok = b.string_value(Text{v->text(), v->ascii(), true});
                    break;
                case json::Kind::array:
                    if (!b.array_begin()) return false;
                    open.push_back({v, 0});
                    break;
                case json::Kind::object:
                    if (!b.object_begin()) return false;
                    open.push_back({v, 0});
                    break;
            }
        }
        if (!ok) return false;
        // Close finished containers, then descend into the next pending child.
        for (;;) {
            if (open.empty()) return true;
            Open& top = open.back();
            if (top.v->kind() == json::Kind::array) {
                if (top.next > 0 && !b.array_element()) return false;
                if (top.next == top.v->size()) {
                    if (hooks) hooks->made_of(*top.v, b.last(top.v->size()));
                    if (!b.array_end(top.v->size())) return false;
                    open.pop_back();
                    continue;
                }
                v = &top.v->items()[top.next++];
            } else {
                if (top.next > 0 && !b.object_value()) return false;
                if (top.next == top.v->size()) {
                    if (hooks) hooks->made_of(*top.v, b.last(2 * top.v->size()));
                    if (!b.object_end(top.v->size())) return false;
                    open.pop_back();
                    continue;
                }
                const json::Member& m = top.v->members()[top.next++];
                PyObject* key = hooks ? hooks->known(m.key) : nullptr;
                if (key ? !b.existing_value(key)
                        : !b.object_key(Text{m.key.text(), m.key.ascii(), true}))
                    return false;
                v = &m.value;
            }
            break;
        }
    }
}

// Collections are paused while a document is built: everything built is reachable from the
// builder's stack and cannot be garbage, yet every few hundred containers would start a
// collection that traverses all of it again (a third of the build time on large documents).
// Only the current state is toggled back, so a caller that disabled collection keeps it off.
// With the interpreter lock held and no Python code run by the builder, no other code can
// observe the pause; a build without that lock leaves collection alone.
struct CollectionPause {
#ifndef Py_GIL_DISABLED
    int was_enabled = PyGC_Disable();
    ~CollectionPause() {
        if (was_enabled) PyGC_Enable();
    }
#endif
};

// The object of a tree value, replayed through a builder (may throw std::bad_alloc).
PyObject* build_value(const json::Value& value, ConversionHooks* hooks, BuildListener* names) {
    ValueStack stack;
    PythonBuilder builder(stack, names);
    if (!replay(value, builder, hooks)) return nullptr;
    return stack.pop();
}

}  // namespace

long int_digit_limit() {
    PyObject* get = PySys_GetObject("get_int_max_str_digits");  // borrowed
    if (!get) return -1;
    PyObject* limit = PyObject_CallNoArgs(get);
    if (!limit) {
        PyErr_Clear();
        return -1;
    }
    long n = PyLong_AsLong(limit);
    Py_DECREF(limit);
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    return n;
}

PyObject* build_python(std::string_view input, json::ParseResult& result, BuildListener* listener) {
    CollectionPause pause;
    ValueStack stack;
    PythonBuilder builder(stack, listener);
    json::Scratch scratch;
    result = json::parse(input, builder, scratch);
    if (listener) listener->nesting = builder.deepest();
    if (result.ok()) return stack.pop();
    if (result.code == json::ErrorCode::builder_failed && builder.number_refused()) {
        // The parser stops just after the digits; point at the last one, as for a float that
        // does not fit a double.
        PyErr_Clear();
        result = {json::ErrorCode::number_out_of_range, result.index - 1};
    }
    // An exception already set (a handler's) leaves no room to run another handler.
    if (!PyErr_Occurred()) {
        InterruptPoll poll;
        stack.release(poll);
    }
    return nullptr;
}

PyObject* json_to_python(const json::Value& value) {
    // Checks convert single scalars far more often than containers: those need no stack.
    switch (value.kind()) {
        case json::Kind::null:
            return Py_NewRef(Py_None);
        case json::Kind::boolean:
            return Py_NewRef(value.boolean() ? Py_True : Py_False);
        case json::Kind::int64:
            return PyLong_FromLongLong(value.int64());
        case json::Kind::float64:
            return PyFloat_FromDouble(value.float64());
        case json::Kind::string: {
            InterruptPoll poll;
            return new_str(Text{value.text(), value.ascii(), true}, poll);
        }
        default:
            break;
    }
    try {
        return build_value(value, nullptr, nullptr);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* json_to_python(const json::Value& value, ConversionHooks& hooks, BuildListener* names) {
    return build_value(value, &hooks, names);
}

PyObject* tree_to_python(const json::Value& value, BuildListener& names) {
    CollectionPause pause;
    return build_value(value, nullptr, &names);
}

}  // namespace kestrune
