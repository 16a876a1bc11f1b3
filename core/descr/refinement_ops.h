// The algebra of refinement parts: building, negating, conjoining, normalising and classifying
// unions of `Refinement` conjunctions.
//
// A line's refinement part is a union of Refinements and a negated flag; the functions here take
// the union as a span and the flag beside it, so a caller can hand in a line's fields or a part it
// has just flipped without building a line. Results that may give up are `std::optional`: absent
// when the descriptor budget ran out, a nested table meet gave up, or a normalised union would
// keep more than `MAX_LINES` Refinements. Every caller passes that up unchanged.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/descr/refinement.h"
#include "core/relate/answers.h"

namespace kestrune::descr {

// A union of Refinements: their disjunction. The empty union is false, the union of one empty
// Refinement is true.
using RefinementUnion = std::vector<Refinement>;

// The refinement part of an instance of the class: one Refinement requiring it, not negated.
RefinementUnion class_refinement(relate::ClassInfo info);

// De Morgan over the literals of one conjunction: one single-literal Refinement per literal,
// attributes by name, then required classes, then excluded classes. Never gives up; spends one
// tick per present attribute table it complements.
RefinementUnion negate_refinement(const Refinement& r);

// The conjunction of two Refinements: attribute maps merged (tables of a name on both sides met),
// class sets united by id. Absent when a table meet gives up.
std::optional<Refinement> conjoin_refinements(const Refinement& a, const Refinement& b);

// The refinement part as a positive union: a copy when not negated (no normalisation), the
// normalised product of the negations of its Refinements when negated.
std::optional<RefinementUnion> positive_refinements(std::span<const Refinement> refinements,
                                                    bool negated);

// The normal form of a union: always-true literals removed, implied classes pruned, surely
// unsatisfiable and duplicate Refinements dropped, sorted. Absent when more than `MAX_LINES`
// remain.
std::optional<RefinementUnion> simplify_refinement_union(RefinementUnion refinements);

// Whether the class literals alone contradict each other: an excluded class is a required class
// or one of its ancestors, or two required classes have different builtin bases and neither
// derives from the other.
bool refinement_classes_conflict(const Refinement& r);

// True when the Refinement surely admits no value: its classes conflict, or an attribute it
// requires must hold a value of a table that is surely empty.
bool refinement_unsatisfiable(const Refinement& r);

// Whether some value satisfies the refinement part, ignoring the kind of the line: empty when no
// Refinement of its positive form can hold, inhabited when one passes every test with at most
// one required class and no undecided attribute table, undecided otherwise (also on a give-up).
relate::Inhabitation refinement_union_status(std::span<const Refinement> refinements, bool negated);

// The meet of two unions: every pairwise conjunction, normalised. Absent on a give-up.
std::optional<RefinementUnion> meet_refinement_unions(std::span<const Refinement> lhs,
                                                      std::span<const Refinement> rhs);

// The classes of both sets by id; where both hold an id, a's record is kept.
ClassSet union_class_sets(const ClassSet& a, const ClassSet& b);

}  // namespace kestrune::descr
