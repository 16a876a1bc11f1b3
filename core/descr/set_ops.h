// The set-line algebra and the small operations on shared tables: meet, normal form, complement
// and emptiness of set atoms; complement, optional meet, inclusion and join of shared tables.
//
// A set atom is a union of `SetLine`s (every element in P, and for each negative N some element
// outside N) with a negated flag. Meets are pairwise products of lines; complements of single
// lines are exact unions of lines, so a negated atom is made positive by meeting the top line
// with the complement of each of its lines. Results that may give up are `std::optional`: absent
// when the descriptor budget ran out, a table operation below gave up, or a normalised union
// would keep more than `MAX_LINES` lines. The complements and the emptiness and inclusion tests
// never give up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/descr/table.h"
#include "core/relate/answers.h"

namespace kestrune::descr {

// --- Shared tables ------------------------------------------------------------------------------

// A new shared table holding the complement of t. Never gives up; spends one tick.
SharedTable complement_shared_table(const SharedTable& t);

// The meet of two optional tables (absent = every value). The outer optional is the give-up;
// inside it a null pointer is the absent table. Two absent tables, or one table twice, cost
// nothing.
std::optional<OptionalTable> meet_optional_tables(const OptionalTable& a, const OptionalTable& b);

// Whether every value of b lies in a.
enum class Inclusion : uint8_t { not_included = 0, included = 1, undecided = 2 };

// Decided on the emptiness of b met with the complement of a; an absent a includes everything.
// Never gives up: a give-up below answers undecided.
Inclusion table_included(const OptionalTable& a, const OptionalTable& b);

// The join of two shared tables; one table twice is itself at no cost. Absent on a give-up.
std::optional<SharedTable> join_shared_tables(const SharedTable& a, const SharedTable& b);

// --- Set lines and set atoms --------------------------------------------------------------------

// The union holding the one line of every set.
std::vector<SetLine> top_set_lines();

// The lines whose union is every set of the kind outside the line: the sets with an element
// outside its positive, then, per negative, the sets inside that negative. Never gives up.
std::vector<SetLine> complement_set_line(const SetLine& line);

// The complement of a set atom: a positive union when the atom has at most one line and its
// complement normalises, otherwise the same lines with the flag flipped. Never gives up.
SetAtom complement_set_atom(const SetAtom& atom);

// The complement of a record atom: a positive union when the atom has at most one line and its
// complement normalises, otherwise the same lines with the flag flipped. Never gives up.
RecordAtom complement_record_atom(const RecordAtom& atom);

// The normal form of a union of set lines: negatives restricted to the positive and reduced to
// the largest, sorted; surely empty and duplicate lines dropped; lines sorted.
std::optional<std::vector<SetLine>> simplify_set_lines(std::vector<SetLine> lines);

// The meet of two unions of set lines: the pairwise product, normalised.
std::optional<std::vector<SetLine>> meet_set_lines(std::span<const SetLine> a,
                                                   std::span<const SetLine> b);

// The meet of two set atoms, as a positive atom.
std::optional<SetAtom> meet_set_atoms(const SetAtom& a, const SetAtom& b);

// The atom as a positive union of lines: its lines when positive; for a negated atom the top
// line met with the complement of each of its lines.
std::optional<std::vector<SetLine>> normalize_set_atom(const SetAtom& atom);

// Whether the atom holds a set that Python can build. Sets hold hashable values and equal values
// collapse (1, 1.0 and True are one element), so a line with negatives answers inhabited only
// when it can name the elements of such a set; otherwise undecided. Never gives up.
relate::Inhabitation set_atom_inhabited(const SetAtom& atom);

}  // namespace kestrune::descr
