// The node dispatch of the membership walk, the fatal-exception rule, the violation builders
// and the process-wide tables of builtin `__len__` and `__iter__`.
#include "bindings/check/walk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>

#include "bindings/check/checks.h"
#include "bindings/check/memo.h"
#include "bindings/check/schema_facts.h"
#include "bindings/json/conversions.h"
#include "bindings/py/once.h"
#include "bindings/render/formatter.h"
#include "bindings/render/value_text.h"
#include "core/util/fault.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;

ShapeSet PyValue::shape() const { return python_shape(obj); }

bool type_fact_slow(WalkShared& shared, PyTypeObject* type, uint8_t bit,
                    bool (*decide)(PyTypeObject*)) {
    // The tag first: a change made while the fact is worked out leaves it under a tag the type
    // no longer has.
    const unsigned int tag = py::assigned_version_tag(type);
    if (tag == 0) return decide(type);
    const auto key = reinterpret_cast<uintptr_t>(type);
    const uint8_t known = static_cast<uint8_t>(bit << 4);
    const WalkShared::TypeFacts* kept = shared.type_facts.find(key);
    uint8_t facts = kept && kept->tag == tag ? kept->bits : 0;
    if (!(facts & known)) {
        facts |= known | (decide(type) ? bit : 0);
        shared.type_facts.insert_or_assign(key, {tag, facts});
    }
    shared.last_type_tag = tag;
    shared.last_type_facts = facts;
    return facts & bit;
}

// ---------------------------------------------------------------------------------------------
// Pending fatal exception

void PendingError::take_current() {
    if (holds())
        PyErr_Clear();
    else
        PyErr_Fetch(&type_, &value_, &traceback_);
}

void PendingError::restore() {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
}

void PendingError::clear() {
    Py_CLEAR(type_);
    Py_CLEAR(value_);
    Py_CLEAR(traceback_);
}

void stash_fatal_error(WalkShared& shared) {
    shared.pending.take_current();
    shared.stop = 1;
}

// No handler may run where the walk has stopped, nor where an error of the interpreter's is set
// on its way to be folded.
PathSegment long_key_segment(std::string_view text, WalkShared& shared) {
    if (shared.stop || PyErr_Occurred()) return PathSegment::of_text(text);
    const bool stopped = shared.poll.stopped();
    PathSegment segment = PathSegment::of_text(ir::make_key_text(text, shared.poll));
    if (!stopped && shared.poll.stopped()) stash_fatal_error(shared);
    return segment;
}

void grow_findings(Findings& list, WalkShared& shared) {
    Findings grown;
    grown.reserve(2 * list.capacity());
    for (size_t i = 0; i < list.size(); ++i) {
        grown.push_back(std::move(list[i]));
        if ((i + 1) % INTERRUPT_POLL_STEPS == 0 && !PyErr_Occurred())
            interrupted(shared, INTERRUPT_POLL_STEPS);
    }
    list.swap(grown);
}

// A node freed or a part joined costs a step's sixteenth. Nodes are freed also where an error of
// the interpreter's is set, on its way to be folded: no handler may run there.
void WalkShared::Polling::tell() noexcept {
    if (!shared.stop && !PyErr_Occurred()) interrupted(shared, REPORT_POLL_NODES / 16);
}

void fold_current_error(WalkShared& shared) {
    if (!PyErr_Occurred()) return;
    if (stops_walk(shared))
        stash_fatal_error(shared);
    else
        PyErr_Clear();
}

// ---------------------------------------------------------------------------------------------
// Memories of values

// The walk remembers answers, calls, heights and converted objects so that a retry (a union's
// next member, an intersection's, a record's clauses) finds what was decided about the values it
// meets again. Once the outermost check that may retry is done, no check open can meet them
// again along a retry: what a later check meets it decides afresh, as the plain walk does, so
// keeping them would cost memory for every value of a large document and serve nothing. Dropping
// them is always exact (a remembered answer only stands for the computation it would replace);
// what is kept of the value itself (which values lie on cycles, the loops met) stays, and so do
// the answers and heights about values that something besides their holder holds, which a later
// check can meet again along another way (memo.h, "Values met again"), until code of the user's
// runs where no retrying check of the schema stands open (`forget_before_user_code`).
//
// The memories hold Python objects; the last reference to one may be theirs, and freeing it may
// run a finalizer of the user's: the texts still to be written are written first, as before any
// call that may run user code. Only a reference that is the last one can free anything, so the
// references the memories hold are dropped one by one, and the texts written (and a call into
// user code counted) just before the first that is the last of its object. Most often none is
// (the values belong to the document being checked): container texts written so far then stay
// good, so an item that a retrying check's next member reports again shows the text written for
// the first. The findings the memo holds go before that, letting go of no last reference: a leaf
// that dies with them needs no text, and a fail-fast walk that remembered hundreds of thousands
// of findings (a ring's loop in each of many rings) would otherwise write all their texts only
// to drop them. A small memory is emptied in place for the next check to use.
namespace {

// Drops references one by one, writing the pending texts and counting a call into user code,
// once, before the first that may free its object.
class ReferenceDrop {
public:
    explicit ReferenceDrop(WalkShared& shared) : shared_(shared) {}

