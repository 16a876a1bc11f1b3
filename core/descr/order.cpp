// Equality and total orders of descriptor values.
//
// Every order is the lexicographic comparison of a type's fields in their documented order;
// vectors, maps and sets compare element by element with a proper prefix first. The recursion
// follows the nesting of the values (a table's lines hold atoms whose labels and element tables
// are tables again), which the translation's depth limit keeps shallow. A shared table met
// against itself answers at once: that is both an answer the content would give and the common
// case, since the algebra shares unchanged tables instead of copying them.
#include "core/descr/order.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kestrune::descr {

namespace {

using Ord = std::strong_ordering;

// Lexicographic order of two ranges under an element order, a proper prefix first.
template <class Range, class Cmp>
Ord cmp_lex(const Range& a, const Range& b, Cmp cmp) {
    // Walks both ranges in step and returns at the first unequal pair. For example, [1,2] against
    // [1,3] gives less at the second element, while [1,2] against [1,2,0] runs off the end of a
    // with b still holding elements.
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib)
        if (Ord c = cmp(*ia, *ib); c != 0) return c;
    // Only one range can have elements left here: the longer one holds the shorter as a proper
    // prefix and sorts after it, so [1,2,0] is greater than [1,2].
    if (ia != a.end()) return Ord::greater;
    if (ib != b.end()) return Ord::less;
    return Ord::equal;
}

// Equal lengths and pairwise equal elements.
template <class Range, class Eq>
bool eq_each(const Range& a, const Range& b, Eq eq) {
    // The length test comes first so the pairwise walk below never reads past the end of b; two
    // empty ranges are equal.
    if (a.size() != b.size()) return false;
    auto ib = b.begin();
    for (const auto& x : a)
        if (!eq(x, *ib++)) return false;
    return true;
}

// The table decides before the optional flag, and an absent table sorts before any present one, as
// cmp_optional_table settles it.
Ord cmp_record_value(const RecordValue& a, const RecordValue& b) {
    if (Ord c = cmp_optional_table(a.table, b.table); c != 0) return c;
    return a.optional <=> b.optional;
}

// The cheap flag test runs first, so the recursive table comparison happens only when the flags
// agree. table_eq is the algebra's equality, so this can answer true where cmp_record_value would
// not answer equal.
bool record_value_eq(const RecordValue& a, const RecordValue& b) {
    return a.optional == b.optional && table_eq(a.table, b.table);
}

// The key decides first, so two maps walked in iteration order compare like sorted lists of (key,
// value) pairs.
Ord cmp_attribute_entry(const AttributeMap::value_type& a, const AttributeMap::value_type& b) {
    if (Ord c = a.first <=> b.first; c != 0) return c;
    return cmp_record_value(a.second, b.second);
}

// Same shape as cmp_attribute_entry, here for the named entries of a record line.
Ord cmp_named_entry(const std::pair<const RecordKey, RecordValue>& a,
                    const std::pair<const RecordKey, RecordValue>& b) {
    if (Ord c = a.first <=> b.first; c != 0) return c;
    return cmp_record_value(a.second, b.second);
}

// The label decides before the target, so transitions on different labels sort by label whatever
// their targets.
Ord cmp_transition(const SeqTransition& a, const SeqTransition& b) {
    if (Ord c = cmp_optional_table(a.label, b.label); c != 0) return c;
    return a.target <=> b.target;
}

// The same shared automaton, or two nulls, answers at once without reading states. A null
// automaton sorts before a present one, as in cmp_optional_table.
Ord cmp_shared_dfa(const SharedDfa& a, const SharedDfa& b) {
    if (a == b) return Ord::equal;
    if (!a || !b) return a ? Ord::greater : Ord::less;
    return cmp_dfa(*a, *b);
}

// Negation is the last key, so an atom and its negated twin with the same lines sort next to each
// other.
Ord cmp_set_atom(const SetAtom& a, const SetAtom& b) {
    if (Ord c = cmp_lex(a.lines, b.lines, cmp_set_line); c != 0) return c;
    return a.negated <=> b.negated;
}

