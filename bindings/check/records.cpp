// Dicts and records in the membership walk: declared keys, clauses for the rest, key paths.
//
// A record check runs in two stages. A boolean pass decides membership without building
// anything, in every mode; only when it fails in a collecting mode does a reporting pass walk the
// value again and say why. Most values pass, so the common case pays for one boolean pass and
// nothing else.
//
// The boolean pass has a fast form for the usual shapes (no clause, one clause admitting every
// key, or one admitting every `str` key): each declared key is looked up once with the string
// interned for this validator, which the dict finds by pointer equality before it compares
// anything, and the undeclared keys are decided by counting (present declared keys against the
// dict's length), so the dict is iterated only for the `str`-keys test. Counting stands for the
// clause's checks one level down, so it is not done where that level is the nesting limit, which
// refuses every one of them. Every other shape,
// and a lookup that raises, takes the general form: one iteration over the dict's entries,
// each key sorted into declared or undeclared by its text. The fast form records how far it
// got, so the reporting pass starts at the field that failed and does not check the fields
// before it twice.
//
// Mutation. Predicates and `__eq__` methods run by nested checks may change the dict under
// check. Every key and item is held by a strong reference of its own while it is checked, so a
// deleted entry cannot be freed under the walk; the dict's length is compared with its length
// at the start, and an iteration that meets more entries than the dict held (keys replaced at
// equal length) counts as a change too, and so does a new keys table (a resize that moved the
// entries, however the length ended). A change fails the check with
// `mutated_during_validation`. Reads go to the dict's own storage: a subclass's
// `__getitem__`, `__iter__` or `keys` is never called.
//
// JSON objects are checked straight on the parsed tree, which holds each key once, with its last
// value.
#include <algorithm>
#include <bit>
#include <string_view>

#include "bindings/check/checks.h"
#include "bindings/check/precompute.h"
#include "bindings/py/text.h"
#include "bindings/render/quote.h"
#include "bindings/render/value_text.h"

namespace kestrune {

using ir::NodeKind;
using ir::RecordClause;
using ir::RecordField;
using ir::SchemaNode;

namespace {

// The hand-over from the boolean pass to the reporting pass: where the fast pass stopped among
// the fields, or how many entries the general pass of a record without fields let pass (in the
// dict's order, which holds while its length and keys table do).
struct RecordProgress {
    bool recorded = false;
    uint32_t field_index = 0;
    uint32_t present = 0;
    Py_ssize_t length_at_start = 0;
    bool entries_recorded = false;
    Py_ssize_t entries_passed = 0;
    const void* keys_table = nullptr;
    // In a collecting mode, where the record's checks call user code or enter recursion: what the
    // walk remembers of a field or entry that passed is dropped once it passed, when no other
    // check that may retry is open, since the report never looks at it again.
    bool drop_passed = false;

    // The fast pass stopped at the field `field` with `count` fields found present before it, on
    // a dict of `length` entries.
    void stopped_at(uint32_t field, uint32_t count, Py_ssize_t length) {
        recorded = true;
        field_index = field;
        present = count;
        length_at_start = length;
    }
};

// After a field or entry of the boolean pass passed (see RecordProgress::drop_passed).
inline void passed(const RecordProgress* progress, WalkShared& shared) {
    if (progress && progress->drop_passed && shared.retrying == 1 && shared.holds_memories)
        drop_value_memories(shared);
}

// The declared key texts of a record: the lookup table's map when the walk has one, else the
// fields themselves (searched from the end, so the last field of a text wins, as in the map).
class DeclaredKeys {
public:
    DeclaredKeys(const RecordKeys* entry, std::span<const RecordField> fields)
        : entry_(entry), fields_(fields) {}

