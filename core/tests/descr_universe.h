// A reference evaluator of descriptor tables over small universes of concrete values, for
// brute-force checks of the descriptor algebra.
//
// `UValue` models the Python values the tables describe: None, bool, int, float, str, bytes,
// lists and tuples, sets and frozensets built with Python's set semantics (hashable elements
// only; equal elements collapse, the first one inserted staying), and instances of test classes
// carrying the ids of their class and its ancestors and a few attributes, and dicts whose keys
// are told apart as Python does (no dict holds both 1 and True, or 1 and 1.0). Builtin values
// have no classes and no attributes here. The evaluator answers membership straight from the
// meaning of each descriptor (slot, line, atom, refinement, set line, sequence automaton, record
// line), with none of the algebra's code: an operation is right on a universe when its result
// admits exactly the values the set operation on its inputs admits.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/descr/budget.h"
#include "core/descr/floats.h"
#include "core/descr/integers.h"
#include "core/descr/seq_ops.h"
#include "core/descr/table.h"

namespace kestrune::descr::universe {

struct UValue {
    uint8_t kind = KIND_NONE;
    bool boolean = false;
    int64_t integer = 0;
    double real = 0;
    std::string text;               // str (its UTF-8) or bytes
    std::vector<UValue> items;      // list and tuple items in order; set elements as inserted
    uint32_t identity = 0;          // objects: equal only to themselves
    std::vector<uint32_t> classes;  // objects: ids of the class and of its ancestors
    std::vector<std::pair<std::string, UValue>> attributes;  // objects: attribute values
    std::vector<std::pair<UValue, UValue>> entries;          // dicts: (key, value) as inserted

    std::string repr() const;
};

inline UValue none() { return UValue{}; }
inline UValue of_bool(bool b) {
    UValue v;
    v.kind = KIND_BOOL;
    v.boolean = b;
    return v;
}
inline UValue of_int(int64_t i) {
    UValue v;
    v.kind = KIND_INT;
    v.integer = i;
    return v;
}
inline UValue of_float(double d) {
    UValue v;
    v.kind = KIND_FLOAT;
    v.real = d;
    return v;
}
inline UValue of_str(std::string utf8) {
    UValue v;
    v.kind = KIND_STR;
    v.text = std::move(utf8);
    return v;
}
inline UValue of_bytes(std::string bytes) {
    UValue v;
    v.kind = KIND_BYTES;
    v.text = std::move(bytes);
    return v;
}
inline UValue sequence_of(uint8_t kind, std::vector<UValue> items) {
    UValue v;
    v.kind = kind;
    v.items = std::move(items);
    return v;
}
inline UValue list_of(std::vector<UValue> items) {
    return sequence_of(KIND_LIST, std::move(items));
}
inline UValue tuple_of(std::vector<UValue> items) {
    return sequence_of(KIND_TUPLE, std::move(items));
}
inline UValue object_of(uint32_t identity, std::vector<uint32_t> classes,
                        std::vector<std::pair<std::string, UValue>> attributes = {}) {
    UValue v;
    v.kind = KIND_OTHER;
    v.identity = identity;
    v.classes = std::move(classes);
    v.attributes = std::move(attributes);
    return v;
}

bool py_equal(const UValue& a, const UValue& b);

// A dict of these entries; two keys Python takes for one (equal values) are refused.
inline UValue dict_of(std::vector<std::pair<UValue, UValue>> entries) {
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (py_equal(entries[i].first, entries[j].first))
                throw std::logic_error("dict_of: one key twice");
    UValue v;
    v.kind = KIND_DICT;
    v.entries = std::move(entries);
    return v;
}

// Python's hash(): lists, sets and dicts are unhashable, a tuple is hashable when its items are.
inline bool hashable(const UValue& v) {
    switch (v.kind) {
        case KIND_LIST:
        case KIND_SET:
        case KIND_DICT:
            return false;
        case KIND_TUPLE:
            for (const UValue& item : v.items)
                if (!hashable(item)) return false;
            return true;
        default:
            return true;
    }
}

inline bool is_number(const UValue& v) {
    return v.kind == KIND_BOOL || v.kind == KIND_INT || v.kind == KIND_FLOAT;
}

inline double number_value(const UValue& v) {
    if (v.kind == KIND_BOOL) return v.boolean ? 1.0 : 0.0;
    if (v.kind == KIND_INT) return static_cast<double>(v.integer);
    return v.real;
}

// Whether every element of a has an equal element in b (elements are hashable and distinct).
inline bool py_subset(const UValue& a, const UValue& b) {
    for (const UValue& x : a.items) {
        bool found = false;
        for (const UValue& y : b.items)
            if (py_equal(x, y)) {
                found = true;
                break;
            }
        if (!found) return false;
    }
    return true;
}

// Python's ==: numbers across bool, int and float by value (NaN equal to nothing), sets and
// frozensets by their elements, sequences of one kind item by item, objects by identity.
inline bool py_equal(const UValue& a, const UValue& b) {
    if (is_number(a) && is_number(b)) {
        if (a.kind == KIND_INT && b.kind == KIND_INT) return a.integer == b.integer;
        return number_value(a) == number_value(b);
    }
    bool a_set = a.kind == KIND_SET || a.kind == KIND_FROZENSET;
    bool b_set = b.kind == KIND_SET || b.kind == KIND_FROZENSET;
    if (a_set && b_set) return a.items.size() == b.items.size() && py_subset(a, b);
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case KIND_NONE:
            return true;
        case KIND_STR:
        case KIND_BYTES:
            return a.text == b.text;
        case KIND_LIST:
        case KIND_TUPLE:
            if (a.items.size() != b.items.size()) return false;
            for (size_t i = 0; i < a.items.size(); ++i)
                if (!py_equal(a.items[i], b.items[i])) return false;
            return true;
        case KIND_OTHER:
            return a.identity == b.identity;
        case KIND_DICT:
            if (a.entries.size() != b.entries.size()) return false;
            for (const auto& [key, value] : a.entries) {
                bool found = false;
                for (const auto& [k, v] : b.entries)
                    if (py_equal(key, k)) {
                        found = py_equal(value, v);
                        break;
                    }
                if (!found) return false;
            }
            return true;
        default:
            throw std::logic_error("py_equal: kind not modelled");
    }
}