// The same order as cmp_set_atom: lines first, negation last.
Ord cmp_record_atom(const RecordAtom& a, const RecordAtom& b) {
    if (Ord c = cmp_lex(a.lines, b.lines, cmp_record_line); c != 0) return c;
    return a.negated <=> b.negated;
}

// Float bounds as numbers, so the two zeros are one value; a bound is also equal to its own bit
// pattern, which keeps the equality reflexive should a NaN ever reach a bound.
bool float_bound_eq(double a, double b) { return a == b || float_key(a) == float_key(b); }

// The nan flag is compared first, then the intervals pairwise in order, bound by bound together
// with each bound's closedness. So [-0.0, 1] and [+0.0, 1] are equal here although their bit
// patterns differ.
bool float_atom_eq(const FloatIntervalList& a, const FloatIntervalList& b) {
    return a.nan == b.nan && eq_each(a.intervals, b.intervals, [](const auto& x, const auto& y) {
               return float_bound_eq(x.lower, y.lower) && x.lower_closed == y.lower_closed &&
                      float_bound_eq(x.upper, y.upper) && x.upper_closed == y.upper_closed;
           });
}

// The same automaton object, or both absent, counts as equal. Otherwise both must be present and
// dfa_eq decides.
bool text_atom_eq(const SharedDfa& a, const SharedDfa& b) {
    if (a == b) return true;
    return a && b && dfa_eq(*a, *b);
}

// The integer target is tested before the label tables, which may recurse.
bool transition_eq(const SeqTransition& a, const SeqTransition& b) {
    return a.target == b.target && table_eq(a.label, b.label);
}

// States are compared in order, and each state's transitions pairwise in order. The same automaton
// with one state's transitions listed in another order is therefore unequal here. The accept lists
// are compared as a whole.
bool seq_automaton_eq(const SeqAutomaton& a, const SeqAutomaton& b) {
    return eq_each(a.states, b.states,
                   [](const auto& x, const auto& y) { return eq_each(x, y, transition_eq); }) &&
           a.accept == b.accept;
}

// The slot and table decide first; the excluded keys are compared by variant and payload through
// record_key_set_eq.
bool exists_entry_eq(const ExistsEntry& a, const ExistsEntry& b) {
    return a.slot == b.slot && table_eq(a.table, b.table) &&
           record_key_set_eq(a.excluded, b.excluded);
}

}  // namespace

// ---- Orders ----

std::strong_ordering cmp_optional_table(const OptionalTable& a, const OptionalTable& b) {
    // The same pointer, or both absent, is equal without reading content, which makes a shared
    // table met against itself cost nothing.
    if (a == b) return Ord::equal;
    if (!a || !b) return a ? Ord::greater : Ord::less;
    return cmp_descr_table(*a, *b);
}

std::strong_ordering cmp_descr_table(const DescrTable& a, const DescrTable& b) {
    // Comparing a table with itself returns at once. Otherwise the slots are taken in index order
    // and the first differing slot decides, so a difference in slot 0 outranks any difference in
    // later slots.
    if (&a == &b) return Ord::equal;
    for (size_t i = 0; i < SLOT_COUNT; ++i)
        if (Ord c = cmp_slot(a.slots[i], b.slots[i]); c != 0) return c;
    return Ord::equal;
}

std::strong_ordering cmp_slot(const DescrSlot& a, const DescrSlot& b) {
    // The lines decide before the negation flag.
    if (Ord c = cmp_lex(a.lines, b.lines, cmp_line); c != 0) return c;
    return a.negated <=> b.negated;
}

std::strong_ordering cmp_line(const DescrLine& a, const DescrLine& b) {
    // The atom decides first, then the refinements, then negation, so lines differing only in
    // negation sort next to each other.
    if (Ord c = cmp_atom(a.atom, b.atom); c != 0) return c;
    if (Ord c = cmp_lex(a.refinements, b.refinements, cmp_refinement); c != 0) return c;
    return a.negated <=> b.negated;
}

