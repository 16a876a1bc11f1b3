// Translation of schema nodes into descriptor tables.
//
// A descriptor table states a schema's set slot by slot (one slot per builtin kind and one for
// every other object), so that inclusion and emptiness can be decided by the descriptor
// algebra: lhs lies within rhs exactly when lhs met with the complement of rhs is empty. That
// only works when each table states its schema's set exactly, so this translation never
// approximates: a part it cannot state exactly (a predicate, a bound on values of several
// kinds, a pattern on values that are not text, a constant the oracle cannot describe, a
// recursion left after unrolling) makes the whole translation give up, and the relation stays
// "undecided".
//
// Exactness rests on a few facts of the membership walk:
//   - A literal admits only its exact type, while the int, float, str and bytes slots also hold
//     instances of subclasses of those builtins. A literal's line therefore excludes the
//     reserved class that stands for "a proper subclass of the builtin" (answers.h); the oracle
//     lists that class among the ancestors of every such subclass.
//   - An `int` schema admits True and False, so it fills the bool slot too; a numeric bound on
//     ints narrows the bools by their integer value.
//   - Floats are stated in the closed form of the float atoms: the two zeros are one value, so
//     a literal 0.0 or -0.0 is the interval [-0.0, +0.0] and an open bound moves one float
//     inward (past both zeros at a zero).
//   - A pattern matches str values only; bytes never match one, so a pattern narrows the str
//     slot and leaves the bytes slot empty.
//
// Work is bounded three ways: each node visited costs one unit of a fuel counter shared by the
// whole translation (`TRANSLATE_FUEL`), nesting is cut at `TRANSLATE_DEPTH`, and every step of
// the algebra spends the thread's descriptor budget, which a query sets to a 4096-step window.
// The frames of a translation are large (each holds tables), so it also gives up at the
// thread's stack floor.
#include "core/relate/translate.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <utility>

#include "core/descr/dfa.h"
#include "core/descr/length_tables.h"
#include "core/descr/refinement_ops.h"
#include "core/descr/seq_ops.h"
#include "core/descr/set_ops.h"
#include "core/descr/table_ops.h"

namespace kestrune::relate {

using descr::DescrAtom;
using descr::DescrTable;
using descr::Refinement;
using descr::TableOp;
using ir::Constraint;
using ir::ConstraintKind;
using ir::NodeKind;
using ir::SchemaNode;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The table whose only non-empty slot is `kind`'s, holding the atom under the refinement part.
DescrTable table_with_line(uint8_t kind, const DescrAtom& atom,
                           std::span<const Refinement> refinements) {
    DescrTable t;
    t.slot_of_kind(kind) = descr::line_from_atom(atom, refinements, false);
    return t;
}

// A literal's table: the atom of its value, of the literal's exact type.
DescrTable exact_value_table(uint8_t kind, const DescrAtom& atom) {
    Refinement exact;
    exact.excluded_classes.insert(proper_subclass_info(static_cast<ShapeClass>(kind)));
    return table_with_line(kind, atom, std::span(&exact, 1));
}

DescrTable int_and_bool_table() {
    DescrTable t = descr::full_slot_table(descr::KIND_INT);
    t.slot_of_kind(descr::KIND_BOOL) =
        std::move(descr::full_slot_table(descr::KIND_BOOL).slot_of_kind(descr::KIND_BOOL));
    return t;
}

// The state one translation threads through its nodes.
class Translator {
public:
    Translator(Oracle& oracle, uint32_t& fuel) : oracle_(oracle), fuel_(fuel) {}