// set(items) or frozenset(items): unhashable items are refused, equal items collapse and the
// first one inserted stays.
inline UValue set_of(uint8_t kind, const std::vector<UValue>& items) {
    UValue v;
    v.kind = kind;
    for (const UValue& item : items) {
        if (!hashable(item)) throw std::logic_error("set_of: unhashable element");
        bool present = false;
        for (const UValue& e : v.items)
            if (py_equal(e, item)) {
                present = true;
                break;
            }
        if (!present) v.items.push_back(item);
    }
    return v;
}

// Every distinct set value (as Python stores it) whose elements come from `pool`: for each
// class of equal pool values, either no element or one of its members. Sets that are equal but
// hold different members (such as {0} and {False}) are different values here.
inline std::vector<UValue> all_sets_of(uint8_t kind, const std::vector<UValue>& pool) {
    std::vector<std::vector<UValue>> classes;
    for (const UValue& x : pool) {
        if (!hashable(x)) continue;
        bool placed = false;
        for (auto& c : classes)
            if (py_equal(c.front(), x)) {
                c.push_back(x);
                placed = true;
                break;
            }
        if (!placed) classes.push_back({x});
    }
    std::vector<UValue> out;
    std::vector<UValue> chosen;
    auto walk = [&](auto& self, size_t i) -> void {
        if (i == classes.size()) {
            out.push_back(set_of(kind, chosen));
            return;
        }
        self(self, i + 1);
        for (const UValue& x : classes[i]) {
            chosen.push_back(x);
            self(self, i + 1);
            chosen.pop_back();
        }
    };
    walk(walk, 0);
    return out;
}