    void operator()(py::Ref& reference) noexcept {
        if (reference) (*this)(reference.release());
    }
    // A reference owned by the caller.
    void operator()(PyObject* owned) noexcept {
        if (Py_REFCNT(owned) == 1) before_user_code();
        Py_DECREF(owned);
    }
    void before_user_code() noexcept {
        if (done_) return;
        done_ = true;
        try {
            user_code_may_run(shared_);
        } catch (const std::bad_alloc&) {
            // The texts could not be written: the walk stops, and nobody reads them.
            shared_.writing_texts = false;
            PyErr_NoMemory();
            stash_fatal_error(shared_);
        }
    }

private:
    WalkShared& shared_;
    bool done_ = false;
};

// Drops the findings `drop_reports` lets go of, first: a leaf that dies with them needs no text,
// and the values whose last references they held are let go once the texts are written.
template <class DropReports>
void drop_findings(ReferenceDrop& drop, DropReports&& drop_reports) noexcept {
    std::vector<PyObject*> last;
    {
        LastReferences held(last);
        drop_reports();
    }
    if (!last.empty()) drop.before_user_code();
    for (PyObject* value : last) Py_DECREF(value);
}

// Drops the memo and the heights, and the memory of calls unless `keep_calls`.
void release_memories(WalkShared& shared, bool keep_calls) noexcept {
    const bool memo = shared.memo && !shared.memo->empty();
    const bool calls = !keep_calls && shared.calls && !shared.calls->empty();
    if (!memo && !calls && !shared.heights) return;
    // The answer or two a record's field left, about values its dict still holds.
    if (calls && !memo && !shared.heights && !shared.guard.numbers_paths() &&
        shared.calls->forget_few_held_elsewhere())
        return;
    ReferenceDrop drop(shared);
    if (memo) {
        if (shared.memo->holds_reports()) drop_findings(drop, [&] { shared.memo->drop_reports(); });
        shared.memo->drop_values(drop);
    }
    // A short list of calls goes in one pass; a larger memory lets its objects go, then forgets.
    const bool calls_left = calls && !shared.calls->clear_few(drop);
    if (calls_left) shared.calls->drop_values(drop);
    if (shared.heights) shared.heights->drop_values(drop);
    shared.guard.forget_paths(drop);
    if (memo) {
        shared.memo->clear();
        shared.holds_shared_answers = false;
    }
    if (calls_left && !shared.calls->clear()) shared.calls.reset();
    shared.heights.reset();
}

}  // namespace

// What the comparison counts is said in memo.h, "Values met again".
bool held_elsewhere(WalkShared& shared, PyObject* child, Py_ssize_t holds) {
    // A scalar holds nothing the walk could meet again below it, and what was decided about it
    // alone is decided again at once.
    PyTypeObject* type = Py_TYPE(child);
    if (child == Py_None || type == &PyFloat_Type || type == &PyBool_Type ||
        (PyType_GetFlags(type) &
         (Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_UNICODE_SUBCLASS | Py_TPFLAGS_BYTES_SUBCLASS)))
        return false;
    // The walk's own memories hold references too, to values met before: those do not count.
    Py_ssize_t known = holds;
    if (shared.memo) known += shared.memo->references_to(child);
    if (shared.calls) known += shared.calls->references_to(child);
    if (shared.heights) known += shared.heights->references_to(child);
    if (shared.lasting_heights) known += shared.lasting_heights->references_to(child);
    if (shared.container_texts && shared.container_texts->contains(reinterpret_cast<uintptr_t>(child)))
        ++known;
    known += shared.guard.references_to(child);
    return Py_REFCNT(child) > known;
}

void drop_value_memories(WalkShared& shared) noexcept {
    shared.holds_memories = false;
    release_memories(shared, false);
    if (shared.conversions) shared.conversions->drop_retried();
}

void drop_answers(WalkShared& shared) { release_memories(shared, true); }

void end_of_retries(WalkShared& shared) noexcept {
    // Letting the memories go may run finalizers, code of the user's run where no retrying check
    // stands open (`schema_retrying` is down already): counted as such, it ends the lasting
    // answers at the next one.
    if (shared.holds_memories) drop_value_memories(shared);
}

namespace {

void drop_lasting_memories(WalkShared& shared) {
    shared.holds_lasting = false;
    ReferenceDrop drop(shared);
    if (shared.memo) {
        drop_findings(drop, [&] { shared.memo->drop_lasting_reports(); });
        shared.memo->drop_lasting_values(drop);
        shared.memo->clear_lasting();
    }
    if (shared.lasting_heights) shared.lasting_heights->drop_values(drop);
    shared.lasting_heights.reset();
}

}  // namespace