    OptionalTable node(const SchemaNode& n, uint32_t depth);

private:
    OptionalTable fold_members(std::span<const SchemaNode> members, DescrTable identity, TableOp op,
                               uint32_t depth);
    OptionalTable sequence_table(const SchemaNode& n, uint32_t depth);
    OptionalTable set_table(const SchemaNode& n, uint32_t depth);
    OptionalTable instance_table(uint64_t index);
    OptionalTable object_table(std::span<const ir::RecordField> attributes, uint32_t depth);
    OptionalTable translate_record(std::span<const ir::RecordField> fields,
                                   std::span<const ir::RecordClause> clauses, uint32_t depth);
    OptionalTable refinement_table(const SchemaNode& base, std::span<const Constraint> constraints,
                                   uint32_t depth);
    OptionalTable constraint_table(const DescrTable& t, const Constraint& c);
    OptionalTable int_bound_table(const DescrTable& t, const Constraint& c);
    OptionalTable float_bound_table(const Constraint& c);
    OptionalTable multiple_of_table(const DescrTable& t, const Constraint& c);

    Oracle& oracle_;
    uint32_t& fuel_;
    StackFloor floor_;
};

OptionalTable Translator::node(const SchemaNode& n, uint32_t depth) {
    if (fuel_ == 0 || floor_.reached()) return std::nullopt;
    --fuel_;
    if (depth == 0) return std::nullopt;
    uint32_t below = depth - 1;
    switch (n.kind) {
        case NodeKind::Anything:
            return descr::full_table();
        case NodeKind::Nothing:
            return DescrTable{};
        case NodeKind::None:
            return descr::full_slot_table(descr::KIND_NONE);
        case NodeKind::Bool:
            return descr::full_slot_table(descr::KIND_BOOL);
        case NodeKind::Int:
            return int_and_bool_table();
        case NodeKind::Float:
            return descr::full_slot_table(descr::KIND_FLOAT);
        case NodeKind::Str:
            return descr::full_slot_table(descr::KIND_STR);
        case NodeKind::Bytes:
            return descr::full_slot_table(descr::KIND_BYTES);
        case NodeKind::Literal: {
            ConstantInfo info = oracle_.literal_info(n.word);
            if (!info.answered()) return std::nullopt;
            return literal_table(info);
        }
        case NodeKind::Sequence:
            return sequence_table(n, below);
        case NodeKind::Set:
            return set_table(n, below);
        case NodeKind::Record:
            return translate_record(n.fields(), n.clauses(), below);
        case NodeKind::Union:
            return fold_members(n.member_nodes(), DescrTable{}, TableOp::join, below);
        case NodeKind::Intersection:
            return fold_members(n.member_nodes(), descr::full_table(), TableOp::meet, below);
        case NodeKind::Complement: {
            OptionalTable inner = node(n.inner(), below);
            if (!inner) return std::nullopt;
            return descr::complement_table(*inner);
        }
        case NodeKind::Instance:
            return instance_table(n.word);
        case NodeKind::Object:
            return object_table(n.attributes(), below);
        case NodeKind::Refinement:
            return refinement_table(n.base(), n.constraints(), below);
        default:  // back edges and placeholders: a recursion the tables cannot state
            return std::nullopt;
    }
}

// The join or meet of the members' tables. The fold starts from the first member's table: the
// empty table (join) and the full one (meet) are identities, and combining with them would only
// spend budget, or give up where the algebra cannot combine a slot's atoms.
OptionalTable Translator::fold_members(std::span<const SchemaNode> members, DescrTable identity,
                                       TableOp op, uint32_t depth) {
    if (members.empty()) return identity;
    OptionalTable acc = node(members[0], depth);
    for (size_t i = 1; acc && i < members.size(); ++i) {
        OptionalTable t = node(members[i], depth);
        if (!t) return std::nullopt;
        acc = descr::combine_tables(*acc, *t, op);
    }
    return acc;
}

OptionalTable Translator::sequence_table(const SchemaNode& n, uint32_t depth) {
    std::vector<DescrTable> items;
    items.reserve(n.prefix().size());
    for (const SchemaNode& item : n.prefix()) {
        OptionalTable t = node(item, depth);
        if (!t) return std::nullopt;
        items.push_back(std::move(*t));
    }
    OptionalTable tail;
    if (n.tail()) {
        tail = node(*n.tail(), depth);
        if (!tail) return std::nullopt;
    }
    uint8_t kind = n.flag == ir::FLAG_TUPLE ? descr::KIND_TUPLE : descr::KIND_LIST;
    return descr::sequence_slot(items, tail ? &*tail : nullptr, kind);
}

OptionalTable Translator::set_table(const SchemaNode& n, uint32_t depth) {
    OptionalTable element = node(n.element(), depth);
    if (!element) return std::nullopt;
    descr::SetAtom atom;
    atom.lines.push_back(descr::SetLine{descr::share_table(std::move(*element)), {}});
    DescrTable t;
    descr::set_slot_atom(t, n.flag == ir::FLAG_FROZENSET ? descr::KIND_FROZENSET : descr::KIND_SET,
                         std::move(atom));
    return t;
}

OptionalTable Translator::instance_table(uint64_t index) {
    ClassInfo info = oracle_.class_info(index);
    if (!info.is_class()) return std::nullopt;
    bool no_builtin = info.kind == CLASS_KIND_NO_BUILTIN;
    if (!no_builtin && info.kind > descr::KIND_DICT) return std::nullopt;
    // A class that a builtin type derives from (`object`, or the builtin itself) holds every
    // value of that kind, plain ones included, which a class refinement would not say: the
    // algebra takes a value of a builtin kind to lie outside every class it is not known to
    // derive from. `bool` derives from int but its values fill the bool slot.
    auto probe = no_builtin ? ShapeClass::int_type : static_cast<ShapeClass>(info.kind);
    OracleAnswer holds_kind = oracle_.kind_within_class(probe, index);
    if (holds_kind == OracleAnswer::yes) {
        if (no_builtin) return descr::full_table();
        if (info.kind == descr::KIND_INT) return int_and_bool_table();
        return descr::full_slot_table(info.kind);
    }
    if (holds_kind == OracleAnswer::no && info.kind == descr::KIND_INT)
        holds_kind = oracle_.kind_within_class(ShapeClass::bool_type, index);
    if (holds_kind == OracleAnswer::yes) return descr::full_slot_table(descr::KIND_BOOL);
    if (holds_kind == OracleAnswer::declined) return std::nullopt;
    descr::RefinementUnion refinement = descr::class_refinement(info);
    if (no_builtin) return descr::top_table_with_refinements(refinement, false);
    return table_with_line(info.kind, descr::full_atom(info.kind), refinement);
}

OptionalTable Translator::object_table(std::span<const ir::RecordField> attributes,
                                       uint32_t depth) {
    // Every value, narrowed by each attribute in turn; as for intersections, the fold starts
    // from the first narrowing rather than from the full table.
    OptionalTable acc;
    for (const ir::RecordField& a : attributes) {
        OptionalTable value = node(a.value, depth);
        if (!value) return std::nullopt;
        DescrTable attribute = descr::attribute_table(a.key_view(), *value, a.required == 0);
        acc = acc ? descr::combine_tables(*acc, attribute, TableOp::meet) : std::move(attribute);
        if (!acc) return std::nullopt;
    }
    if (!acc) return descr::full_table();
    return acc;
}

// --- Records ------------------------------------------------------------------------------------

// The catch-all slot of a record line that keys of a kind code fall into.
size_t catch_all_slot(uint8_t kind) {
    for (size_t i = 0; i < descr::CATCH_ALL_COUNT; ++i)
        if (descr::CATCH_ALL_KINDS[i] == kind) return i;
    internal_fault("record key kind without a catch-all slot");
}

struct TranslatedClause {
    KeyKinds keys;
    descr::SharedTable value;
};

bool clause_admits(const KeyKinds& keys, const descr::RecordKey& key) {
    for (const descr::RecordKey& l : keys.literals)
        if (l == key) return true;
    for (uint8_t k : keys.kinds)
        if (k == key.kind_code()) return true;
    return false;
}

OptionalTable Translator::translate_record(std::span<const ir::RecordField> fields,
                                           std::span<const ir::RecordClause> clauses,
                                           uint32_t depth) {
    struct Entry {
        descr::RecordKey key;
        descr::SharedTable table;
        bool optional;
    };
    std::vector<Entry> entries;
    entries.reserve(fields.size());
    for (const ir::RecordField& f : fields) {
        OptionalTable value = node(f.value, depth);
        if (!value) return std::nullopt;
        entries.push_back(Entry{descr::RecordKey::of_str(f.key_view()),
                                descr::share_table(std::move(*value)), f.required == 0});
    }
    std::vector<TranslatedClause> translated;
    translated.reserve(clauses.size());
    for (const ir::RecordClause& c : clauses) {
        OptionalTable value = node(c.value, depth);
        if (!value) return std::nullopt;
        std::optional<KeyKinds> keys = record_key_kinds(c.key, oracle_);
        if (!keys) return std::nullopt;
        translated.push_back(
            TranslatedClause{std::move(*keys), descr::share_table(std::move(*value))});
    }

    descr::RecordLine line;
    for (descr::RecordValue& v : line.catch_alls)
        v = descr::RecordValue{descr::empty_shared_table(), true};
    size_t declared = entries.size();
    for (size_t j = 0; j < translated.size(); ++j) {
        for (const descr::RecordKey& key : translated[j].keys.literals) {
            bool is_field = false;
            for (size_t i = 0; i < declared; ++i)
                if (entries[i].key == key) is_field = true;
            if (is_field) continue;  // the field's own entry rules that key
            descr::SharedTable value = translated[j].value;
            for (size_t other = 0; other < translated.size(); ++other) {
                if (other == j || !clause_admits(translated[other].keys, key)) continue;
                std::optional<descr::SharedTable> joined =
                    descr::join_shared_tables(value, translated[other].value);
                if (!joined) return std::nullopt;
                value = std::move(*joined);
            }
            entries.push_back(Entry{key, std::move(value), true});
        }
        for (uint8_t kind : translated[j].keys.kinds) {
            descr::RecordValue& slot = line.catch_alls[catch_all_slot(kind)];
            std::optional<descr::SharedTable> joined =
                descr::join_shared_tables(slot.table, translated[j].value);
            if (!joined) return std::nullopt;
            slot = descr::RecordValue{std::move(*joined), true};
        }
    }
    for (Entry& e : entries) {
        auto [at, fresh] = line.named.try_emplace(e.key, descr::RecordValue{e.table, e.optional});
        if (fresh) continue;
        std::optional<descr::OptionalTable> met =
            descr::meet_optional_tables(at->second.table, e.table);
        if (!met) return std::nullopt;
        at->second = descr::RecordValue{std::move(*met), at->second.optional && e.optional};
    }
    std::vector<descr::RecordLine> lines;
    lines.push_back(std::move(line));
    std::optional<std::vector<descr::RecordLine>> normal =
        descr::simplify_record_lines(std::move(lines));
    if (!normal) return std::nullopt;
    descr::RecordAtom atom;
    atom.lines = std::move(*normal);
    DescrTable t;
    descr::set_slot_atom(t, descr::KIND_DICT, std::move(atom));
    return t;
}

// --- Refinements --------------------------------------------------------------------------------

// True when every value of the table lies in the kinds listed (slot 11 is never listed).
bool table_within_kinds(const DescrTable& t, std::initializer_list<uint8_t> kinds) {
    for (size_t slot = 0; slot < descr::SLOT_COUNT; ++slot) {
        uint8_t kind = descr::slot_kind(slot);
        if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) continue;
        if (descr::slot_inhabited(t.slots[slot], kind) != Inhabitation::empty) return false;
    }
    return true;
}