    // The index of the field declaring `text`, or -1.
    int64_t find(std::string_view text) const {
        if (entry_ && !entry_->index.empty()) {
            const uint32_t* i = entry_->index.find(text);
            return i ? static_cast<int64_t>(*i) : -1;
        }
        for (size_t i = fields_.size(); i-- > 0;)
            if (fields_[i].key_view() == text) return static_cast<int64_t>(i);
        return -1;
    }
    // Whether a key of `chars` characters, so of as many bytes of UTF-8 or more, may be declared.
    bool may_declare(size_t chars) const {
        for (const RecordField& f : fields_)
            if (f.key_view().size() >= chars) return true;
        return false;
    }
    uint32_t required() const {
        if (entry_) return entry_->required;
        uint32_t n = 0;
        for (const auto& f : fields_) n += f.required == 1;
        return n;
    }

private:
    const RecordKeys* entry_;
    std::span<const RecordField> fields_;
};

const RecordKeys* record_entry(const SchemaNode& node, const WalkContext& ctx) {
    if (!ctx.shared.lookups || node.fields().empty()) return nullptr;
    return ctx.shared.lookups->record(SchemaNode::ident(node.a));
}

// Whether some clause admits (key, item), asked in the boolean context `probe`.
template <class V>
inline bool clause_admits_pair(std::span<const RecordClause> clauses, V key, V item,
                               WalkContext& probe) {
    RetryingCheck retrying(probe.shared, clauses.size() > 1);
    for (size_t i = 0; i < clauses.size(); ++i) {
        const RecordClause& c = clauses[i];
        RetryScope retry(probe.shared, i + 1 < clauses.size());
        // The callers hold the entry's value with a reference of their own besides the dict's.
        if (check_node_inline(c.key, key, probe) && check_child(c.value, item, 2, probe))
            return true;
        if (probe.stopped()) return false;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Python dicts

// The UTF-8 text of a key that stands for a plain `str`: an exact `str`, or a `str` subclass
// whose hash and equality agree with the plain string; false for every other key. Failures of
// Python code make the key textless; a fatal one is also kept for the entry to re-raise. A key
// longer than every declared one is left textless too, and so undeclared: the UTF-8 of tens of
// megabytes is made in one call, with no signal handler run.
bool dict_key_text(PyObject* key, std::string_view& text, WalkShared& shared,
                   const DeclaredKeys& declared) {
    if (!PyUnicode_Check(key)) return false;
    if (PyUnicode_GET_LENGTH(key) > py::LONG_ENCODING) [[unlikely]] {
        if (!declared.may_declare(static_cast<size_t>(PyUnicode_GET_LENGTH(key)))) return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (!utf8) {
        PyErr_Clear();  // a lone surrogate: no text
        return false;
    }
    text = std::string_view(utf8, static_cast<size_t>(size));
    if (Py_IS_TYPE(key, &PyUnicode_Type)) return true;
    // The subclass's own hash and `==`, asked once per key and walk.
    return remembered_call(
               shared, CallKind::KeyText, reinterpret_cast<uintptr_t>(key), nullptr, 0, key,
               [&]() -> int {
                   py::Ref plain = py::Ref::steal(PyUnicode_FromStringAndSize(utf8, size));
                   if (!plain) return -1;
                   Py_hash_t own = PyObject_Hash(key);
                   if (own == -1 && PyErr_Occurred()) return -1;
                   if (own != PyObject_Hash(plain.get())) return 0;
                   py::Ref eq = py::Ref::steal(PyObject_RichCompare(key, plain.get(), Py_EQ));
                   return eq ? PyObject_IsTrue(eq.get()) : -1;
               }) == 1;
}

// A key holding a lone surrogate has no UTF-8 text: its segment keeps the surrogate encoded as
// three bytes, which the error's `path` decodes back to the very key (and its message shows as
// replacement characters).
[[gnu::cold, gnu::noinline]] PathSegment path_segment_of_unencodable_key(PyObject* key,
                                                                         WalkShared& shared) {
    PyErr_Clear();
    py::Ref bytes = py::Ref::steal(PyUnicode_AsEncodedString(key, "utf-8", "surrogatepass"));
    if (!bytes) {
        fold_current_error(shared);
        return PathSegment::of_text(counted_text(key, shared));
    }
    return key_segment(std::string_view(PyBytes_AS_STRING(bytes.get()),
                                        static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))),
                       shared);
}

// The path segment naming the entry of `key`: its text for a `str`, the integer (or its
// decimal digits beyond 64 bits, as `int` writes them: a subclass's `str` may name another
// number, or none) for an `int`, the bounded repr of anything else. Keys other than exact str
// and int are named by texts two keys may share, so the report may hold equal violations.
// The segment of a str key of many characters: the interpreter would make its UTF-8 in one call,
// with no signal handler run, so it is made a slice at a time (see `py::utf8_of_str`), looking at
// pending signals between two where a handler may run.
[[gnu::cold, gnu::noinline]] PathSegment path_segment_of_long_key(PyObject* key,
                                                                  WalkShared& shared) {
    if (shared.stop || PyErr_Occurred()) return PathSegment::of_text(counted_text(key, shared));
    const bool stopped = shared.poll.stopped();
    const std::optional<py::Utf8> utf8 = py::utf8_of_str(key, shared.poll);
    if (utf8) return key_segment(utf8->bytes, shared);
    if (stopped || !shared.poll.stopped()) return path_segment_of_unencodable_key(key, shared);
    stash_fatal_error(shared);  // the walk stops and reports nothing
    return PathSegment::of_text(std::string_view());
}

PathSegment path_segment_of_key(PyObject* key, WalkShared& shared) {
    if (!Py_IS_TYPE(key, &PyUnicode_Type) && !Py_IS_TYPE(key, &PyLong_Type))
        shared.overlapping = true;
    if (PyUnicode_Check(key)) {
        if (PyUnicode_GET_LENGTH(key) > py::LONG_ENCODING && !PyUnicode_IS_COMPACT_ASCII(key))
            [[unlikely]]
            return path_segment_of_long_key(key, shared);
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
        if (!utf8) [[unlikely]]
            return path_segment_of_unencodable_key(key, shared);
        return key_segment(std::string_view(utf8, static_cast<size_t>(size)), shared);
    }
    if (PyLong_Check(key)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return PathSegment::of_int(v);
        PyErr_Clear();
        py::Ref digits = py::Ref::steal(PyLong_Type.tp_repr(key));
        if (digits) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(digits.get(), &size);
            if (utf8)
                return PathSegment::of_decimal(std::string_view(utf8, static_cast<size_t>(size)));
        }
        fold_current_error(shared);
    }
    return PathSegment::of_text(counted_text(key, shared));
}

// Small records read a dict's entries in one iteration instead of one lookup per field: an
// iteration step costs less than a lookup, which hashes, probes and compares. This is exact
// only while no lookup could have run Python code, that is while every key of the dict is an
// exact `str` (a key of another type with a colliding hash would have its `__eq__` called by a
// lookup), and only until a field check changes the dict: the dict's version tag tells, and
// from a change on the fast pass looks the remaining fields up as before. The version tag is
// readable up to Python 3.11; later interpreters always look up.
inline constexpr uint32_t MAX_SCANNED_FIELDS = 16;
inline constexpr Py_ssize_t MAX_SCANNED_EXTRA = 8;  // undeclared keys a scan may meet
#if PY_VERSION_HEX < 0x030C0000
inline constexpr bool CAN_SCAN = true;
inline uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#else
inline constexpr bool CAN_SCAN = false;
inline uint64_t dict_version(PyObject*) { return 0; }
#endif

// What must stay for an iteration over a dict by position to be exact: its length and its
// keys table. A check that makes the dict resize (grow, or compact after deletions) and
// restores its length moves the entries, so a position would skip or repeat some.
class DictShape {
public:
    explicit DictShape(PyObject* dict) : length_(PyDict_GET_SIZE(dict)), keys_(keys_of(dict)) {}
    Py_ssize_t length() const { return length_; }
    const void* keys() const { return keys_; }
    bool same(PyObject* dict) const {
        return PyDict_GET_SIZE(dict) == length_ && keys_of(dict) == keys_;
    }

private:
    static const void* keys_of(PyObject* dict) {
        return reinterpret_cast<PyDictObject*>(dict)->ma_keys;
    }
    Py_ssize_t length_;
    const void* keys_;
};

// Fills `items` (one slot per field, null for an absent key) from one iteration over the dict,
// matching keys by identity with the interned keys, else by hash and text. False, with nothing
// read that matters, when some key is not an exact `str`.
bool scan_entries(const RecordKeys& entry, PyObject* dict, PyObject** items) {
    const uint32_t n = static_cast<uint32_t>(entry.keys.size());
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (!Py_IS_TYPE(k, &PyUnicode_Type)) return false;
        int64_t j = entry.field_of(k);
        if (j < 0) {
            // Not the interned object (a key made at run time, say): compare texts.
            const Py_hash_t hash = exact_str_hash(k);  // a dict key: its hash is cached
            for (uint32_t f = 0; f < n; ++f)
                if (entry.hashes[f] == hash && exact_str_equal(entry.keys[f].get(), k)) {
                    j = f;
                    break;
                }
            if (j < 0) continue;  // undeclared
        }
        items[j] = v;
    }
    return true;
}

// The undeclared keys of a dict, admitted by the one clause's shape without a look at them: the
// walk's peak moves as the clause's checks, one level down, would have moved it (memo.h).
Shortcut undeclared_admitted(WalkShared& shared) {
    as_if_checked_below(shared);
    return Shortcut::Admitted;
}

// The fast pass: declared keys by interned lookup (or one scan), undeclared ones by counting.
// Undecided when a lookup raised a non-fatal exception: the general pass decides. Its frame sits
// between every two levels of nested records, so it takes no more arguments than registers pass
// (the fields and the facts are read from the node and the entry here).
Shortcut fast_pass(const SchemaNode& node, const RecordKeys& entry, ClauseShape shape,
                   PyObject* dict, WalkContext& probe, RecordProgress* progress) {
    const std::span<const RecordField> fields = node.fields();
    const RecordFacts& facts = probe.shared.tables->facts_of(entry);
    const Py_ssize_t length = PyDict_GET_SIZE(dict);
    uint32_t present = 0;
    const uint32_t n = static_cast<uint32_t>(fields.size());
    PyObject* items[MAX_SCANNED_FIELDS];
    bool scanned = false;
    if (CAN_SCAN && n <= MAX_SCANNED_FIELDS && entry.distinct && length <= n + MAX_SCANNED_EXTRA) {
        std::fill_n(items, n, nullptr);
        scanned = scan_entries(entry, dict, items);
    }
    const uint64_t version = scanned ? dict_version(dict) : 0;
    // Fields are checked in the entry's order; the report resumes at the first field, in field
    // order, that has not passed.
    const uint32_t* order = facts.order.empty() ? nullptr : facts.order.data();
    const bool reordered = order != nullptr;
    uint64_t passed_present = 0;  // with `reordered`: the fields found present and passed
    auto refuse_at = [&](uint32_t step, uint32_t i) {
        uint32_t resume = i, before = present;
        if (reordered) {
            for (uint32_t later = step + 1; later < n; ++later)
                resume = std::min(resume, order[later]);
            const uint64_t below = resume >= 64 ? ~uint64_t{0} : (uint64_t{1} << resume) - 1;
            before = static_cast<uint32_t>(std::popcount(passed_present & below));
        }
        if (progress) progress->stopped_at(resume, before, length);
        return Shortcut::Refused;
    };
    for (uint32_t step = 0; step < n; ++step) {
        const uint32_t i = reordered ? order[step] : step;
        PyObject* found;
        if (scanned) {
            found = items[i];
        } else {
            found = PyDict_GetItemWithError(dict, entry.keys[i].get());
            if (!found && PyErr_Occurred()) {
                // A key of the dict with the same hash whose `__eq__` raised.
                if (stops_walk(probe.shared)) {
                    stash_fatal_error(probe.shared);
                    return Shortcut::Refused;
                }
                PyErr_Clear();
                return Shortcut::Undecided;
            }
        }
        if (!found) {
            if (fields[i].required != 1) continue;
            return refuse_at(step, i);
        }
        const SchemaNode& schema = fields[i].value;
        bool ok;
        if (scalar_inline(schema, probe.shared)) {
            ok = scalar_ok(schema.kind, PyValue{found});  // type flags only: no reference needed
        } else {
            py::Ref item = py::Ref::borrow(found);
            ok = check_child(schema, PyValue{item.get()}, 2, probe);  // the dict's and this one
        }
        if (!ok) return refuse_at(step, i);
        passed(progress, probe.shared);
        ++present;
        if (reordered) passed_present |= uint64_t{1} << i;
        if (scanned && dict_version(dict) != version) scanned = false;  // changed by the check
    }
    if (progress) progress->stopped_at(n, present, length);
    if (PyDict_GET_SIZE(dict) != length) {
        note_mutation(probe.shared);
        return Shortcut::Refused;
    }
    if (static_cast<Py_ssize_t>(present) == length) return Shortcut::Admitted;
    switch (shape) {
        case ClauseShape::Open:
            return undeclared_admitted(probe.shared);
        case ClauseShape::TextOpen: {
            // The scan met only exact `str` keys, and nothing changed since.
            if (scanned) return undeclared_admitted(probe.shared);
            // Type flags only: no Python code runs, so the dict cannot change under this loop.
            Py_ssize_t pos = 0;
            PyObject *key, *item;
            while (PyDict_Next(dict, &pos, &key, &item))
                if (!PyUnicode_Check(key)) return Shortcut::Refused;
            return undeclared_admitted(probe.shared);
        }
        default:
            return Shortcut::Refused;
    }
}

// The general pass: one iteration over the dict's entries.
bool general_pass(std::span<const RecordField> fields, std::span<const RecordClause> clauses,
                  const DeclaredKeys& declared, PyObject* dict, WalkContext& probe,
                  RecordProgress* progress) {
    const DictShape shape(dict);
    // Without fields the report takes up the entries where this pass stopped.
    const bool hand_over = fields.empty() && progress;
    if (hand_over) {
        progress->entries_recorded = true;
        progress->entries_passed = 0;
        progress->length_at_start = shape.length();
        progress->keys_table = shape.keys();
    }
    const Py_ssize_t length = shape.length();
    uint32_t outstanding = declared.required();
    Py_ssize_t pos = 0, met = 0;
    PyObject *k, *v;
    while (true) {
        if (probe.stopped() || interrupted(probe.shared)) return false;
        if (!shape.same(dict)) return note_mutation(probe.shared);
        if (!PyDict_Next(dict, &pos, &k, &v)) break;
        if (++met > length) return note_mutation(probe.shared);  // keys replaced at equal length
        py::Ref key = py::Ref::borrow(k);
        py::Ref item = py::Ref::borrow(v);
        std::string_view text;
        // Without fields every key is undeclared; only a str subclass's text test runs Python code.
        int64_t index = (fields.empty() && Py_IS_TYPE(k, &PyUnicode_Type)) ? -1
                        : dict_key_text(key.get(), text, probe.shared, declared)
                            ? declared.find(text)
                            : -1;
        if (index >= 0) {
            const RecordField& f = fields[static_cast<size_t>(index)];
            // The dict's reference and this one.
            if (!check_child(f.value, PyValue{item.get()}, 2, probe)) return false;
            if (f.required == 1 && outstanding > 0) --outstanding;
        } else if (!clause_admits_pair(clauses, PyValue{key.get()}, PyValue{item.get()}, probe)) {
            return false;
        }
        if (hand_over) {
            progress->entries_passed = met;
            passed(progress, probe.shared);
        }
    }
    if (!shape.same(dict)) return note_mutation(probe.shared);
    return outstanding == 0;
}

[[gnu::cold, gnu::noinline]] void push_missing_key(WalkContext& ctx, const RecordField& field) {
    std::string expected = "required key ";
    append_quoted(expected, field.key_view());
    violation_at_child(ctx, PathSegment::of_text(field.key), ViolationCode::MissingKey,
                       std::move(expected), "missing");
}

// Whether the record's clauses may call user code or enter recursion, where a report after the
// boolean probes of its clauses needs what those probes decided.
bool clauses_sensitive(const SchemaNode& node, const WalkContext& ctx) {
    const Precompute* tables = ctx.shared.tables;
    return !tables || tables->list_sensitive(SchemaNode::ident(node.b));
}

// An undeclared entry in a collecting mode: admitted by some clause, else reported against the
// first clause (its key and then, unless fail-fast already has a violation, its value), under
// the segment `segment()` names. Returns whether a clause admits the entry. With one clause its
// two checks decide and report at once; with several the clauses are asked in boolean mode first,
// and a retry of the first one reports, so what the probes decided is remembered meanwhile where
// the clauses call user code or enter recursion.
template <class V, class Segment>
bool collect_clause_entry(std::span<const RecordClause> clauses, bool sensitive, V key, V item,
                          WalkContext& ctx, Segment&& segment) {
    const bool fail_fast = ctx.mode == CheckMode::FailFast;
    ReportRetry retrying(ctx.shared, clauses.size() > 1 && sensitive);
    if (clauses.size() > 1) {
        RetryScope retry(ctx.shared, sensitive);
        BooleanProbe probe(ctx);
        if (clause_admits_pair(clauses, key, item, probe.ctx)) return true;
        if (ctx.stopped()) return false;
    }
    const size_t before = ctx.found.size();
    const bool key_ok = check_node(clauses[0].key, key, ctx);
    bool item_ok = false;
    // The callers hold the entry's value with a reference of their own besides the dict's.
    if (!(fail_fast && ctx.found.size() > before))
        item_ok = check_child(clauses[0].value, item, 2, ctx);
    if (key_ok && item_ok) return true;
    if (ctx.found.size() > before + 1) ctx.shared.overlapping = true;
    if (ctx.found.size() > before) nest_since(ctx.found, before, segment());
    return false;
}

// The reporting pass: appends the violations of a dict the boolean pass refused, resuming where
// that pass stopped (`progress`: the fields before passed already).
[[gnu::cold, gnu::noinline]] void explain_record(std::span<const RecordField> fields,
                                                 std::span<const RecordClause> clauses,
                                                 bool sensitive_clauses, const RecordKeys* entry,
                                                 PyObject* value, WalkContext& ctx,
                                                 const RecordProgress& progress) {
    if (!PyDict_Check(value)) {
        push_violation(ctx, ViolationCode::DictType, "dict", value);
        return;
    }
    const size_t at_start = ctx.found.size();
    const bool fail_fast = ctx.mode == CheckMode::FailFast;
    auto reported = [&] { return fail_fast && ctx.found.size() > at_start; };

    const Py_ssize_t length = PyDict_GET_SIZE(value);
    uint32_t index = 0, present = 0;
    if (progress.recorded && progress.length_at_start == length) {
        index = progress.field_index;
        present = progress.present;
    }
    const bool interned = entry && entry->keys.size() == fields.size();
    for (; index < fields.size(); ++index) {
        if (ctx.stopped()) return;
        const RecordField& field = fields[index];
        py::Ref key = interned ? entry->keys[index]
                               : py::Ref::steal(PyUnicode_FromStringAndSize(field.key.data(),
                                                                            field.key.size()));
        if (!key) {
            fold_current_error(ctx.shared);
            if (ctx.stopped()) return;
            continue;
        }
        PyObject* found = PyDict_GetItemWithError(value, key.get());
        if (!found && PyErr_Occurred()) {
            fold_current_error(ctx.shared);
            if (ctx.stopped()) return;
        }
        if (found) {
            py::Ref item = py::Ref::borrow(found);
            check_under(
                ctx, [&] { return PathSegment::of_text(field.key); },
                [&] { return check_child(field.value, PyValue{item.get()}, 2, ctx); });
            ++present;
        } else if (field.required == 1) {
            push_missing_key(ctx, field);
        }
        if (reported()) return;
    }
    if (static_cast<Py_ssize_t>(present) == length && PyDict_GET_SIZE(value) == length) return;

    DeclaredKeys declared(entry, fields);
    const DictShape shape(value);
    // The entries the boolean pass let pass, while the dict is the one it went through.
    const Py_ssize_t skipped = progress.entries_recorded &&
                                       progress.length_at_start == shape.length() &&
                                       progress.keys_table == shape.keys()
                                   ? progress.entries_passed
                                   : 0;
    Py_ssize_t pos = 0, met = 0;
    PyObject *k, *v;
    while (true) {
        if (ctx.stopped()) return;
        if (!shape.same(value)) break;
        if (!PyDict_Next(value, &pos, &k, &v)) break;
        if (++met > length) break;
        if (met <= skipped) continue;
        py::Ref key = py::Ref::borrow(k);
        py::Ref item = py::Ref::borrow(v);
        std::string_view text;
        if (dict_key_text(key.get(), text, ctx.shared, declared) && declared.find(text) >= 0)
            continue;
        if (ctx.stopped()) return;
        if (!clauses.empty()) {
            const bool admitted = collect_clause_entry(
                clauses, sensitive_clauses, PyValue{key.get()}, PyValue{item.get()}, ctx,
                [&] { return path_segment_of_key(key.get(), ctx.shared); });
            if (admitted) continue;
            if (ctx.stopped()) return;
        } else {
            std::string text_of_key = value_text(key.get(), ctx.shared);
            violation_at_child(ctx, path_segment_of_key(key.get(), ctx.shared),
                               ViolationCode::ExtraForbidden, "no unexpected key",
                               std::move(text_of_key));
        }
        if (reported()) return;
    }
    if (!shape.same(value) || met > length) push_mutated_violation(ctx, PyValue{value});
}

// The boolean pass over a dict, in a boolean context; it records its progress for a report that
// follows (none: a boolean walk, whose frames then carry no record of it).
inline bool dict_is_member(const SchemaNode& node, const RecordKeys* entry, PyObject* dict,
                           WalkContext& probe, RecordProgress* progress) {
    std::span<const RecordField> fields = node.fields();
    std::span<const RecordClause> clauses = node.clauses();
    ClauseShape shape = clause_shape(clauses);
    Shortcut fast = Shortcut::Undecided;
    // An open clause admits the undeclared keys by counting, unless its checks would stand at the
    // nesting limit, which refuses each of them (a refusal a complement's reading may turn).
    const bool counted = shape == ClauseShape::Closed || probe.shared.depth < MAX_WALK_DEPTH;
    if (entry && shape != ClauseShape::General && counted && entry->keys.size() == fields.size())
        fast = fast_pass(node, *entry, shape, dict, probe, progress);
    if (fast == Shortcut::Undecided)
        return general_pass(fields, clauses, DeclaredKeys(entry, fields), dict, probe, progress);
    return fast == Shortcut::Admitted;
}

// Modes 0 and 1: the boolean pass in a probe of its own, then the report of a refused value.
// The report checks again the field the boolean pass stopped at, and the clauses' entries: where
// they call user code or enter recursion, what the boolean pass decided is remembered for it.
// Out of line, so that the boolean walk's frames do not carry the probe.
[[gnu::noinline]] bool check_and_explain_record(const SchemaNode& node, const RecordKeys* entry,
                                                PyObject* value, WalkContext& ctx) {
    RecordProgress progress;
    const bool sensitive_clauses = clauses_sensitive(node, ctx);
    const RecordFacts* facts = entry ? &ctx.shared.tables->facts_of(*entry) : nullptr;
    const bool sensitive =
        sensitive_clauses || (facts ? facts->fields_sensitive : !node.fields().empty());
    ReportRetry retrying(ctx.shared, sensitive);
    progress.drop_passed = sensitive;
    bool member = false;
    if (PyDict_Check(value)) {
        texts_before_container(ctx.shared);  // not for a value refused by its type alone
        RetryScope retry(ctx.shared, sensitive);
        BooleanProbe probe(ctx);
        member = dict_is_member(node, entry, value, probe.ctx, &progress);
    }
    if (member || ctx.stopped()) return member;
    const size_t before = ctx.found.size();
    explain_record(node.fields(), node.clauses(), sensitive_clauses, entry, value, ctx, progress);
    if (ctx.found.size() == before) push_mutated_violation(ctx, PyValue{value});
    return false;
}

bool check_python_record(const SchemaNode& node, PyObject* value, WalkContext& ctx) {
    const RecordKeys* entry = record_entry(node, ctx);
    if (!ctx.boolean()) return check_and_explain_record(node, entry, value, ctx);
    // Boolean mode touches neither path nor violations, so the walk's own context serves.
    if (!PyDict_Check(value)) return false;
    return dict_is_member(node, entry, value, ctx, nullptr);
}

// ---------------------------------------------------------------------------------------------
// JSON objects

bool check_json_record(const SchemaNode& node, JsonValue value, WalkContext& ctx) {
    if (!value.is_object()) return false;
    std::span<const RecordField> fields = node.fields();
    std::span<const RecordClause> clauses = node.clauses();
    const RecordKeys* entry = record_entry(node, ctx);
    DeclaredKeys declared(entry, fields);
    BooleanProbe probe(ctx);
    // The value schema of every undeclared key when one clause admits every text key.
    const SchemaNode* text_clause = nullptr;
    if (clauses.size() == 1 &&
        (clauses[0].key.kind == NodeKind::Anything || clauses[0].key.kind == NodeKind::Str))
        text_clause = &clauses[0].value;
    uint32_t required_found = 0;
    const size_t n = value.object_size();
    // First the cheap fields (see RecordFacts::order), in document order, up to the first member
    // whose check may run user code; the fields they declare, and where they stand, are kept
    // for the first members so that the second sweep need not look their keys up again.
    constexpr size_t REMEMBERED = 16;
    int64_t found[REMEMBERED];
    size_t hoisted = 0;  // members before this one whose cheap fields passed already
    size_t looked_up = 0;
    const RecordFacts* facts = entry ? &ctx.shared.tables->facts_of(*entry) : nullptr;
    if (facts && facts->hoists_cheap) {
        for (; hoisted < n; ++hoisted) {
            const int64_t index = declared.find(value.member_key(hoisted));
            if (hoisted < REMEMBERED) found[hoisted] = index;
            if (index < 0) {
                if (clauses.empty()) return false;  // an undeclared key of a closed record
                break;
            }
            if (!facts->quiet[static_cast<size_t>(index)]) break;
            if (facts->cheap[static_cast<size_t>(index)] &&
                !check_node_inline(fields[static_cast<size_t>(index)].value,
                                   value.member_value(hoisted), probe.ctx))
                return false;
        }
        looked_up = std::min(std::min(hoisted + 1, n), REMEMBERED);
    }
    for (size_t i = 0; i < n; ++i) {
        if (interrupted(ctx.shared)) return false;
        const int64_t index = i < looked_up ? found[i] : declared.find(value.member_key(i));
        if (index >= 0 && i < hoisted && facts->cheap[static_cast<size_t>(index)]) {
            required_found += fields[static_cast<size_t>(index)].required == 1;
            continue;
        }
        if (index >= 0) {
            const RecordField& f = fields[static_cast<size_t>(index)];
            if (!check_node_inline(f.value, value.member_value(i), probe.ctx)) return false;
            required_found += f.required == 1;
        } else if (text_clause) {
            if (!check_node_inline(*text_clause, value.member_value(i), probe.ctx)) return false;
        } else if (!clause_admits_pair(clauses, value.member_key_value(i), value.member_value(i),
                                       probe.ctx)) {
            return false;
        }
    }
    return required_found == declared.required();
}

// The collecting pass over a JSON object, read on the tree: what `collect_record` finds in the
// dict the object parses to (the tree holds each key once, in the dict's order, with its last
// value, and keys are plain texts), without making that dict. Fields in field order, then the
// undeclared members in document order.
[[gnu::noinline]] bool collect_json_record(const SchemaNode& node, JsonValue value,
                                           WalkContext& ctx) {
    if (!value.is_object()) {
        push_violation(ctx, ViolationCode::DictType, "dict", value);
        return false;
    }
    std::span<const RecordField> fields = node.fields();
    std::span<const RecordClause> clauses = node.clauses();
    const RecordKeys* entry = record_entry(node, ctx);
    DeclaredKeys declared(entry, fields);
    const bool sensitive_clauses = clauses_sensitive(node, ctx);
    const size_t n = value.object_size();
    // The member of each field, and whether each member is declared.
    std::vector<int64_t> member_of(fields.size(), -1);
    std::vector<uint8_t> is_declared(n, 0);
    const bool distinct = entry && entry->distinct;
    for (size_t i = 0; i < n; ++i) {
        const int64_t index = declared.find(value.member_key(i));
        if (index < 0) continue;
        is_declared[i] = 1;
        if (distinct) {
            member_of[static_cast<size_t>(index)] = static_cast<int64_t>(i);
            continue;
        }
        // Fields that share a text all find the one member of that text, as a lookup would.
        for (size_t f = 0; f < fields.size(); ++f)
            if (fields[f].key_view() == value.member_key(i)) member_of[f] = static_cast<int64_t>(i);
    }
    bool ok = true;
    const size_t at_start = ctx.found.size();
    const bool fail_fast = ctx.mode == CheckMode::FailFast;
    auto reported = [&] { return fail_fast && ctx.found.size() > at_start; };
    size_t present = 0;
    for (size_t f = 0; f < fields.size(); ++f) {
        if (ctx.stopped()) return false;
        const RecordField& field = fields[f];
        if (member_of[f] >= 0) {
            const JsonValue item = value.member_value(static_cast<size_t>(member_of[f]));
            ok = check_under(
                     ctx, [&] { return PathSegment::of_text(field.key); },
                     [&] { return check_node(field.value, item, ctx); }) &&
                 ok;
            ++present;
        } else if (field.required == 1) {
            push_missing_key(ctx, field);
            ok = false;
        }
        if (reported()) return false;
    }
    if (present == n) return ok;
    for (size_t i = 0; i < n; ++i) {
        if (ctx.stopped() || interrupted(ctx.shared)) return false;
        if (is_declared[i]) continue;
        const std::string_view text = value.member_key(i);
        if (!clauses.empty()) {
            if (collect_clause_entry(clauses, sensitive_clauses, value.member_key_value(i),
                                     value.member_value(i), ctx,
                                     [&] { return key_segment(text, ctx.shared); }))
                continue;
            if (ctx.stopped()) return false;
        } else {
            violation_at_child(ctx, key_segment(text, ctx.shared), ViolationCode::ExtraForbidden,
                               "no unexpected key",
                               value_text(value.member_key_value(i), ctx.shared));
        }
        ok = false;
        if (reported()) return false;
    }
    return ok;
}

}  // namespace

template <class V>
bool check_record(const SchemaNode& node, V value, WalkContext& ctx) {
    if constexpr (V::is_python) {
        return check_python_record(node, value.object(), ctx);
    } else {
        if (ctx.boolean()) return check_json_record(node, value, ctx);
        return collect_json_record(node, value, ctx);
    }
}

KESTRUNE_INSTANTIATE_CHECK(check_record)

}  // namespace kestrune