inline std::string UValue::repr() const {
    auto join = [&](const char* open, const char* close) {
        std::string s = open;
        for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i].repr();
        if (kind == KIND_TUPLE && items.size() == 1) s += ",";
        return s + close;
    };
    switch (kind) {
        case KIND_NONE:
            return "None";
        case KIND_BOOL:
            return boolean ? "True" : "False";
        case KIND_INT:
            return std::to_string(integer);
        case KIND_FLOAT:
            return std::isnan(real) ? "nan" : std::to_string(real);
        case KIND_STR:
            return "'" + text + "'";
        case KIND_BYTES:
            return "b'" + text + "'";
        case KIND_LIST:
            return join("[", "]");
        case KIND_TUPLE:
            return join("(", ")");
        case KIND_SET:
            return items.empty() ? "set()" : join("{", "}");
        case KIND_FROZENSET:
            return join("frozenset({", "})");
        case KIND_DICT: {
            std::string s = "{";
            for (size_t i = 0; i < entries.size(); ++i)
                s += (i ? ", " : "") + entries[i].first.repr() + ": " + entries[i].second.repr();
            return s + "}";
        }
        default: {
            std::string s = "obj" + std::to_string(identity) + "<";
            for (uint32_t c : classes) s += std::to_string(c) + " ";
            s += ">";
            for (const auto& [name, value] : attributes) s += " " + name + "=" + value.repr();
            return s;
        }
    }
}

// --- Membership ---------------------------------------------------------------------------------

bool in_table(const DescrTable& table, const UValue& v);

inline bool in_optional(const OptionalTable& t, const UValue& v) { return !t || in_table(*t, v); }

inline bool has_class(const UValue& v, uint32_t id) {
    for (uint32_t c : v.classes)
        if (c == id) return true;
    return false;
}

inline const UValue* attribute_of(const UValue& v, const std::string& name) {
    for (const auto& [n, value] : v.attributes)
        if (n == name) return &value;
    return nullptr;
}

inline bool satisfies(const Refinement& r, const UValue& v) {
    for (const relate::ClassInfo& c : r.required_classes)
        if (!has_class(v, c.own_id)) return false;
    for (const relate::ClassInfo& c : r.excluded_classes)
        if (has_class(v, c.own_id)) return false;
    for (const auto& [name, literal] : r.attributes) {
        const UValue* value = attribute_of(v, name);
        if (value ? !in_optional(literal.table, *value) : !literal.optional) return false;
    }
    return true;
}

// A refinement part: some Refinement holds, or with `negated` none does.
inline bool satisfies_part(std::span<const Refinement> refinements, bool negated, const UValue& v) {
    bool any = false;
    for (const Refinement& r : refinements)
        if (satisfies(r, v)) {
            any = true;
            break;
        }
    return any != negated;
}

inline bool in_set_line(const SetLine& line, const UValue& set) {
    for (const UValue& e : set.items)
        if (!in_optional(line.positive, e)) return false;
    for (const OptionalTable& n : line.negatives) {
        bool escapes = false;
        for (const UValue& e : set.items)
            if (!in_optional(n, e)) {
                escapes = true;
                break;
            }
        if (!escapes) return false;
    }
    return true;
}

inline bool in_seq(const SeqAutomaton& a, const UValue& seq) {
    uint32_t state = 0;
    for (const UValue& item : seq.items) {
        std::optional<uint32_t> next;
        std::optional<uint32_t> otherwise;
        for (const SeqTransition& t : a.transitions(state)) {
            if (t.is_else()) {
                if (!otherwise) otherwise = t.target;
            } else if (!next && in_table(*t.label, item)) {
                next = t.target;
            }
        }
        if (!next) next = otherwise;
        if (!next) return false;
        state = *next;
    }
    return a.accepts(state);
}

inline bool in_float_atom(const FloatIntervalList& f, double x) {
    if (std::isnan(x)) return f.nan;
    int64_t k = float_key(x);
    for (const FloatInterval& i : f.intervals) {
        int64_t lo = float_key(i.lower);
        int64_t hi = float_key(i.upper);
        bool above = k > lo || (k == lo && i.lower_closed);
        bool below = k < hi || (k == hi && i.upper_closed);
        if (above && below) return true;
    }
    return false;
}

