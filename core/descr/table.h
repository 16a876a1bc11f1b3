// Descriptor tables: the set of Python values a schema denotes, split by kind into twelve slots
// of lines, each line an atom of its kind met with a union of refinements.
//
// Layout:
//   DescrTable  slots[12]: slots 0..10 for the kind codes 0..10 (None, bool, int, float, str,
//               bytes, list, tuple, set, frozenset, dict), slot 11 for every other object (kind
//               code 255). The table is the union of its slots; no value has two kinds, so every
//               operation on two tables works slot by slot. A default-built table is the empty
//               table: twelve positive slots without lines.
//   DescrSlot   lines (a union) and `negated`: with it set the slot holds every value of its
//               kind outside the union, so a negated slot without lines holds the whole kind.
//   DescrLine   atom, refinements (a union of Refinement conjunctions) and `negated`: the atom's
//               values that satisfy the union, or with `negated` those that satisfy none of it.
//               One empty Refinement, not negated, is the plain line of the atom; no Refinement,
//               not negated, holds nothing; no Refinement, negated, is the whole atom again.
//   DescrAtom   the kind-specific set, one of eight variants numbered as they sort (AtomKind):
//               0 presence (None, other objects), 1 bool mask, 2 IntSet, 3 FloatIntervalList,
//               4 shared Dfa (str: over the UTF-8 encoding; bytes: over the bytes),
//               5 SeqAutomaton (list, tuple), 6 SetAtom (set, frozenset), 7 RecordAtom (dict).
//
// Tables are values: the result of a translation or of an operation belongs to its holder, and a
// table nested in an atom or refinement is moved behind a `SharedTable` and never changed again.
// Copying a line copies its containers and adds one reference to each `Dfa` and shared table in
// it, so clones are cheap however deep the nesting. Tables are compared by content, never by
// address (`order.h`).
//
// Operations that may give up for work or at a cap answer `std::nullopt`; every caller passes
// that up unchanged (see `budget.h`).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <variant>
#include <vector>

#include "core/descr/budget.h"
#include "core/descr/dfa.h"
#include "core/descr/floats.h"
#include "core/descr/integers.h"
#include "core/descr/kinds.h"
#include "core/descr/record.h"
#include "core/descr/refinement.h"
#include "core/descr/seq.h"
#include "core/descr/set_line.h"
#include "core/descr/shared_table.h"

namespace kestrune::descr {

// Slot 0 (None) and slot 11 (other objects): all values of the kind, or none.
struct PresenceAtom {
    bool present = false;

    friend bool operator==(const PresenceAtom&, const PresenceAtom&) = default;
    friend std::strong_ordering operator<=>(const PresenceAtom&, const PresenceAtom&) = default;
};

inline constexpr uint8_t BOOL_FALSE = 1;
inline constexpr uint8_t BOOL_TRUE = 2;
inline constexpr uint8_t BOOL_BOTH = 3;

// Slot 1: a mask of BOOL_FALSE and BOOL_TRUE.
struct BoolAtom {
    uint8_t mask = 0;

    friend bool operator==(const BoolAtom&, const BoolAtom&) = default;
    friend std::strong_ordering operator<=>(const BoolAtom&, const BoolAtom&) = default;
};

using AtomVariant = std::variant<PresenceAtom, BoolAtom, IntSet, FloatIntervalList, SharedDfa,
                                 SeqAutomaton, SetAtom, RecordAtom>;

// The atom of a line. It is the variant itself (so `std::get`, `std::visit` and
// `std::holds_alternative` apply), with equality and order of its own: the variant's would
// compare the shared `Dfa` by address.
struct DescrAtom : AtomVariant {
    using AtomVariant::AtomVariant;
    using AtomVariant::operator=;

    AtomKind kind() const { return static_cast<AtomKind>(index()); }
};

static_assert(
    std::is_same_v<std::variant_alternative_t<size_t(AtomKind::integer), AtomVariant>, IntSet>);
static_assert(
    std::is_same_v<std::variant_alternative_t<size_t(AtomKind::text), AtomVariant>, SharedDfa>);
static_assert(
    std::is_same_v<std::variant_alternative_t<size_t(AtomKind::record), AtomVariant>, RecordAtom>);

struct DescrLine {
    DescrAtom atom;
    std::vector<Refinement> refinements;
    bool negated = false;
};

// The line of the whole atom: one empty Refinement, not negated.
inline DescrLine plain_line(DescrAtom atom) {
    DescrLine line;
    line.atom = std::move(atom);
    line.refinements.emplace_back();
    return line;
}

struct DescrSlot {
    std::vector<DescrLine> lines;
    bool negated = false;
};

struct DescrTable {
    std::array<DescrSlot, SLOT_COUNT> slots;

    // The slot of a kind code (0..10 or 255); any other code is an internal fault.
    DescrSlot& slot_of_kind(uint8_t kind) { return slots[kind_slot(kind)]; }
    const DescrSlot& slot_of_kind(uint8_t kind) const { return slots[kind_slot(kind)]; }
};

// Structural equality and the total orders (nested tables compared by content); defined in
// order.cpp, where the named orders of the algebra live.
bool operator==(const DescrAtom& a, const DescrAtom& b);
std::strong_ordering operator<=>(const DescrAtom& a, const DescrAtom& b);
bool operator==(const DescrLine& a, const DescrLine& b);
std::strong_ordering operator<=>(const DescrLine& a, const DescrLine& b);
bool operator==(const DescrSlot& a, const DescrSlot& b);
std::strong_ordering operator<=>(const DescrSlot& a, const DescrSlot& b);
bool operator==(const DescrTable& a, const DescrTable& b);
std::strong_ordering operator<=>(const DescrTable& a, const DescrTable& b);

}  // namespace kestrune::descr