void forget_before_user_code(WalkShared& shared) {
    if (shared.holds_lasting) drop_lasting_memories(shared);
    if (shared.holds_shared_answers) drop_answers(shared);
    // After the drops: a finalizer they run changes nothing that is still remembered.
    shared.memories_calls = shared.unretried_calls;
}

// ---------------------------------------------------------------------------------------------
// Violation builders

namespace {

// A str or bytes longer than this is shown by the text of a short stand-in (`stand_in`).
constexpr Py_ssize_t LONG_TEXT = 4 * static_cast<Py_ssize_t>(TEXT_LIMIT);

// Whether the exact str or bytes `value` holds `c`: 1, 0, or -1 where a signal handler's
// exception stopped the walk. A text of hundreds of megabytes takes longer to look through than a
// signal may wait, so it is looked through a piece at a time, with pending signals looked at
// between two (where a handler may run: not once the walk has stopped).
int holds_char(PyObject* value, char c, WalkShared& shared) {
    constexpr Py_ssize_t PIECE = Py_ssize_t{1} << 23;
    const bool text = PyUnicode_CheckExact(value);
    const Py_ssize_t n = text ? PyUnicode_GET_LENGTH(value) : PyBytes_GET_SIZE(value);
    for (Py_ssize_t begin = 0; begin < n; begin += PIECE) {
        if (begin > 0 && !shared.stop && !PyErr_Occurred() && interrupted_now(shared)) return -1;
        const Py_ssize_t end = std::min(n, begin + PIECE);
        if (text ? PyUnicode_FindChar(value, static_cast<Py_UCS4>(c), begin, end, 1) >= 0
                 : std::memchr(PyBytes_AS_STRING(value) + begin, c,
                               static_cast<size_t>(end - begin)) != nullptr)
            return 1;
    }
    return 0;
}

// A short str or bytes whose repr begins as that of `value`, an exact str or bytes of more than
// LONG_TEXT characters, for as long as a text shows; null when it cannot be made (the error
// set, or a handler's exception stopped the walk). The repr of tens of megabytes goes through
// every character with no signal handler run, to have all but the first TEXT_LIMIT cut away.
// Each character's repr depends on it alone but for the quote around them all, which is a
// double quote exactly when the value holds a single quote and no double one: a quote after the
// first characters makes the stand-in's the same.
py::Ref stand_in(PyObject* value, WalkShared& shared) {
    constexpr Py_ssize_t SHOWN = TEXT_LIMIT + 1;
    const int single = holds_char(value, '\'', shared);
    const int both = single == 1 ? holds_char(value, '"', shared) : single;
    if (both < 0) return {};
    if (PyUnicode_CheckExact(value)) {
        py::Ref shown = py::Ref::steal(PyUnicode_Substring(value, 0, SHOWN));
        if (!shown || !single) return shown;
        py::Ref quote = py::Ref::steal(PyUnicode_FromOrdinal(both ? '"' : '\''));
        if (!quote) return {};
        return py::Ref::steal(PyUnicode_Concat(shown.get(), quote.get()));
    }
    std::string shown(PyBytes_AS_STRING(value), static_cast<size_t>(SHOWN));
    if (single) shown += both ? '"' : '\'';
    return py::Ref::steal(
        PyBytes_FromStringAndSize(shown.data(), static_cast<Py_ssize_t>(shown.size())));
}

std::string written_text(PyObject* value, WalkShared& shared);
bool builtin_container(PyTypeObject* type);

// `written_text` of a long str or bytes, by its stand-in's text.
[[gnu::noinline]] std::string written_long_text(PyObject* value, WalkShared& shared) {
    const py::Ref shorter = stand_in(value, shared);
    if (shorter) return written_text(shorter.get(), shared);
    fold_current_error(shared);
    return "<unrepresentable>";
}

// `repr_text` of a value whose text may run Python code (a container's, through the formatter,
// or a `repr` of the user's), where a signal handler may raise: the walk's handlers tell its
// exception apart.
[[gnu::noinline]] std::optional<std::string> repr_text_with_handlers(PyObject* value,
                                                                     WalkShared& shared) {
    const py::SignalHandlers::Use handlers(shared.signal_handlers);
    return repr_text(value);
}

// The bounded repr of a value, or "<unrepresentable>" where writing it raised (the error folded).
// The writer tells a handler's exception by what the walk knows of the handlers.
std::string written_text(PyObject* value, WalkShared& shared) {
    // A scalar of a builtin type is written by the interpreter's C code: no Python code runs,
    // and no handler with it.
    const PyTypeObject* type = Py_TYPE(value);
    bool scalar = true;
    if (type == &PyUnicode_Type) {
        if (PyUnicode_GET_LENGTH(value) > LONG_TEXT) [[unlikely]]
            return written_long_text(value, shared);
    } else if (type == &PyBytes_Type) {
        if (PyBytes_GET_SIZE(value) > LONG_TEXT) [[unlikely]]
            return written_long_text(value, shared);
    } else {
        scalar = value == Py_None || type == &PyBool_Type || type == &PyLong_Type ||
                 type == &PyFloat_Type;
    }
    std::optional<std::string> text =
        scalar ? repr_text(value) : repr_text_with_handlers(value, shared);
    if (text) return std::move(*text);
    fold_current_error(shared);
    return "<unrepresentable>";
}

bool builtin_container(PyTypeObject* type) {
    return type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type ||
           type == &PySet_Type || type == &PyFrozenSet_Type;
}

// The text of a builtin container, written once per walk. The members of a union each report
// the value they refuse, and a recursive schema reaches one value at many walk levels, so the
// same container is reported again and again; its text comes from the value formatter, Python
// code and by far the dearest part of a report. A container met again shows the text written
// the first time, as long as the walk made no call into user code since, which could change the
// container. Writing the text may call the `repr` of elements that are no builtin values, or
// compare the keys a dict or set is sorted by: that is code of the user's, counted as such. The
// text itself is then kept as written after it, so an element whose `repr` answers differently on
// a second call shows its first answer wherever its container is shown again, as every call the
// walk makes into user code is taken as a function of its arguments (calls.h). The table holds
// every container it has a text for until the walk ends, so an address it knows names one
// container.
std::string container_text(PyObject* value, WalkShared& shared) {
    if (!shared.container_texts)
        shared.container_texts = std::make_unique<PointerMap<WalkShared::ContainerText>>();
    const auto key = reinterpret_cast<uintptr_t>(value);
    if (const auto* known = shared.container_texts->find(key);
        known && known->user_calls == shared.user_calls)
        return known->text;
    // Held across the texts written first, as in `user_written_text`.
    const py::Ref held = py::Ref::borrow(value);
    std::optional<std::string> plain = plain_container_text(value);
    if (!plain && !formatted_by_builtins_only(value)) user_code_may_run(shared);
    std::string text = plain ? std::move(*plain) : written_text(value, shared);
    shared.container_texts->insert_or_assign(key,
                                             {shared.user_calls, text, py::Ref::borrow(value)});
    return text;
}

// The text of a value whose `repr` may be the user's code, counted as such.
std::string user_written_text(PyObject* value, WalkShared& shared) {
    // Held across the texts written first: the `repr` of another leaf's value may be the user's
    // code and drop the last other reference to this one.
    const py::Ref held = py::Ref::borrow(value);
    user_code_may_run(shared);
    return written_text(held.get(), shared);
}

}  // namespace