bool slot_may_hold(const DescrTable& t, uint8_t kind) {
    return descr::slot_inhabited(t.slot_of_kind(kind), kind) != Inhabitation::empty;
}

bool is_lower(ConstraintKind k) { return k == ConstraintKind::Ge || k == ConstraintKind::Gt; }
bool is_exclusive(ConstraintKind k) { return k == ConstraintKind::Gt || k == ConstraintKind::Lt; }

// The sign of n - d, exactly (d finite and not NaN).
int compare_int_double(int64_t n, double d) {
    constexpr double TWO_63 = 9223372036854775808.0;
    if (d >= TWO_63) return -1;
    if (d < -TWO_63) return 1;
    // d lies in [-2^63, 2^63): its integer part fits, and a fraction decides a tie.
    double whole = std::trunc(d);
    auto w = static_cast<int64_t>(whole);
    if (n != w) return n < w ? -1 : 1;
    if (d == whole) return 0;
    return d > whole ? -1 : 1;
}

// The floats a bound admits: a closed interval in the float atoms' form, or none.
std::optional<descr::FloatInterval> float_bound_interval(const ConstantInfo& info,
                                                         ConstraintKind kind) {
    bool lower = is_lower(kind);
    bool closed = !is_exclusive(kind);
    double d;
    if (info.tag == CONSTANT_FLOAT) {
        d = info.float_value;
        if (std::isnan(d)) return std::nullopt;  // NaN satisfies no bound
    } else if (info.tag == CONSTANT_INT) {
        d = static_cast<double>(info.int_value);
        int side = compare_int_double(info.int_value, d);
        if (side != 0) {
            // No float equals the bound: the nearest float inside it is a closed bound.
            closed = true;
            if (lower && side > 0) d = std::nextafter(d, INF);
            if (!lower && side < 0) d = std::nextafter(d, -INF);
        }
    } else {
        return std::nullopt;
    }
    return lower ? descr::closed_float_interval(d, closed, INF, true)
                 : descr::closed_float_interval(-INF, true, d, closed);
}