// The literal key a dict key value is, when it is one of the kinds a record line can name.
inline std::optional<RecordKey> record_key_of(const UValue& k) {
    switch (k.kind) {
        case KIND_NONE:
            return RecordKey::none();
        case KIND_BOOL:
            return RecordKey::of_bool(k.boolean);
        case KIND_INT:
            return RecordKey::of_int(k.integer);
        case KIND_STR:
            return RecordKey::of_str(k.text);
        case KIND_BYTES:
            return RecordKey::of_bytes(k.text);
        default:
            return std::nullopt;
    }
}

// The catch-all slot of a dict key value's kind.
inline size_t key_slot(const UValue& k) {
    switch (k.kind) {
        case KIND_NONE:
        case KIND_BOOL:
        case KIND_INT:
        case KIND_FLOAT:
        case KIND_STR:
        case KIND_BYTES:
            return k.kind;
        case KIND_TUPLE:
            return 6;
        case KIND_FROZENSET:
            return 7;
        case KIND_OTHER:
            return 8;
        default:
            throw std::logic_error("key_slot: not a dict key");
    }
}

// A dict's key that is exactly this literal key (a twin is another key), or null.
inline const UValue* dict_value(const UValue& dict, const RecordKey& key) {
    for (const auto& [k, v] : dict.entries)
        if (record_key_of(k) == key) return &v;
    return nullptr;
}

// The meaning of a record line: every named key the dict holds has its value in the key's table
// and the required ones are there; every other key has its value in its kind's catch-all table;
// and every demand finds a key of its kind outside its excluded keys with a value in its table.
inline bool in_record_line(const RecordLine& line, const UValue& dict) {
    for (const auto& [key, value] : line.named) {
        const UValue* v = dict_value(dict, key);
        if (v ? !in_optional(value.table, *v) : !value.optional) return false;
    }
    for (const auto& [k, v] : dict.entries) {
        std::optional<RecordKey> key = record_key_of(k);
        if (key && line.named.contains(*key)) continue;
        if (!in_optional(line.catch_alls[key_slot(k)].table, v)) return false;
    }
    for (const ExistsEntry& e : line.exists) {
        bool met = false;
        for (const auto& [k, v] : dict.entries) {
            if (key_slot(k) != e.slot) continue;
            std::optional<RecordKey> key = record_key_of(k);
            if (key && e.excluded.contains(*key)) continue;
            if (in_optional(e.table, v)) {
                met = true;
                break;
            }
        }
        if (!met) return false;
    }
    return true;
}

inline bool in_record_atom(const RecordAtom& atom, const UValue& dict) {
    bool any = false;
    for (const RecordLine& line : atom.lines)
        if (in_record_line(line, dict)) {
            any = true;
            break;
        }
    return any != atom.negated;
}

inline bool in_atom(const DescrAtom& atom, const UValue& v) {
    switch (atom.kind()) {
        case AtomKind::presence:
            return std::get<PresenceAtom>(atom).present;
        case AtomKind::boolean:
            return (std::get<BoolAtom>(atom).mask & (v.boolean ? BOOL_TRUE : BOOL_FALSE)) != 0;
        case AtomKind::integer:
            return intset_contains(std::get<IntSet>(atom), v.integer);
        case AtomKind::floating:
            return in_float_atom(std::get<FloatIntervalList>(atom), v.real);
        case AtomKind::text:
            return std::get<SharedDfa>(atom)->accepts(v.text);
        case AtomKind::sequence:
            return in_seq(std::get<SeqAutomaton>(atom), v);
        case AtomKind::set: {
            const SetAtom& s = std::get<SetAtom>(atom);
            bool any = false;
            for (const SetLine& line : s.lines)
                if (in_set_line(line, v)) {
                    any = true;
                    break;
                }
            return any != s.negated;
        }
        case AtomKind::record:
            return in_record_atom(std::get<RecordAtom>(atom), v);
    }
    throw std::logic_error("in_atom: unknown atom variant");
}

inline bool in_line(const DescrLine& line, const UValue& v) {
    return in_atom(line.atom, v) && satisfies_part(line.refinements, line.negated, v);
}