std::string counted_text(PyObject* value, WalkShared& shared) {
    if (of_builtin_type(value) && !builtin_container(Py_TYPE(value)))
        return written_text(value, shared);
    return user_written_text(value, shared);
}

std::string counted_class_name(PyObject* cls, WalkShared& shared) {
    // `type`'s own `__name__` is a str with a UTF-8 form: no `repr` is asked for either.
    auto named_by_type = [](PyTypeObject* meta) {
        static PyObject* const names[] = {PyUnicode_InternFromString("__getattribute__"),
                                          PyUnicode_InternFromString("__name__")};
        for (PyObject* name : names)
            if (!name || _PyType_Lookup(meta, name) != _PyType_Lookup(&PyType_Type, name)) {
                PyErr_Clear();
                return false;
            }
        return true;
    };
    PyTypeObject* meta = Py_TYPE(cls);
    if (meta != &PyType_Type && !type_fact(shared, meta, TypeFact::NAMED_BY_TYPE, named_by_type))
        user_code_may_run(shared);
    const py::SignalHandlers::Use handlers(shared.signal_handlers);
    return class_name(cls);
}

std::string value_text(PyObject* value, WalkShared& shared) {
    if (!value) {
        fold_current_error(shared);
        return "<unrepresentable>";
    }
    if (builtin_container(Py_TYPE(value))) return container_text(value, shared);
    if (of_builtin_type(value)) return written_text(value, shared);
    return user_written_text(value, shared);
}

namespace {

// Writes the texts of the first `count` leaves of `untexted` not written yet.
void write_leaf_texts(WalkShared& shared, size_t count) {
    const auto& list = shared.untexted;
    for (size_t i = 0; i < count; ++i) {
        const auto& leaf = static_cast<const ReportLeaf&>(*list[i]);
        if (list[i].unique() || leaf.written()) {  // dropped by the walk, or written already
            if (interrupted(shared)) break;
            continue;
        }
        if (shared.stop || interrupted_now(shared)) break;  // nobody will read the report
        leaf_text(leaf, shared);
    }
}

// The texts of the first `count` leaves of `untexted`, written and let go of: those made before
// the collecting unions still deciding (`union_text_floor`).
[[gnu::noinline]] void write_texts_before_unions(WalkShared& shared, size_t count) {
    auto& list = shared.untexted;
    shared.writing_texts = true;
    write_leaf_texts(shared, count);
    list.erase(list.begin(), list.begin() + static_cast<ptrdiff_t>(count));
    shared.untexted_plain = 0;
    shared.union_text_floor = 0;
    shared.writing_texts = false;
}

}  // namespace