OptionalTable Translator::float_bound_table(const Constraint& c) {
    ConstantInfo info = oracle_.bound_info(c.word);
    if (info.tag != CONSTANT_FLOAT && info.tag != CONSTANT_INT) return std::nullopt;
    descr::FloatIntervalList list;
    if (std::optional<descr::FloatInterval> i = float_bound_interval(info, c.variant))
        list.intervals.push_back(*i);
    DescrTable out;
    descr::set_slot_atom(out, descr::KIND_FLOAT, std::move(list));
    return out;
}

// The ints (and the bools, by their integer value) of an integer set.
DescrTable int_set_table(descr::IntSet set) {
    uint8_t mask = 0;
    if (descr::intset_contains(set, 0)) mask |= descr::BOOL_FALSE;
    if (descr::intset_contains(set, 1)) mask |= descr::BOOL_TRUE;
    DescrTable out;
    descr::set_slot_atom(out, descr::KIND_INT, std::move(set));
    descr::set_slot_atom(out, descr::KIND_BOOL, descr::BoolAtom{mask});
    return out;
}

OptionalTable Translator::int_bound_table(const DescrTable& t, const Constraint& c) {
    if (!table_within_kinds(t, {descr::KIND_INT, descr::KIND_BOOL})) return std::nullopt;
    ConstantInfo info = oracle_.bound_info(c.word);
    if (info.tag != CONSTANT_INT) return std::nullopt;
    int64_t n = info.int_value;
    if (c.variant == ConstraintKind::Gt) {
        if (n == std::numeric_limits<int64_t>::max()) return std::nullopt;
        ++n;
    } else if (c.variant == ConstraintKind::Lt) {
        if (n == std::numeric_limits<int64_t>::min()) return std::nullopt;
        --n;
    }
    descr::IntSet set = is_lower(c.variant) ? descr::intset_from_bounds(n, std::nullopt)
                                            : descr::intset_from_bounds(std::nullopt, n);
    return int_set_table(std::move(set));
}