std::strong_ordering cmp_atom(const DescrAtom& a, const DescrAtom& b) {
    // Atoms holding different alternatives sort by variant index, so every atom of one alternative
    // sorts before every atom of a later one. The switch runs only when both hold the same
    // alternative.
    if (Ord c = a.index() <=> b.index(); c != 0) return c;
    switch (a.kind()) {
        case AtomKind::presence:
            return std::get<PresenceAtom>(a) <=> std::get<PresenceAtom>(b);
        case AtomKind::boolean:
            return std::get<BoolAtom>(a) <=> std::get<BoolAtom>(b);
        case AtomKind::integer:
            // The integer and float payloads use their own representation orders. Unlike atom_eq,
            // these can keep apart two integer sets that hold the same integers over different
            // moduli.
            return cmp_intset(std::get<IntSet>(a), std::get<IntSet>(b));
        case AtomKind::floating:
            return cmp_float_intervals(std::get<FloatIntervalList>(a),
                                       std::get<FloatIntervalList>(b));
        case AtomKind::text:
            return cmp_shared_dfa(std::get<SharedDfa>(a), std::get<SharedDfa>(b));
        case AtomKind::sequence:
            return cmp_seq_automaton(std::get<SeqAutomaton>(a), std::get<SeqAutomaton>(b));
        case AtomKind::set:
            return cmp_set_atom(std::get<SetAtom>(a), std::get<SetAtom>(b));
        case AtomKind::record:
            return cmp_record_atom(std::get<RecordAtom>(a), std::get<RecordAtom>(b));
    }
    return Ord::equal;
}

std::strong_ordering cmp_refinement(const Refinement& a, const Refinement& b) {
    // Attributes decide first, then required classes, then excluded classes, each set through its
    // own <=>.
    if (Ord c = cmp_lex(a.attributes, b.attributes, cmp_attribute_entry); c != 0) return c;
    if (Ord c = a.required_classes <=> b.required_classes; c != 0) return c;
    return a.excluded_classes <=> b.excluded_classes;
}

std::strong_ordering cmp_set_line(const SetLine& a, const SetLine& b) {
    // The positive table decides before the negatives. The negatives compare as a list, with a
    // proper prefix first.
    if (Ord c = cmp_optional_table(a.positive, b.positive); c != 0) return c;
    return cmp_lex(a.negatives, b.negatives, cmp_optional_table);
}

std::strong_ordering cmp_seq_automaton(const SeqAutomaton& a, const SeqAutomaton& b) {
    // States compare as lists of transition lists, then the accept bytes one by one. For example,
    // identical states with accept lists {1,0} and {1,1} differ at the second entry and give less.
    Ord c = cmp_lex(a.states, b.states,
                    [](const auto& x, const auto& y) { return cmp_lex(x, y, cmp_transition); });
    if (c != 0) return c;
    return cmp_lex(a.accept, b.accept, [](uint8_t x, uint8_t y) { return x <=> y; });
}

std::strong_ordering cmp_record_line(const RecordLine& a, const RecordLine& b) {
    // Named entries decide first, then catch-alls, then exists entries, each as a list with a
    // proper prefix first.
    if (Ord c = cmp_lex(a.named, b.named, cmp_named_entry); c != 0) return c;
    if (Ord c = cmp_lex(a.catch_alls, b.catch_alls, cmp_record_value); c != 0) return c;
    return cmp_lex(a.exists, b.exists, cmp_exists_entry);
}

std::strong_ordering cmp_exists_entry(const ExistsEntry& a, const ExistsEntry& b) {
    // The slot decides first, then the table, then the excluded keys in iteration order.
    if (Ord c = a.slot <=> b.slot; c != 0) return c;
    if (Ord c = cmp_optional_table(a.table, b.table); c != 0) return c;
    return cmp_lex(a.excluded, b.excluded, [](const auto& x, const auto& y) { return x <=> y; });
}

// ---- Equalities of the algebra ----

bool table_eq(const OptionalTable& a, const OptionalTable& b) {
    // Same shortcut as cmp_optional_table: one pointer, or both absent, is equal.
    if (a == b) return true;
    return a && b && table_eq(*a, *b);
}