void write_pending_texts(WalkShared& shared) {
    shared.writing_texts = true;
    if (shared.union_text_floor != SIZE_MAX) shared.union_text_floor = 0;
    write_leaf_texts(shared, shared.untexted.size());
    // The list may hold millions of references to let go of, most to nodes others hold too:
    // pending signals are looked at meanwhile, as the walk does.
    auto& list = shared.untexted;
    while (list.size() > INTERRUPT_POLL_STEPS) [[unlikely]] {
        list.resize(list.size() - INTERRUPT_POLL_STEPS);
        if (!PyErr_Occurred()) interrupted(shared, INTERRUPT_POLL_STEPS);
    }
    list.clear();
    shared.untexted_user = false;
    shared.untexted_plain = 0;
    shared.writing_texts = false;
}

namespace {

[[gnu::noinline]] void remember_plain_container(WalkShared& shared, PyObject* container) {
    auto& more = shared.more_plain_containers;
    if (!more) more = std::make_unique<PointerMap<WalkShared::PlainContainer>>();
    if (more->size() >= WalkShared::PLAIN_CONTAINERS_KEPT) return;
    more->insert_or_assign(reinterpret_cast<uintptr_t>(container),
                           {py::Ref::borrow(container), shared.user_calls});
}

}  // namespace

void texts_before_container_slow(WalkShared& shared) {
    auto& list = shared.untexted;
    // Within a collecting union still deciding, only the leaves made before it count.
    const size_t end = std::min(list.size(), shared.union_text_floor);
    const bool in_union = end < list.size();
    if (shared.untexted_user && !in_union) {
        write_pending_texts(shared);
        return;
    }
    const Precompute* tables = shared.tables;
    const bool looked_through = !tables || !tables->root_quiet || tables->boolean_retries;
    if (!looked_through && !in_union) return;
    for (size_t i = shared.untexted_plain; i < end; ++i) {
        const auto& leaf = static_cast<const ReportLeaf&>(*list[i]);
        PyObject* object = leaf.object;
        if (list[i].unique() || leaf.written()) continue;
        if (in_union && !of_builtin_type(object)) {
            write_texts_before_unions(shared, end);
            return;
        }
        if (!looked_through || !builtin_container(Py_TYPE(object))) continue;
        bool known = false;
        for (const auto& plain : shared.plain_containers)
            known |= plain.container.get() == object && plain.user_calls == shared.user_calls;
        if (!known && shared.more_plain_containers) {
            const auto* plain =
                shared.more_plain_containers->find(reinterpret_cast<uintptr_t>(object));
            known = plain && plain->user_calls == shared.user_calls;
        }
        if (known) continue;
        if (!formatted_by_builtins_only(object)) {
            if (in_union)
                write_texts_before_unions(shared, end);
            else
                write_pending_texts(shared);
            return;
        }
        auto& slot = shared.plain_containers[shared.next_plain_container++ %
                                             std::size(shared.plain_containers)];
        slot = {py::Ref::borrow(object), shared.user_calls};
        remember_plain_container(shared, object);
    }
    shared.untexted_plain = end;
}

namespace {

// Drops from the list the leaves only the list holds, for a list of millions with pending
// signals looked at as it is gone through (a handler's exception stops the walk, and the list is
// made whole all the same).
[[gnu::noinline]] void drop_unheld_long(std::vector<Report>& list, WalkShared& shared) {
    // Up to the first such leaf nothing moves; most often there is none.
    size_t kept = list.size();
    for (size_t start = 0; start < list.size() && kept == list.size();
         start += INTERRUPT_POLL_STEPS) {
        const size_t end = std::min(list.size(), start + INTERRUPT_POLL_STEPS);
        for (size_t i = start; i < end; ++i)
            if (list[i].unique()) {
                kept = i;
                break;
            }
        if (!PyErr_Occurred()) interrupted(shared, static_cast<uint32_t>(end - start));
    }
    for (size_t start = kept; start < list.size(); start += INTERRUPT_POLL_STEPS) {
        const size_t end = std::min(list.size(), start + INTERRUPT_POLL_STEPS);
        for (size_t i = start; i < end; ++i)
            if (!list[i].unique()) list[kept++] = std::move(list[i]);
        if (!PyErr_Occurred()) interrupted(shared, static_cast<uint32_t>(end - start));
    }
    list.resize(kept);
}

// Drops from the list the leaves only the list holds, when it has grown enough for that to pay.
void note_untexted(WalkShared& shared, const Report& leaf) {
    auto& list = shared.untexted;
    if (list.size() >= shared.untexted_limit) {
        // The leaves made before the unions still deciding stay first, fewer by those dropped.
        if (shared.union_text_floor != SIZE_MAX) {
            const size_t floor = std::min(list.size(), shared.union_text_floor);
            shared.union_text_floor = static_cast<size_t>(
                std::count_if(list.begin(), list.begin() + static_cast<ptrdiff_t>(floor),
                              [](const Report& r) { return !r.unique(); }));
        }
        if (list.size() <= INTERRUPT_POLL_STEPS)
            std::erase_if(list, [](const Report& r) { return r.unique(); });
        else
            drop_unheld_long(list, shared);
        shared.untexted_plain = 0;
        shared.untexted_limit = std::max<size_t>(256, list.size() * 2);
    }
    make_room(list, shared);
    list.push_back(leaf);
}

}  // namespace

