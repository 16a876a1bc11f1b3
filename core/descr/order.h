// Equality and total orders of descriptor values: how unions of lines, refinements, set lines and
// record lines are sorted and freed of duplicates.
//
// Two families live here.
// - The orders (`cmp_*`, and the `<=>` and `==` operators of every descriptor type) compare
//   representations field by field, in the field order documented beside each struct, with
//   shared tables compared by content and never by address. They are strict total orders, and
//   "equal" holds exactly when the two values are structurally equal; the integer, float and
//   automaton payloads are compared by their own orders (`cmp_intset`, `cmp_float_intervals`,
//   `cmp_dfa`). Sorting a union and dropping equal neighbours uses them.
// - The equalities (`table_eq`, `atom_eq` and the rest) are the ones the algebra asks when it
//   merges or drops values. They are structural too, with two exceptions: integer atoms are
//   equal when they hold the same integers (`intset_eq`, across moduli), and float bounds are
//   equal as numbers, so -0.0 equals +0.0. Hence an order answering "equal" implies the matching
//   equality, not the converse: {even integers} written over modulus 2 and over modulus 4 are
//   `atom_eq` but sort apart.
// All of them are pure: they read both values, spend no budget and never give up. A value and
// itself, or one shared table against itself, compare equal without looking inside.
#pragma once

#include <compare>
#include <span>

#include "core/descr/table.h"

namespace kestrune::descr {

// Orders: less, equal or greater.
std::strong_ordering cmp_descr_table(const DescrTable& a, const DescrTable& b);
// An absent table before a present one; two present ones by content.
std::strong_ordering cmp_optional_table(const OptionalTable& a, const OptionalTable& b);
std::strong_ordering cmp_slot(const DescrSlot& a, const DescrSlot& b);
std::strong_ordering cmp_line(const DescrLine& a, const DescrLine& b);
std::strong_ordering cmp_atom(const DescrAtom& a, const DescrAtom& b);
std::strong_ordering cmp_refinement(const Refinement& a, const Refinement& b);
std::strong_ordering cmp_set_line(const SetLine& a, const SetLine& b);
std::strong_ordering cmp_seq_automaton(const SeqAutomaton& a, const SeqAutomaton& b);
std::strong_ordering cmp_record_line(const RecordLine& a, const RecordLine& b);
std::strong_ordering cmp_exists_entry(const ExistsEntry& a, const ExistsEntry& b);

// Whether a sorts before b, for the sorts of refinement unions.
inline bool lt_refinement(const Refinement& a, const Refinement& b) {
    return cmp_refinement(a, b) < 0;
}

// Equalities of the algebra.
bool table_eq(const DescrTable& a, const DescrTable& b);
// Both absent, one and the same table, or two present tables equal by content.
bool table_eq(const OptionalTable& a, const OptionalTable& b);
bool atom_eq(const DescrAtom& a, const DescrAtom& b);
bool line_eq(const DescrLine& a, const DescrLine& b);
// Equal lengths and pairwise equal elements.
bool lines_eq(std::span<const DescrLine> a, std::span<const DescrLine> b);
bool refinements_eq(std::span<const Refinement> a, std::span<const Refinement> b);
bool attribute_map_eq(const AttributeMap& a, const AttributeMap& b);
// By class id only; nothing else of the stored class records counts.
bool class_set_eq(const ClassSet& a, const ClassSet& b);
bool set_line_eq(const SetLine& a, const SetLine& b);
bool record_line_eq(const RecordLine& a, const RecordLine& b);
// Keys equal by variant and payload: the bool key true and the int key 1 differ, as do the str
// key "a" and the bytes key "a".
bool record_key_set_eq(const RecordKeySet& a, const RecordKeySet& b);

}  // namespace kestrune::descr