inline bool in_slot(const DescrSlot& slot, const UValue& v) {
    bool any = false;
    for (const DescrLine& line : slot.lines)
        if (in_line(line, v)) {
            any = true;
            break;
        }
    return any != slot.negated;
}

inline bool in_table(const DescrTable& table, const UValue& v) {
    return in_slot(table.slot_of_kind(v.kind), v);
}

// The budget spent by `op` on this thread.
inline uint64_t spent_by(const std::function<void()>& op) {
    DescrWindow window(1'000'000);
    op();
    return 1'000'000 - descr_budget_left();
}

// --- Builders of small tables -------------------------------------------------------------------

// A table whose only non-empty slot is the kind's, holding the one line.
inline DescrTable table_of_line(uint8_t kind, DescrLine line) {
    DescrTable t;
    t.slot_of_kind(kind).lines.push_back(std::move(line));
    return t;
}

// The atom of exactly these values of one kind (the values must be of that kind). Tuples:
// only the empty tuple is supported, as a complete automaton (an else edge on every state).
inline DescrAtom atom_of_values(uint8_t kind, const std::vector<UValue>& values) {
    switch (kind) {
        case KIND_NONE:
        case KIND_OTHER:
            return PresenceAtom{!values.empty()};
        case KIND_BOOL: {
            uint8_t mask = 0;
            for (const UValue& v : values) mask |= v.boolean ? BOOL_TRUE : BOOL_FALSE;
            return BoolAtom{mask};
        }
        case KIND_INT: {
            IntervalSet set;
            for (const UValue& v : values)
                set = interval_set_union(set, interval_from_bounds(v.integer, v.integer));
            return IntSet{1, {set}};
        }
        case KIND_FLOAT: {
            FloatIntervalList f;
            for (const UValue& v : values) {
                if (std::isnan(v.real))
                    f.nan = true;
                else
                    f.intervals.push_back(FloatInterval{v.real, true, v.real, true});
            }
            return normalize_float_intervals(std::move(f));
        }
        case KIND_STR:
        case KIND_BYTES: {
            SharedDfa d = complement_dfa(*universal_dfa());
            for (const UValue& v : values) d = *join_dfas(*d, *exact_string_dfa(v.text));
            return d;
        }
        case KIND_TUPLE:
        case KIND_LIST: {
            for (const UValue& v : values)
                if (!v.items.empty())
                    throw std::logic_error("atom_of_values: only empty sequences");
            SeqAutomaton a;
            a.states = {{SeqTransition{nullptr, 1}}, {SeqTransition{nullptr, 1}}};
            a.accept = {static_cast<uint8_t>(values.empty() ? 0 : 1), 0};
            return a;
        }
        default:
            throw std::logic_error("atom_of_values: kind not modelled");
    }
}

// The table of exactly these values: one plain line per kind that has any.
inline DescrTable table_of_values(const std::vector<UValue>& values) {
    DescrTable t;
    for (size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        uint8_t kind = slot_kind(slot);
        std::vector<UValue> of_kind;
        for (const UValue& v : values)
            if (v.kind == kind) of_kind.push_back(v);
        if (!of_kind.empty())
            t.slots[slot].lines.push_back(plain_line(atom_of_values(kind, of_kind)));
    }
    return t;
}

// A class of the test hierarchy: its id, the ids of its ancestors (itself included), its
// builtin base and builtin kind.
inline relate::ClassInfo test_class(uint32_t id, std::vector<uint32_t> ancestors,
                                    relate::BuiltinBase base = relate::BuiltinBase::none,
                                    uint8_t kind = relate::CLASS_KIND_NO_BUILTIN) {
    relate::ClassInfo c;
    c.ids = std::move(ancestors);
    std::ranges::sort(c.ids);
    c.own_id = id;
    c.builtin_base = base;
    c.kind = kind;
    return c;
}

// A Refinement of class literals only, and one of a single attribute literal.
inline Refinement requiring(std::vector<relate::ClassInfo> required,
                            std::vector<relate::ClassInfo> excluded = {}) {
    Refinement r;
    for (relate::ClassInfo& c : required) r.required_classes.insert(std::move(c));
    for (relate::ClassInfo& c : excluded) r.excluded_classes.insert(std::move(c));
    return r;
}