bool ghosted(WalkContext& ctx, uint32_t depth, bool severe, bool shallow) {
    WalkShared& shared = ctx.shared;
    if (shared.ghosting && shared.has_real) {
        ctx.found.push_back(report_ghost(depth, severe, shallow));
        return true;
    }
    shared.has_real = true;
    return false;
}

void push_violation(WalkContext& ctx, ViolationCode code, std::string expected, PyObject* value) {
    if (!ctx.collecting()) return;
    if (ghosted(ctx, 0, is_severe(code), true)) return;
    make_room(ctx.found, ctx.shared);
    if (!value) {
        // A value that could not be made: its text is known now.
        ctx.found.push_back(report_leaf(code, std::move(expected), value_text(value, ctx.shared)));
        return;
    }
    Report leaf = report_leaf_of(code, std::move(expected), value);
    if (!of_builtin_type(value)) ctx.shared.untexted_user = true;
    note_untexted(ctx.shared, leaf);
    ctx.found.push_back(std::move(leaf));
}

// The leaf gives up its value before the text is written: writing it may run the user's code,
// which first writes the texts still pending (`user_code_may_run`). Were this leaf still among
// them, its `repr` would run twice, and that inner pass would let go of the value this call is
// still writing.
const std::string& leaf_text(const ReportLeaf& leaf, WalkShared& shared) {
    if (!leaf.written()) {
        const py::Ref object = py::Ref::steal(std::exchange(leaf.object, nullptr));
        leaf.value = value_text(object.get(), shared);
    }
    return leaf.value;
}

const std::string& constant_text(PyObject* constant, WalkShared& shared) {
    if (!shared.constant_texts)
        shared.constant_texts = std::make_unique<PointerMap<std::string>>();
    const auto key = reinterpret_cast<uintptr_t>(constant);
    if (const std::string* known = shared.constant_texts->find(key)) return *known;
    std::string text =
        interrupted_now(shared) ? std::string("<unrepresentable>") : counted_text(constant, shared);
    return *shared.constant_texts->insert(key, std::move(text)).first;
}

void violation_at_child(WalkContext& ctx, PathSegment segment, ViolationCode code,
                        std::string expected, std::string value) {
    if (ghosted(ctx, 1, is_severe(code), false)) return;
    ctx.found.push_back(
        report_step(std::move(segment), report_leaf(code, std::move(expected), std::move(value))));
}