bool table_eq(const DescrTable& a, const DescrTable& b) {
    // Within each slot the negation flag is tested before the lines, and the first slot that
    // differs returns false.
    if (&a == &b) return true;
    for (size_t i = 0; i < SLOT_COUNT; ++i) {
        const DescrSlot& x = a.slots[i];
        const DescrSlot& y = b.slots[i];
        if (x.negated != y.negated || !lines_eq(x.lines, y.lines)) return false;
    }
    return true;
}

bool atom_eq(const DescrAtom& a, const DescrAtom& b) {
    // Different alternatives are never equal; the switch handles matching ones only.
    if (a.index() != b.index()) return false;
    switch (a.kind()) {
        case AtomKind::presence:
            return std::get<PresenceAtom>(a) == std::get<PresenceAtom>(b);
        case AtomKind::boolean:
            return std::get<BoolAtom>(a) == std::get<BoolAtom>(b);
        case AtomKind::integer:
            return intset_eq(std::get<IntSet>(a), std::get<IntSet>(b));
        case AtomKind::floating:
            return float_atom_eq(std::get<FloatIntervalList>(a), std::get<FloatIntervalList>(b));
        case AtomKind::text:
            return text_atom_eq(std::get<SharedDfa>(a), std::get<SharedDfa>(b));
        case AtomKind::sequence:
            return seq_automaton_eq(std::get<SeqAutomaton>(a), std::get<SeqAutomaton>(b));
        // Set and record atoms test negation first, then their lines pairwise in order.
        case AtomKind::set: {
            const auto& x = std::get<SetAtom>(a);
            const auto& y = std::get<SetAtom>(b);
            return x.negated == y.negated && eq_each(x.lines, y.lines, set_line_eq);
        }
        case AtomKind::record: {
            const auto& x = std::get<RecordAtom>(a);
            const auto& y = std::get<RecordAtom>(b);
            return x.negated == y.negated && eq_each(x.lines, y.lines, record_line_eq);
        }
    }
    return false;
}

bool line_eq(const DescrLine& a, const DescrLine& b) {
    // The negation flag is the cheapest test and runs first; refinements are tested last.
    return a.negated == b.negated && atom_eq(a.atom, b.atom) &&
           refinements_eq(a.refinements, b.refinements);
}

// Line order matters: the same lines in two different orders are unequal, so unions must be kept
// sorted for this to find duplicates.
bool lines_eq(std::span<const DescrLine> a, std::span<const DescrLine> b) {
    return eq_each(a, b, line_eq);
}

bool refinements_eq(std::span<const Refinement> a, std::span<const Refinement> b) {
    // Refinements are matched by position, and each pair needs equal attributes and both class
    // sets equal.
    return eq_each(a, b, [](const Refinement& x, const Refinement& y) {
        return attribute_map_eq(x.attributes, y.attributes) &&
               class_set_eq(x.required_classes, y.required_classes) &&
               class_set_eq(x.excluded_classes, y.excluded_classes);
    });
}

bool attribute_map_eq(const AttributeMap& a, const AttributeMap& b) {
    // The maps must have the same size and equal pairs in iteration order; keys are compared with
    // ==, and values by record_value_eq.
    return eq_each(a, b, [](const auto& x, const auto& y) {
        return x.first == y.first && record_value_eq(x.second, y.second);
    });
}

bool class_set_eq(const ClassSet& a, const ClassSet& b) { return a == b; }

bool set_line_eq(const SetLine& a, const SetLine& b) {
    // The positive table is tested first, then the negatives pairwise, with equal counts required.
    return table_eq(a.positive, b.positive) &&
           eq_each(a.negatives, b.negatives,
                   [](const OptionalTable& x, const OptionalTable& y) { return table_eq(x, y); });
}