OptionalTable Translator::multiple_of_table(const DescrTable& t, const Constraint& c) {
    if (!table_within_kinds(t, {descr::KIND_INT, descr::KIND_BOOL})) return std::nullopt;
    ConstantInfo info = oracle_.bound_info(c.word);
    if (info.tag != CONSTANT_INT) return std::nullopt;
    std::optional<descr::IntSet> set = descr::intset_multiple_of(info.int_value);
    if (!set) return std::nullopt;
    return int_set_table(std::move(*set));
}

OptionalTable length_table(const DescrTable& t, uint64_t count, descr::LengthBound direction) {
    if (!table_within_kinds(
            t, {descr::KIND_STR, descr::KIND_BYTES, descr::KIND_LIST, descr::KIND_TUPLE}))
        return std::nullopt;
    DescrTable out;
    for (uint8_t kind : {descr::KIND_STR, descr::KIND_BYTES, descr::KIND_LIST, descr::KIND_TUPLE}) {
        if (!slot_may_hold(t, kind)) continue;
        OptionalTable part = kind <= descr::KIND_BYTES
                                 ? descr::text_length_table(count, kind, direction)
                                 : descr::sequence_length_table(count, kind, direction);
        if (!part) return std::nullopt;
        // Each part fills its own slot only, so their join is the slots side by side.
        out.slot_of_kind(kind) = std::move(part->slot_of_kind(kind));
    }
    return out;
}

