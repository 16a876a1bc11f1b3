// The table side of the descriptor algebra: meet, join and complement of tables, slots, lines
// and atoms, the normal form of line unions, inhabitation of tables down to single refinements,
// and the small builders that wrap an atom into a slot.
//
// Operations that may give up for work or at a cap answer `std::nullopt`; every caller passes
// that up unchanged. The complements never give up (what they cannot complement exactly they
// leave negated), and the emptiness tests turn a give-up below them into "undecided". Spending
// of the per-thread budget (`budget.h`) happens at the points each operation names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/descr/table.h"
#include "core/relate/answers.h"

namespace kestrune::descr {

// Which set operation a combination forms.
enum class TableOp : uint8_t { join = 0, meet = 1 };

// --- Full atoms, lines and their complements ----------------------------------------------------

// The atom of every value of a kind (0..10, or 255 for other objects: the presence atom).
DescrAtom full_atom(uint8_t kind);

// The plain line of the kind's full atom.
DescrLine full_line(uint8_t kind);

// The complement of a line within its kind as two lines: the plain line of the atom's complement,
// then the kind's full atom under the line's refinement part negated (made positive when it holds
// at most one Refinement and that succeeds). Never gives up.
std::array<DescrLine, 2> complement_line(const DescrLine& line, uint8_t kind);

// The lines of a negated slot as a positive union of the same meaning: the kind's full line with
// each input line subtracted in turn. Absent on a give-up.
std::optional<std::vector<DescrLine>> positive_slot_lines(std::span<const DescrLine> lines,
                                                          uint8_t kind);

// --- Atoms and line unions ----------------------------------------------------------------------

// The meet or join of two atoms of one variant. Absent when the variants differ or the kind's own
// operation gives up.
std::optional<DescrAtom> combine_atoms(const DescrAtom& lhs, const DescrAtom& rhs, TableOp op);

// The normal form of a union of lines: surely empty lines dropped, lines with equal refinement
// parts merged by joining their atoms, sorted, duplicates dropped. Absent when more than
// `MAX_LINES` remain.
std::optional<std::vector<DescrLine>> simplify_lines(std::vector<DescrLine> lines);

// The meet of two unions of lines of one kind: the pairwise product, normalised, every line
// positive. Absent on a give-up.
std::optional<std::vector<DescrLine>> meet_lines(std::span<const DescrLine> lhs,
                                                 std::span<const DescrLine> rhs);

// --- Tables -------------------------------------------------------------------------------------

// The slot-by-slot meet or join; every slot of the result is positive. One budget step on entry.
std::optional<DescrTable> combine_tables(const DescrTable& left, const DescrTable& right,
                                         TableOp op);

// The meet of two shared tables: one table twice is itself at no cost; otherwise as the meet of
// `combine_tables`, behind a new shared pointer.
std::optional<SharedTable> meet_shared_tables(const SharedTable& left, const SharedTable& right);

// Every value the table does not hold. Exact for slots of at most one line when the budget
// and the stack allow; other slots come back negated. Never gives up.
DescrTable complement_table(const DescrTable& table);

// --- Inhabitation -------------------------------------------------------------------------------

// Whether the table holds a value: empty, inhabited, or undecided (also after a give-up below).
relate::Inhabitation decide_table_inhabited(const DescrTable& table);

// The same for one slot, one line and one atom; `kind` is the slot's kind code (0..10 or 255).
relate::Inhabitation slot_inhabited(const DescrSlot& slot, uint8_t kind);
relate::Inhabitation line_inhabited(const DescrLine& line, uint8_t kind);
relate::Inhabitation atom_inhabited(const DescrAtom& atom);

// Whether some value of the kind satisfies the line's refinement part (its Refinements and its
// negated flag), and whether one satisfies a single Refinement.
relate::Inhabitation refinements_inhabited(const DescrLine& line, uint8_t kind);
relate::Inhabitation refinement_inhabited(const Refinement& refinement, uint8_t kind);

// True only when the line surely holds no value. Never gives up.
bool line_is_empty(const DescrLine& line);

// --- Builders -----------------------------------------------------------------------------------

// Every value: each slot its kind's full line.
DescrTable full_table();

// The kind's (0..10) full line in its slot, every other slot empty.
DescrTable full_slot_table(uint8_t kind);

// A positive slot holding the line (a copy of the atom under the refinement part), or no line
// when the line is surely empty.
DescrSlot line_from_atom(const DescrAtom& atom, std::span<const Refinement> refinements,
                         bool negated);

// Replaces the kind's slot by the plain line of the atom (no line when it is surely empty).
void set_slot_atom(DescrTable& table, uint8_t kind, DescrAtom atom);

// Every kind's full atom under the refinement part, each slot as `line_from_atom` builds it.
DescrTable top_table_with_refinements(std::span<const Refinement> refinements, bool negated);

}  // namespace kestrune::descr