bool record_line_eq(const RecordLine& a, const RecordLine& b) {
    // Named pairs are compared in map order, then catch-alls, then exists entries, each needing
    // equal counts.
    return eq_each(a.named, b.named,
                   [](const auto& x, const auto& y) {
                       return x.first == y.first && record_value_eq(x.second, y.second);
                   }) &&
           eq_each(a.catch_alls, b.catch_alls, record_value_eq) &&
           eq_each(a.exists, b.exists, exists_entry_eq);
}

bool record_key_set_eq(const RecordKeySet& a, const RecordKeySet& b) { return a == b; }

// ---- Operators: the structural equality is the order's "equal" ----

bool operator==(const RecordValue& a, const RecordValue& b) { return cmp_record_value(a, b) == 0; }
// Each operator forwards to its cmp_* function, so == and <=> always agree. Sorting with < and
// then dropping neighbours that are == removes exactly the structural duplicates.
std::strong_ordering operator<=>(const RecordValue& a, const RecordValue& b) {
    return cmp_record_value(a, b);
}
bool operator==(const Refinement& a, const Refinement& b) { return cmp_refinement(a, b) == 0; }
std::strong_ordering operator<=>(const Refinement& a, const Refinement& b) {
    return cmp_refinement(a, b);
}
bool operator==(const ExistsEntry& a, const ExistsEntry& b) { return cmp_exists_entry(a, b) == 0; }
std::strong_ordering operator<=>(const ExistsEntry& a, const ExistsEntry& b) {
    return cmp_exists_entry(a, b);
}
bool operator==(const RecordLine& a, const RecordLine& b) { return cmp_record_line(a, b) == 0; }
std::strong_ordering operator<=>(const RecordLine& a, const RecordLine& b) {
    return cmp_record_line(a, b);
}
bool operator==(const RecordAtom& a, const RecordAtom& b) { return cmp_record_atom(a, b) == 0; }
std::strong_ordering operator<=>(const RecordAtom& a, const RecordAtom& b) {
    return cmp_record_atom(a, b);
}
bool operator==(const SetLine& a, const SetLine& b) { return cmp_set_line(a, b) == 0; }
std::strong_ordering operator<=>(const SetLine& a, const SetLine& b) { return cmp_set_line(a, b); }
bool operator==(const SetAtom& a, const SetAtom& b) { return cmp_set_atom(a, b) == 0; }
std::strong_ordering operator<=>(const SetAtom& a, const SetAtom& b) { return cmp_set_atom(a, b); }
bool operator==(const SeqTransition& a, const SeqTransition& b) {
    return cmp_transition(a, b) == 0;
}
std::strong_ordering operator<=>(const SeqTransition& a, const SeqTransition& b) {
    return cmp_transition(a, b);
}
bool operator==(const SeqAutomaton& a, const SeqAutomaton& b) {
    return cmp_seq_automaton(a, b) == 0;
}
std::strong_ordering operator<=>(const SeqAutomaton& a, const SeqAutomaton& b) {
    return cmp_seq_automaton(a, b);
}
// Because this == comes from cmp_atom, atoms that atom_eq calls equal, such as the even integers
// over modulus 2 and over modulus 4, can still be unequal here.
bool operator==(const DescrAtom& a, const DescrAtom& b) { return cmp_atom(a, b) == 0; }
std::strong_ordering operator<=>(const DescrAtom& a, const DescrAtom& b) { return cmp_atom(a, b); }
bool operator==(const DescrLine& a, const DescrLine& b) { return cmp_line(a, b) == 0; }
std::strong_ordering operator<=>(const DescrLine& a, const DescrLine& b) { return cmp_line(a, b); }
bool operator==(const DescrSlot& a, const DescrSlot& b) { return cmp_slot(a, b) == 0; }
std::strong_ordering operator<=>(const DescrSlot& a, const DescrSlot& b) { return cmp_slot(a, b); }
// Comparison is by content, so two distinct table objects with the same slots are == under this
// operator.
bool operator==(const DescrTable& a, const DescrTable& b) { return cmp_descr_table(a, b) == 0; }
std::strong_ordering operator<=>(const DescrTable& a, const DescrTable& b) {
    return cmp_descr_table(a, b);
}

}  // namespace kestrune::descr