namespace {

template <class V>
[[gnu::cold, gnu::noinline]] void push_depth_violation(WalkContext& ctx, V value) {
    if (ctx.collecting())
        push_violation(ctx, ViolationCode::RecursionLimit,
                       "at most " + std::to_string(MAX_WALK_DEPTH) + " levels of nesting", value);
}

// Answers false, so that the dispatch ends in a tail call on this path too.
template <class V>
[[gnu::cold, gnu::noinline]] bool refuse_unresolved(WalkContext& ctx, V value) {
    if (ctx.collecting())
        push_violation(ctx, ViolationCode::UnresolvedRecursion, "a resolved recursive value",
                       value);
    return false;
}

// The scalar test where the dispatch's own could not admit the value: a float subclass, which
// takes a call to tell, or a refusal.
template <class V>
[[gnu::noinline]] bool settle_scalar(WalkContext& ctx, const SchemaNode& node, V value) {
    if (scalar_ok(node.kind, value)) return true;
    push_kind_mismatch(ctx, node, value);
    return false;
}

// `scalar_ok` without the one test that calls a function (whether a type derives from `float`).
template <class V>
inline bool scalar_ok_at_once(NodeKind kind, V value) {
    if constexpr (V::is_python) {
        switch (kind) {
            case NodeKind::None:
                return value.is_none();
            case NodeKind::Bool:
                return value.is_bool();
            case NodeKind::Int:
                return value.is_int();
            case NodeKind::Float:
                return PyFloat_CheckExact(value.object());
            case NodeKind::Str:
                return value.is_str();
            case NodeKind::Bytes:
                return value.is_bytes();
            default:
                return false;
        }
    }
    return scalar_ok(kind, value);
}

[[noreturn, gnu::cold]] void unknown_kind(NodeKind kind) {
    internal_fault("the membership walk met a node of unknown kind " +
                   std::to_string(static_cast<int>(kind)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The dispatch

namespace {

template <class V>
inline bool dispatch(const SchemaNode& node, V value, WalkContext& ctx) {
    NodeKind kind = node.kind;
    switch (kind) {
        case NodeKind::Anything:
            return true;
        case NodeKind::Nothing:
        case NodeKind::None:
        case NodeKind::Bool:
        case NodeKind::Int:
        case NodeKind::Float:
        case NodeKind::Str:
        case NodeKind::Bytes:
            if (scalar_ok_at_once(kind, value)) return true;
            return settle_scalar(ctx, node, value);
        case NodeKind::Literal:
            return check_literal(node, value, ctx);
        case NodeKind::Sequence:
            return check_sequence(node, value, ctx);
        case NodeKind::Set:
            return check_set(node, value, ctx);
        case NodeKind::Record:
            return check_record(node, value, ctx);
        case NodeKind::Union:
            return check_union(node, value, ctx);
        case NodeKind::Intersection:
            return check_intersection(node, value, ctx);
        case NodeKind::Complement:
            return check_complement(node, value, ctx);
        case NodeKind::Instance:
            return check_instance(node, value, ctx);
        case NodeKind::Object:
            return check_object(node, value, ctx);
        case NodeKind::Refinement:
            return check_refinement(node, value, ctx);
        case NodeKind::BackEdge:
            return check_back_edge(node, value, ctx);
        case NodeKind::Placeholder:
            return refuse_unresolved(ctx, value);
        default:
            unknown_kind(kind);
    }
}

// The dispatch in a function of its own, for `check_node`: each case ends in a tail call or an
// answer, so it keeps no frame, and the frame of `check_node` around it keeps nothing but the
// walk's shared state across the call.
template <class V>
[[gnu::noinline]] bool dispatch_out_of_line(const SchemaNode& node, V value, WalkContext& ctx) {
    return dispatch(node, value, ctx);
}

// Leaves the interpreter level taken below, also when a check unwinds with a C++ exception.
struct InterpreterLevel {
    bool entered;
    ~InterpreterLevel() {
        if (entered) Py_LeaveRecursiveCall();
    }
};

// The thread's stack floor, the nesting limit, and one interpreter recursion level per 32 walk
// levels: that bounds the C stack of walks nested in Python code (a predicate that validates,
// and so on) by the interpreter's own limit. Every level of the last 32 before the nesting limit
// comes here too, to keep the walk's peak exact there (memo.h).
[[gnu::cold, gnu::noinline]] void refuse_for_stack(WalkShared& shared) {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while checking a value (the thread's "
                    "stack is nearly used up)");
    stash_fatal_error(shared);
}

// Counts the step `check_node` left to it (the pending signals are looked at when due), then
// passes the checks of a boundary level.
template <class V>
[[gnu::noinline]] bool check_node_at_boundary(const SchemaNode& node, V value, WalkContext& ctx) {
    WalkShared& shared = ctx.shared;
    if (interrupted(shared)) return false;
    if (shared.stack_floor.reached()) {
        refuse_for_stack(shared);
        return false;
    }
    if (shared.depth >= MAX_WALK_DEPTH) {
        ++shared.depth_hits;
        if (limit_admits(shared.reading, Reading::NESTING)) return true;
        push_depth_violation(ctx, value);
        return false;
    }
    const bool boundary = (shared.depth & 31) == 0;
    if (boundary && Py_EnterRecursiveCall(" while checking a value")) {
        stash_fatal_error(shared);
        return false;
    }
    InterpreterLevel level{boundary};
    ++shared.depth;
    shared.depth_peak = std::max(shared.depth_peak, peak_reach(shared.depth));
    bool ok = dispatch(node, value, ctx);
    --shared.depth;
    return ok;
}

}  // namespace

// The frame of this function sits between every two nesting levels, so it keeps nothing across
// its one call but the walk's shared state: the dispatch is a function of its own, and the rare
// work, the step at which the pending signals are due among it, is handed whole to
// check_node_at_boundary. Any other call made here would keep the node, the value and the context
// in saved registers, in every frame of a deep walk. A C++ exception abandons the whole walk, so
// the counter is not restored on that path.
template <class V>
bool check_node(const SchemaNode& node, V value, WalkContext& ctx) {
    WalkShared& shared = ctx.shared;
    if (shared.stop) return false;
    if ((shared.depth & 31) == 0 || shared.depth >= EXACT_PEAK_DEPTH ||
        shared.stack_floor.reached() || !shared.poll.step_quietly())
        return check_node_at_boundary(node, value, ctx);
    ++shared.depth;
    bool ok = dispatch_out_of_line(node, value, ctx);
    --shared.depth;
    return ok;
}

// The first level of a fresh walk is always a boundary level: the interpreter's recursion
// check, then the dispatch. Entering here skips what a fresh walk cannot need (the stop flag
// and the nesting limit are still clear).
template <class V>
bool check_root(const SchemaNode& node, V value, WalkContext& ctx) {
    WalkShared& shared = ctx.shared;
    if (shared.depth != 0 || shared.stop) [[unlikely]]
        return check_node(node, value, ctx);
    if (Py_EnterRecursiveCall(" while checking a value")) {
        stash_fatal_error(shared);
        return false;
    }
    InterpreterLevel level{true};
    shared.depth = 1;
    bool ok = dispatch(node, value, ctx);
    shared.depth = 0;
    return ok;
}

template bool check_node<PyValue>(const SchemaNode&, PyValue, WalkContext&);
template bool check_node<JsonValue>(const SchemaNode&, JsonValue, WalkContext&);
template bool check_root<PyValue>(const SchemaNode&, PyValue, WalkContext&);
template bool check_root<JsonValue>(const SchemaNode&, JsonValue, WalkContext&);

// ---------------------------------------------------------------------------------------------
// Builtin dunder tables

namespace {

using DunderTable = std::array<py::Ref, 7>;

bool lookup_builtin_dunders(const char* name, DunderTable& out) {
    PyTypeObject* types[7] = {&PyList_Type, &PyTuple_Type,     &PyUnicode_Type, &PyBytes_Type,
                              &PySet_Type,  &PyFrozenSet_Type, &PyDict_Type};
    for (size_t i = 0; i < 7; ++i) {
        PyObject* m = PyObject_GetAttrString(reinterpret_cast<PyObject*>(types[i]), name);
        if (!m) return false;
        out[i] = py::Ref::steal(m);
    }
    return true;
}

py::OnceValue<DunderTable>& len_table = *new py::OnceValue<DunderTable>();
py::OnceValue<DunderTable>& iter_table = *new py::OnceValue<DunderTable>();

// Interned once per process; a failure leaves null, which the lookups treat as "not the same".
PyObject* len_name() {
    static PyObject* const name = PyUnicode_InternFromString("__len__");
    return name;
}
PyObject* iter_name() {
    static PyObject* const name = PyUnicode_InternFromString("__iter__");
    return name;
}

// The builtin `__len__` or `__iter__` of a container (borrowed), or nullptr with an error set
// when the process-wide table cannot be built.
PyObject* builtin_dunder(BuiltinContainer container, bool iter) {
    auto& cell = iter ? iter_table : len_table;
    DunderTable* table = cell.get([&](DunderTable& out) {
        return lookup_builtin_dunders(iter ? "__iter__" : "__len__", out);
    });
    return table ? (*table)[static_cast<size_t>(container)].get() : nullptr;
}

// Whether `type.<name>` is `method`; a failing lookup answers false (the error dropped).
bool is_same_dunder(PyTypeObject* type, PyObject* name, PyObject* method) {
    const py::Ref found =
        py::Ref::steal(name ? PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name) : nullptr);
    if (!found) PyErr_Clear();
    return found && found.get() == method;
}

}  // namespace

bool keeps_builtin_dunder(PyObject* value, BuiltinContainer container) {
    PyObject* method = builtin_dunder(container, false);
    if (!method) PyErr_Clear();
    return method && is_same_dunder(Py_TYPE(value), len_name(), method);
}

Py_ssize_t builtin_length(PyObject* value, BuiltinContainer container) {
    PyObject* method = builtin_dunder(container, false);
    if (!method) return -1;
    PyObject* result = PyObject_CallOneArg(method, value);
    if (!result) return -1;
    Py_ssize_t n = PyNumber_AsSsize_t(result, PyExc_OverflowError);
    Py_DECREF(result);
    if (n < 0 && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
        return -1;
    }
    return n;
}

PyObject* builtin_iter(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    BuiltinContainer container;
    if (type == &PySet_Type || type == &PyFrozenSet_Type) return PyObject_GetIter(value);
    if (PyType_IsSubtype(type, &PySet_Type))
        container = BuiltinContainer::Set;
    else if (PyType_IsSubtype(type, &PyFrozenSet_Type))
        container = BuiltinContainer::FrozenSet;
    else
        return PyObject_GetIter(value);
    PyObject* method = builtin_dunder(container, true);
    if (!method) return nullptr;
    if (is_same_dunder(type, iter_name(), method)) return PyObject_GetIter(value);
    PyObject* it = PyObject_CallOneArg(method, value);
    if (!it) return nullptr;
    PyObject* result = PyObject_GetIter(it);
    Py_DECREF(it);
    return result;
}

}  // namespace kestrune
