// Inhabitation of tables, slots, lines, atoms and refinement parts, and the one-sided line
// emptiness test.
//
// Every answer is three-valued and sound both ways: "empty" and "inhabited" only when proved,
// "undecided" for everything else, including any give-up of the operations called on the way
// (a negated slot that cannot be made positive, a refinement part whose negation multiplies out
// past the budget, a set or record union that cannot be normalised). So these tests never give
// up themselves; a spent budget only makes more parts undecided. The walk follows the nesting of
// the tables (attribute tables, set elements, record values, sequence labels) and caches
// nothing: the budget, not a memo, bounds the work. Below the stack floor of the query window an
// atom or a slot is undecided.
//
// A refinement that asks for attributes is inhabited by an object of a fresh class made to
// carry them; one that also asks for a class is inhabited among other objects by the same
// object when the fresh class names that class as its `__class__`, which the plain instance
// check accepts. The oracle hands out a class only when its metaclass keeps the plain check.
#include "core/descr/record.h"
#include "core/descr/refinement_ops.h"
#include "core/descr/seq_ops.h"
#include "core/descr/set_ops.h"
#include "core/descr/table_ops.h"
#include "core/descr/unions.h"

namespace kestrune::descr {

using relate::Inhabitation;

namespace {

// The both-rule: empty wins over anything, inhabited needs both.
Inhabitation both(Inhabitation a, Inhabitation b) {
    if (a == Inhabitation::empty || b == Inhabitation::empty) return Inhabitation::empty;
    if (a == Inhabitation::inhabited && b == Inhabitation::inhabited)
        return Inhabitation::inhabited;
    return Inhabitation::undecided;
}

Inhabitation of_bool(bool inhabited) {
    return inhabited ? Inhabitation::inhabited : Inhabitation::empty;
}

bool excludes_a_reserved_class(const Refinement& refinement) {
    for (const relate::ClassInfo& c : refinement.excluded_classes)
        if (c.own_id >= relate::FIRST_RESERVED_CLASS_ID) return true;
    return false;
}

bool names_a_dunder(const Refinement& refinement) {
    for (const auto& [name, literal] : refinement.attributes)
        if (relate::is_dunder_name(name)) return true;
    return false;
}

}  // namespace

Inhabitation atom_inhabited(const DescrAtom& atom) {
    if (descr_stack_exhausted()) return Inhabitation::undecided;
    switch (atom.kind()) {
        case AtomKind::presence:
            return of_bool(std::get<PresenceAtom>(atom).present);
        case AtomKind::boolean:
            return of_bool(std::get<BoolAtom>(atom).mask != 0);
        case AtomKind::integer:
            return of_bool(!intset_is_empty(std::get<IntSet>(atom)));
        case AtomKind::floating: {
            const auto& list = std::get<FloatIntervalList>(atom);
            return of_bool(!list.intervals.empty() || list.nan);
        }
        case AtomKind::text:
            return of_bool(!dfa_is_empty(*std::get<SharedDfa>(atom)));
        case AtomKind::sequence:
            return seq_atom_inhabited(std::get<SeqAutomaton>(atom));
        case AtomKind::set:
            return set_atom_inhabited(std::get<SetAtom>(atom));
        case AtomKind::record:
            return record_atom_inhabited(std::get<RecordAtom>(atom));
    }
    internal_fault("atom_inhabited: unknown atom variant");
}

Inhabitation refinement_inhabited(const Refinement& refinement, uint8_t kind) {
    const ClassSet& required = refinement.required_classes;
    if (!required.empty() && refinement_classes_conflict(refinement)) return Inhabitation::empty;
    Inhabitation b = Inhabitation::inhabited;
    bool carries = false;
    for (const auto& [name, literal] : refinement.attributes) {
        if (literal.optional) continue;
        carries = true;
        if (!literal.table) continue;  // any value
        Inhabitation t = decide_table_inhabited(*literal.table);
        if (t == Inhabitation::empty) return Inhabitation::empty;
        if (t == Inhabitation::undecided) b = t;
    }
    // A value that must carry an attribute is shown to exist only as an instance of a fresh
    // class made for it; bools, None and the exact builtins a literal admits carry none. A
    // required class is no obstacle among other objects: the fresh class names it as the
    // `__class__` of its instances, which the plain instance check accepts whatever the class
    // itself could carry. Names of the `__x__` form are left to doubt, since every object
    // already answers some of them.
    if (carries &&
        (kind == KIND_BOOL || kind == KIND_NONE || excludes_a_reserved_class(refinement)))
        b = Inhabitation::undecided;
    if (!required.empty() && ((carries && kind != KIND_OTHER) || names_a_dunder(refinement)))
        b = Inhabitation::undecided;
    if (required.size() >= 2) b = Inhabitation::undecided;
    for (const relate::ClassInfo& c : required) {
        if (kind == KIND_OTHER) {
            // An instance of a class with a builtin base is a value of that base's kind, so such
            // a class never narrows the other-objects slot: translation puts it in its base's
            // slot only, and negation and meets stay within a slot. Answering "inhabited" here
            // would be wrong, so the broken invariant is raised instead.
            if (c.kind != relate::CLASS_KIND_NO_BUILTIN)
                internal_fault("a class with a builtin base in the other-objects slot");
        } else if (c.kind != kind) {
            return Inhabitation::undecided;
        }
    }
    return b;
}

Inhabitation refinements_inhabited(const DescrLine& line, uint8_t kind) {
    auto positive = positive_refinements(line.refinements, line.negated);
    if (!positive) return Inhabitation::undecided;
    return any_inhabited(*positive,
                         [&](const Refinement& r) { return refinement_inhabited(r, kind); });
}

Inhabitation line_inhabited(const DescrLine& line, uint8_t kind) {
    Inhabitation atom = atom_inhabited(line.atom);
    // The refinement part is evaluated even under an empty atom, for the same spending either way.
    return both(atom, refinements_inhabited(line, kind));
}

Inhabitation slot_inhabited(const DescrSlot& slot, uint8_t kind) {
    if (descr_stack_exhausted()) return Inhabitation::undecided;
    auto test = [&](const DescrLine& line) { return line_inhabited(line, kind); };
    if (!slot.negated) return any_inhabited(slot.lines, test);
    auto positive = positive_slot_lines(slot.lines, kind);
    if (!positive) return Inhabitation::undecided;
    return any_inhabited(*positive, test);
}

Inhabitation decide_table_inhabited(const DescrTable& table) {
    // The other-objects slot is evaluated first but counts last: its answer never spares the
    // kind slots their evaluation.
    Inhabitation other = slot_inhabited(table.slots[OTHER_SLOT], KIND_OTHER);
    Inhabitation acc = Inhabitation::empty;
    for (size_t i = 0; i < OTHER_SLOT; ++i) {
        Inhabitation each = slot_inhabited(table.slots[i], slot_kind(i));
        if (each == Inhabitation::inhabited) return each;
        if (each == Inhabitation::undecided) acc = each;
    }
    if (other != Inhabitation::empty) return other;
    return acc;
}

bool line_is_empty(const DescrLine& line) {
    Inhabitation atom = atom_inhabited(line.atom);
    Inhabitation refinements = refinement_union_status(line.refinements, line.negated);
    return atom == Inhabitation::empty || refinements == Inhabitation::empty;
}

}  // namespace kestrune::descr