OptionalTable pattern_table(const DescrTable& t, const std::string& pattern) {
    if (!table_within_kinds(t, {descr::KIND_STR, descr::KIND_BYTES})) return std::nullopt;
    DescrTable out;
    // Bytes never match a pattern: only the str slot is filled.
    if (slot_may_hold(t, descr::KIND_STR)) {
        std::optional<descr::SharedDfa> dfa = descr::pattern_dfa(pattern, descr::TextMode::str);
        if (!dfa) return std::nullopt;
        descr::set_slot_atom(out, descr::KIND_STR, std::move(*dfa));
    }
    // A pattern that admits nothing where values may be: left to the structural procedure.
    if (descr::decide_table_inhabited(out) == Inhabitation::empty) return std::nullopt;
    return out;
}

OptionalTable Translator::constraint_table(const DescrTable& t, const Constraint& c) {
    switch (c.variant) {
        case ConstraintKind::Ge:
        case ConstraintKind::Gt:
        case ConstraintKind::Le:
        case ConstraintKind::Lt:
            if (table_within_kinds(t, {descr::KIND_FLOAT})) return float_bound_table(c);
            return int_bound_table(t, c);
        case ConstraintKind::MinLength:
            return length_table(t, c.word, descr::LengthBound::at_least);
        case ConstraintKind::MaxLength:
            return length_table(t, c.word, descr::LengthBound::at_most);
        case ConstraintKind::MultipleOf:
            return multiple_of_table(t, c);
        case ConstraintKind::Pattern:
            return pattern_table(t, c.pattern);
        case ConstraintKind::Predicate:
            break;  // an arbitrary test: no table states it
    }
    return std::nullopt;
}

OptionalTable Translator::refinement_table(const SchemaNode& base,
                                           std::span<const Constraint> constraints,
                                           uint32_t depth) {
    OptionalTable t = node(base, depth);
    if (!t) return std::nullopt;
    for (const Constraint& c : constraints) {
        OptionalTable narrowing = constraint_table(*t, c);
        if (!narrowing) return std::nullopt;
        t = descr::combine_tables(*t, *narrowing, TableOp::meet);
        if (!t) return std::nullopt;
    }
    return t;
}

}  // namespace