inline Refinement with_attribute(const std::string& name, OptionalTable table, bool optional) {
    Refinement r;
    r.attributes.emplace(name, AttributeLiteral{std::move(table), optional});
    return r;
}

// --- Random tables over a universe that witnesses them ------------------------------------------
//
// `TableGen` builds random tables from a small alphabet of atoms and refinements, and
// `witness_universe` lists values such that every table built from that alphabet by meet, join
// and complement that holds any value holds one of them. That is what lets a brute-force check
// test "inhabited" answers, not only "empty" ones:
//   - element, label and attribute tables ("scalar" tables) name only None, bools and the ints
//     0 and 1 (other kinds only as whole kinds), so the element pool None, False, True, 0, 1, 2,
//     1.5, 'a', b'a' meets every region of them;
//   - int atoms name ints in [-3, 3] and residues modulo 2 or 4, so [-8, 8] holds a value of
//     every region on both sides; float atoms have bounds in {-inf, -1, 0, 1, inf}, and the
//     universe holds those and a value inside each gap;
//   - text atoms name strings of at most two letters, and 'aaa' stands for the longer ones;
//   - sequence atoms constrain at most two items and a tail, so lists and tuples of up to three
//     pool elements cover them; sets and frozensets are every set over the pool;
//   - refinements of the kind slots name classes only (builtin values are instances of none of
//     them, and no class has a builtin base, so a required class there is never claimed
//     inhabited); the other-objects slot holds instances of {}, {A}, {A, B}, {C} with attribute
//     "x" absent or any pool element;
//   - record lines name only the keys 'a' and None, with scalar tables, and every other str key
//     is either free or forbidden (the str catch-all absent or the empty table), the other
//     catch-alls free. Negation turns a forbidding catch-all into a demand for some other str
//     key with any value and back, and nothing else ever demands a key, so the dicts over 'a'
//     and None (each absent or a pool element) with a further key 'b' absent or None witness
//     every record line such tables build.

inline const relate::ClassInfo& gen_class(size_t i) {
    static const std::array<relate::ClassInfo, 3> classes = {
        test_class(1, {1}), test_class(2, {1, 2}), test_class(3, {3})};
    return classes[i];
}

inline std::vector<UValue> element_pool() {
    return {none(),    of_bool(false), of_bool(true), of_int(0),    of_int(1),
            of_int(2), of_float(1.5),  of_str("a"),   of_bytes("a")};
}

inline std::vector<UValue> witness_universe() {
    std::vector<UValue> u;
    u.push_back(none());
    u.push_back(of_bool(false));
    u.push_back(of_bool(true));
    for (int64_t i = -8; i <= 8; ++i) u.push_back(of_int(i));
    const double inf = std::numeric_limits<double>::infinity();
    for (double d : {-inf, -5.0, -1.0, -0.5, 0.0, 0.5, 1.0, 5.0, inf,
                     std::numeric_limits<double>::quiet_NaN()})
        u.push_back(of_float(d));
    for (const char* t : {"", "a", "b", "aa", "ab", "ba", "bb", "aaa"}) {
        u.push_back(of_str(t));
        u.push_back(of_bytes(t));
    }
    const std::vector<UValue> pool = element_pool();
    for (uint8_t kind : {KIND_LIST, KIND_TUPLE}) {
        std::vector<UValue> items;
        auto walk = [&](auto& self, size_t left) -> void {
            u.push_back(sequence_of(kind, items));
            if (left == 0) return;
            for (const UValue& e : pool) {
                items.push_back(e);
                self(self, left - 1);
                items.pop_back();
            }
        };
        walk(walk, 3);
    }
    for (uint8_t kind : {KIND_SET, KIND_FROZENSET})
        for (UValue& s : all_sets_of(kind, pool)) u.push_back(std::move(s));
    std::vector<UValue> values_or_absent = pool;
    values_or_absent.push_back(UValue{});
    const size_t absent = pool.size();
    for (size_t a = 0; a <= absent; ++a)
        for (size_t n = 0; n <= absent; ++n)
            for (bool b : {false, true}) {
                std::vector<std::pair<UValue, UValue>> entries;
                if (a != absent) entries.emplace_back(of_str("a"), pool[a]);
                if (n != absent) entries.emplace_back(none(), pool[n]);
                if (b) entries.emplace_back(of_str("b"), none());
                u.push_back(dict_of(std::move(entries)));
            }
    const std::vector<std::vector<uint32_t>> class_sets = {{}, {1}, {1, 2}, {3}};
    uint32_t identity = 1;
    for (const auto& classes : class_sets) {
        u.push_back(object_of(identity++, classes));
        for (const UValue& e : pool) u.push_back(object_of(identity++, classes, {{"x", e}}));
    }
    return u;
}