OptionalTable literal_table(const ConstantInfo& info) {
    switch (info.tag) {
        case CONSTANT_NONE:
            return descr::full_slot_table(descr::KIND_NONE);
        case CONSTANT_BOOL: {
            DescrTable t;
            descr::set_slot_atom(
                t, descr::KIND_BOOL,
                descr::BoolAtom{info.bool_value ? descr::BOOL_TRUE : descr::BOOL_FALSE});
            return t;
        }
        case CONSTANT_INT:
            return exact_value_table(descr::KIND_INT, descr::intset_singleton(info.int_value));
        case CONSTANT_FLOAT: {
            descr::FloatIntervalList list;
            if (std::isnan(info.float_value)) return DescrTable{};  // a NaN equals nothing
            // Closed at both ends, a zero literal holds both zeros: they are one value.
            list.intervals.push_back(
                *descr::closed_float_interval(info.float_value, true, info.float_value, true));
            return exact_value_table(descr::KIND_FLOAT, std::move(list));
        }
        case CONSTANT_TEXT:
            if (info.text_kind != ShapeClass::str_type && info.text_kind != ShapeClass::bytes_type)
                return std::nullopt;
            return exact_value_table(static_cast<uint8_t>(info.text_kind),
                                     descr::exact_string_dfa(info.bytes));
        default:  // a class, or no answer
            return std::nullopt;
    }
}

std::optional<KeyKinds> record_key_kinds(const SchemaNode& key, Oracle& oracle) {
    KeyKinds out;
    auto add = [&](const SchemaNode& k) -> bool {
        switch (k.kind) {
            case NodeKind::Anything:
                out.kinds.insert(out.kinds.end(),
                                 {descr::KIND_NONE, descr::KIND_BOOL, descr::KIND_INT,
                                  descr::KIND_FLOAT, descr::KIND_STR, descr::KIND_BYTES,
                                  descr::KIND_TUPLE, descr::KIND_FROZENSET, descr::KIND_OTHER});
                return true;
            case NodeKind::Nothing:
                return true;
            case NodeKind::None:
                out.kinds.push_back(descr::KIND_NONE);
                return true;
            case NodeKind::Bool:
                out.kinds.push_back(descr::KIND_BOOL);
                return true;
            case NodeKind::Int:
                out.kinds.insert(out.kinds.end(), {descr::KIND_INT, descr::KIND_BOOL});
                return true;
            case NodeKind::Float:
                out.kinds.push_back(descr::KIND_FLOAT);
                return true;
            case NodeKind::Str:
                out.kinds.push_back(descr::KIND_STR);
                return true;
            case NodeKind::Bytes:
                out.kinds.push_back(descr::KIND_BYTES);
                return true;
            case NodeKind::Literal: {
                ConstantInfo info = oracle.literal_info(k.word);
                if (info.tag == CONSTANT_NONE) {
                    out.literals.push_back(descr::RecordKey::none());
                    return true;
                }
                if (info.tag == CONSTANT_BOOL) {
                    out.literals.push_back(descr::RecordKey::of_bool(info.bool_value));
                    return true;
                }
                // An int, str or bytes key equal to the literal may be an instance of a
                // subclass, which the literal does not admit but the dict finds under it.
                return false;
            }
            default:
                return false;
        }
    };
    if (key.kind == NodeKind::Union) {
        for (const SchemaNode& m : key.member_nodes())
            if (!add(m)) return std::nullopt;
        return out;
    }
    if (!add(key)) return std::nullopt;
    return out;
}

OptionalTable translate_node(const SchemaNode& node, Oracle& oracle, uint32_t& fuel,
                             uint32_t depth) {
    return Translator(oracle, fuel).node(node, depth);
}

OptionalTable table_for_query(const SchemaNode& node, DefinitionsView definitions,
                              Polarity polarity, Oracle& oracle) {
    try {
        SchemaNode unrolled;
        const SchemaNode* target = &node;
        if (!definitions.empty() && contains_back_edge(node)) {
            unrolled = unroll_back_edges(node, definitions, 1, polarity);
            target = &unrolled;
        }
        descr::DescrWindow window;
        uint32_t fuel = descr::TRANSLATE_FUEL;
        return translate_node(*target, oracle, fuel, descr::TRANSLATE_DEPTH);
    } catch (const StackExhausted&) {
        return std::nullopt;  // unrolling, or a pattern's parse, ran into the stack floor
    }
}

}  // namespace kestrune::relate