struct TableGen {
    std::mt19937_64 rng;
    bool sequences = true;  // false: list and tuple slots stay empty

    explicit TableGen(uint64_t seed) : rng(seed) {}

    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    bool chance(size_t one_in) { return below(one_in) == 0; }

    // A table over None, bool and the ints 0 and 1, sometimes with every str.
    DescrTable scalar_table() {
        DescrTable t;
        for (uint8_t kind : {KIND_NONE, KIND_BOOL, KIND_INT}) {
            DescrSlot& slot = t.slot_of_kind(kind);
            if (chance(2)) continue;
            DescrAtom atom;
            if (kind == KIND_NONE) {
                atom = PresenceAtom{true};
            } else if (kind == KIND_BOOL) {
                atom = BoolAtom{static_cast<uint8_t>(1 + below(3))};
            } else {
                std::vector<UValue> values;
                if (chance(2)) values.push_back(of_int(0));
                if (chance(2)) values.push_back(of_int(1));
                atom = values.empty() ? DescrAtom(intset_full()) : atom_of_values(KIND_INT, values);
            }
            slot.lines.push_back(plain_line(std::move(atom)));
            slot.negated = chance(4);
        }
        if (chance(6)) t.slot_of_kind(KIND_STR).negated = true;
        return t;
    }

    SharedTable shared_scalar() { return share_table(scalar_table()); }
    OptionalTable optional_scalar() {
        switch (below(5)) {
            case 0:
                return nullptr;
            case 1:
                return empty_shared_table();
            default:
                return shared_scalar();
        }
    }

    IntSet int_atom() {
        switch (below(4)) {
            case 0: {
                std::vector<UValue> values;
                for (int64_t i = -3; i <= 3; ++i)
                    if (chance(3)) values.push_back(of_int(i));
                return std::get<IntSet>(atom_of_values(KIND_INT, values));
            }
            case 1: {
                int64_t b = static_cast<int64_t>(below(7)) - 3;
                return chance(2) ? intset_from_bounds(b, std::nullopt)
                                 : intset_from_bounds(std::nullopt, b);
            }
            case 2: {
                int64_t m = chance(2) ? 2 : 4;
                IntSet s;
                s.modulus = m;
                s.residues.assign(static_cast<size_t>(m), IntervalSet{});
                s.residues[below(static_cast<size_t>(m))] = interval_set_full();
                return s;
            }
            default:
                return intset_full();
        }
    }

    FloatIntervalList float_atom() {
        const double inf = std::numeric_limits<double>::infinity();
        const double bounds[] = {-inf, -1.0, 0.0, 1.0, inf};
        FloatIntervalList f;
        for (size_t n = below(3); n > 0; --n) {
            size_t a = below(5), b = below(5);
            if (a > b) std::swap(a, b);
            f.intervals.push_back(FloatInterval{bounds[a], chance(2), bounds[b], chance(2)});
        }
        f.nan = chance(2);
        return normalize_float_intervals(std::move(f));
    }

    DescrAtom text_atom(uint8_t kind) {
        if (chance(6)) return kind == KIND_STR ? utf8_dfa() : universal_dfa();
        std::vector<UValue> values;
        for (const char* t : {"", "a", "b", "ab"})
            if (chance(2)) values.push_back(kind == KIND_STR ? of_str(t) : of_bytes(t));
        return atom_of_values(kind, values);
    }

    DescrAtom seq_atom(uint8_t kind) {
        if (chance(6)) return SeqAutomaton::full();
        std::vector<DescrTable> items;
        for (size_t n = below(3); n > 0; --n) items.push_back(scalar_table());
        std::optional<DescrTable> tail;
        if (chance(2)) tail = scalar_table();
        std::optional<DescrTable> t = sequence_slot(items, tail ? &*tail : nullptr, kind);
        if (!t) throw std::logic_error("seq_atom: sequence_slot gave up");
        const DescrSlot& slot = t->slot_of_kind(kind);
        if (slot.lines.empty()) return SeqAutomaton{};
        return slot.lines.front().atom;
    }

    SetAtom set_atom() {
        SetAtom a;
        for (size_t n = 1 + below(2); n > 0; --n) {
            SetLine line;
            line.positive = optional_scalar();
            for (size_t k = below(3); k > 0; --k)
                line.negatives.push_back(chance(8) ? nullptr : shared_scalar());
            a.lines.push_back(std::move(line));
        }
        a.negated = chance(3);
        return a;
    }

    // Lines over the keys 'a' and None, the str catch-all free or forbidding.
    RecordAtom record_atom() {
        RecordAtom a;
        for (size_t n = 1 + below(2); n > 0; --n) {
            RecordLine line = RecordLine::top();
            for (RecordKey key : {RecordKey::of_str("a"), RecordKey::none()})
                if (chance(2)) line.named.emplace(key, RecordValue{optional_scalar(), chance(2)});
            if (chance(3)) line.catch_alls[KIND_STR].table = empty_shared_table();
            a.lines.push_back(std::move(line));
        }
        a.negated = chance(3);
        return a;
    }

    DescrAtom atom(uint8_t kind) {
        switch (kind) {
            case KIND_NONE:
            case KIND_OTHER:
                return PresenceAtom{!chance(5)};
            case KIND_BOOL:
                return BoolAtom{static_cast<uint8_t>(below(4))};
            case KIND_INT:
                return int_atom();
            case KIND_FLOAT:
                return float_atom();
            case KIND_STR:
            case KIND_BYTES:
                return text_atom(kind);
            case KIND_LIST:
            case KIND_TUPLE:
                return seq_atom(kind);
            case KIND_SET:
            case KIND_FROZENSET:
                return set_atom();
            case KIND_DICT:
                return record_atom();
        }
        throw std::logic_error("TableGen::atom: kind not generated");
    }

    Refinement refinement(bool attributes) {
        Refinement r;
        if (chance(2)) r.required_classes.insert(gen_class(below(3)));
        if (chance(3)) r.excluded_classes.insert(gen_class(below(3)));
        if (attributes && chance(2))
            r.attributes.emplace("x", AttributeLiteral{optional_scalar(), chance(2)});
        return r;
    }

    // A line of the kind: mostly plain; otherwise one or two Refinements, perhaps negated.
    DescrLine line(uint8_t kind) {
        DescrLine l = plain_line(atom(kind));
        const bool other = kind == KIND_OTHER;
        if (chance(other ? 2 : 4)) {
            l.refinements.clear();
            for (size_t n = 1 + below(2); n > 0; --n) l.refinements.push_back(refinement(other));
            l.negated = chance(2);
        }
        return l;
    }

    DescrSlot slot(uint8_t kind) {
        DescrSlot s;
        if (chance(2)) return s;
        if (!sequences && (kind == KIND_LIST || kind == KIND_TUPLE)) return s;
        for (size_t n = 1 + (chance(3) ? 1 : 0); n > 0; --n) s.lines.push_back(line(kind));
        s.negated = chance(4);
        return s;
    }

    DescrTable table() {
        DescrTable t;
        for (size_t i = 0; i < SLOT_COUNT; ++i) t.slots[i] = slot(slot_kind(i));
        return t;
    }
};

}  // namespace kestrune::descr::universe
