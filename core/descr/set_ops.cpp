// Set lines: products, the normal form, complements and the emptiness test of set atoms, and
// the shared-table operations they are built on.
//
// A `SetLine` (P; N1..Nk) holds the sets whose elements all lie in P and which, for each i, have
// an element outside Ni. This form is closed under meet (positives met, negatives concatenated)
// and the complement of one line is an exact union of k + 1 lines (an element outside P, or all
// elements inside some Ni). So a negated atom becomes positive by meeting the top line with the
// complement of each of its lines, and every operation stays exact; only the budget, the
// 256-line cap and the table operations underneath can make one give up.
//
// The normal form restricts each negative to the positive (an element outside Ni ∩ P is one
// outside Ni, since all elements lie in P), keeps only the largest negatives (an element outside
// the larger one is outside the smaller), drops a line whose negative holds its positive (no set
// escapes it) and drops duplicates. Inclusions are asked of `table_included`; an undecided answer
// never removes anything.
//
// Emptiness has one trap the line form does not show: Python sets hold hashable values only, and
// equal values collapse, so False, 0 and 0.0 (and True, 1 and 1.0) can never be two elements of
// one set. "Each negative alone leaves some element of P" therefore does not prove a set exists:
// the elements may be lists, or True and 1 may be needed as two different elements. A line with
// negatives is called inhabited only when a set can be named: for each negative, an element of P
// outside it drawn from a plain line (no required class, no attribute) of the None, bool, int,
// float, str or bytes slot, with the elements of all negatives taken from at most one of the
// bool, int and float slots. Anything else the proof cannot settle is undecided.
#include "core/descr/set_ops.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/descr/budget.h"
#include "core/descr/order.h"
#include "core/descr/refinement_ops.h"
#include "core/descr/table_ops.h"
#include "core/descr/unions.h"

namespace kestrune::descr {

using relate::Inhabitation;

// --- Shared tables ------------------------------------------------------------------------------

SharedTable complement_shared_table(const SharedTable& t) {
    tick_descr_step();
    return share_table(complement_table(*t));
}

std::optional<OptionalTable> meet_optional_tables(const OptionalTable& a, const OptionalTable& b) {
    if (!a) return b;
    if (!b) return a;
    std::optional<SharedTable> met = meet_shared_tables(a, b);
    if (!met) return std::nullopt;
    return OptionalTable(std::move(*met));
}

namespace {

// b met with the complement of a: the values of b outside a. `a` must be present.
std::optional<OptionalTable> outside_of(const SharedTable& a, const OptionalTable& b) {
    return meet_optional_tables(b, complement_shared_table(a));
}

Inclusion inclusion_of(Inhabitation outside) {
    switch (outside) {
        case Inhabitation::empty:
            return Inclusion::included;
        case Inhabitation::inhabited:
            return Inclusion::not_included;
        case Inhabitation::undecided:
            break;
    }
    return Inclusion::undecided;
}

// Emptiness of an optional table: an absent one holds every value.
Inhabitation optional_table_inhabited(const OptionalTable& t) {
    return t ? decide_table_inhabited(*t) : Inhabitation::inhabited;
}

}  // namespace

Inclusion table_included(const OptionalTable& a, const OptionalTable& b) {
    if (!a) return Inclusion::included;
    std::optional<OptionalTable> outside = outside_of(a, b);
    if (!outside) return Inclusion::undecided;
    return inclusion_of(optional_table_inhabited(*outside));
}

std::optional<SharedTable> join_shared_tables(const SharedTable& a, const SharedTable& b) {
    if (a == b) return a;
    std::optional<DescrTable> joined = combine_tables(*a, *b, TableOp::join);
    if (!joined) return std::nullopt;
    return share_table(std::move(*joined));
}

// --- Set lines and set atoms --------------------------------------------------------------------

std::vector<SetLine> top_set_lines() { return {SetLine::top()}; }

std::vector<SetLine> complement_set_line(const SetLine& line) {
    std::vector<SetLine> out;
    out.reserve(line.negatives.size() + 1);
    out.push_back(SetLine{nullptr, {line.positive}});
    for (const OptionalTable& n : line.negatives) out.push_back(SetLine{n, {}});
    return out;
}

SetAtom complement_set_atom(const SetAtom& atom) {
    SetAtom flipped{atom.lines, !atom.negated};
    if (flipped.lines.size() <= 1) {
        std::optional<std::vector<SetLine>> positive = normalize_set_atom(flipped);
        if (positive) return SetAtom{std::move(*positive), false};
    }
    return flipped;
}

RecordAtom complement_record_atom(const RecordAtom& atom) {
    RecordAtom flipped{atom.lines, !atom.negated};
    if (flipped.lines.size() <= 1) {
        std::optional<std::vector<RecordLine>> positive = normalize_record_atom(flipped);
        if (positive) return RecordAtom{std::move(*positive), false};
    }
    return flipped;
}

namespace {

// The line with its negatives restricted to its positive and reduced to the largest, sorted; or
// an empty optional inside the result when the line surely holds nothing.
std::optional<std::optional<SetLine>> normalize_set_line(SetLine line) {
    std::vector<OptionalTable> kept;
    kept.reserve(line.negatives.size());
    for (const OptionalTable& negative : line.negatives) {
        std::optional<OptionalTable> n = meet_optional_tables(negative, line.positive);
        if (!n) return std::nullopt;
        if (std::ranges::any_of(kept, [&](const OptionalTable& k) {
                return table_included(k, *n) == Inclusion::included;
            }))
            continue;
        std::erase_if(kept, [&](const OptionalTable& k) {
            return table_included(*n, k) == Inclusion::included;
        });
        kept.push_back(std::move(*n));
    }
    std::ranges::stable_sort(kept, [](const OptionalTable& a, const OptionalTable& b) {
        return cmp_optional_table(a, b) < 0;
    });
    for (const OptionalTable& n : kept)
        if (table_included(n, line.positive) == Inclusion::included)
            return std::optional<SetLine>();
    line.negatives = std::move(kept);
    return std::optional<SetLine>(std::move(line));
}

}  // namespace

std::optional<std::vector<SetLine>> simplify_set_lines(std::vector<SetLine> lines) {
    std::vector<SetLine> out;
    for (SetLine& line : lines) {
        std::optional<std::optional<SetLine>> normal = normalize_set_line(std::move(line));
        if (!normal) return std::nullopt;
        if (!*normal) continue;
        if (std::ranges::any_of(out, [&](const SetLine& k) { return set_line_eq(k, **normal); }))
            continue;
        out.push_back(std::move(**normal));
    }
    if (out.size() > MAX_LINES) return std::nullopt;
    std::ranges::stable_sort(
        out, [](const SetLine& a, const SetLine& b) { return cmp_set_line(a, b) < 0; });
    return out;
}

std::optional<std::vector<SetLine>> meet_set_lines(std::span<const SetLine> a,
                                                   std::span<const SetLine> b) {
    std::vector<SetLine> acc;
    for (const SetLine& x : a) {
        for (const SetLine& y : b) {
            if (!take_descr_step()) return std::nullopt;
            if (acc.size() > MAX_LINES - 1) {
                std::optional<std::vector<SetLine>> compact = simplify_set_lines(std::move(acc));
                if (!compact) return std::nullopt;
                acc = std::move(*compact);
            }
            std::optional<OptionalTable> positive = meet_optional_tables(x.positive, y.positive);
            if (!positive) return std::nullopt;
            SetLine product{std::move(*positive), x.negatives};
            product.negatives.insert(product.negatives.end(), y.negatives.begin(),
                                     y.negatives.end());
            acc.push_back(std::move(product));
        }
    }
    return simplify_set_lines(std::move(acc));
}

std::optional<SetAtom> meet_set_atoms(const SetAtom& a, const SetAtom& b) {
    return meet_union_atoms<SetAtom, SetLine>(a, b, top_set_lines(), meet_set_lines,
                                              complement_set_line);
}

std::optional<std::vector<SetLine>> normalize_set_atom(const SetAtom& atom) {
    if (!atom.negated) return atom.lines;
    return subtract_lines<SetLine>(top_set_lines(), atom.lines, meet_set_lines,
                                   complement_set_line);
}

namespace {

// The slots whose elements can stand in a named set: the hashable kinds whose equal values
// collapse predictably. Bool, int and float values collapse with one another.
constexpr std::array<uint8_t, 6> ELEMENT_KINDS = {KIND_NONE,  KIND_BOOL, KIND_INT,
                                                  KIND_FLOAT, KIND_STR,  KIND_BYTES};
constexpr uint8_t kind_bit(uint8_t kind) { return static_cast<uint8_t>(1u << kind); }
constexpr uint8_t NUMERIC_BITS = kind_bit(KIND_BOOL) | kind_bit(KIND_INT) | kind_bit(KIND_FLOAT);

// Whether some Refinement of the part holds for plain values of the kind: one that requires no
// class and says nothing of attributes (a literal that admits any value or none at all says
// nothing). Builtin values have attributes of their own, so any other literal may exclude them.
bool admits_plain_values(const DescrLine& line) {
    std::optional<RefinementUnion> positive = positive_refinements(line.refinements, line.negated);
    if (!positive) return false;
    return std::ranges::any_of(*positive, [](const Refinement& r) {
        return r.required_classes.empty() &&
               std::ranges::all_of(r.attributes, [](const auto& entry) {
                   return entry.second.optional && !entry.second.table;
               });
    });
}

// A bit per element kind (bit k for kind k) for which the table surely holds a plain value.
uint8_t plain_element_kinds(const DescrTable& table) {
    uint8_t kinds = 0;
    for (uint8_t kind : ELEMENT_KINDS) {
        const DescrSlot& slot = table.slot_of_kind(kind);
        std::optional<std::vector<DescrLine>> positive;
        if (slot.negated) {
            positive = positive_slot_lines(slot.lines, kind);
            if (!positive) continue;
        }
        std::span<const DescrLine> lines = slot.negated ? *positive : slot.lines;
        for (const DescrLine& line : lines) {
            if (atom_inhabited(line.atom) == Inhabitation::inhabited && admits_plain_values(line)) {
                kinds |= kind_bit(kind);
                break;
            }
        }
    }
    return kinds;
}

// Whether one element per entry can be picked from the kinds it offers, the numeric ones all of
// one kind so that no two picked elements collapse into one.
bool can_pick_elements(std::span<const uint8_t> offered) {
    for (uint8_t numeric : {kind_bit(KIND_BOOL), kind_bit(KIND_INT), kind_bit(KIND_FLOAT)}) {
        uint8_t allowed = static_cast<uint8_t>((0xFF & ~NUMERIC_BITS) | numeric);
        if (std::ranges::all_of(offered, [&](uint8_t k) { return (k & allowed) != 0; }))
            return true;
    }
    return false;
}

Inhabitation set_line_inhabited(const SetLine& line) {
    if (line.negatives.empty()) return Inhabitation::inhabited;  // the empty set
    std::vector<OptionalTable> outside;  // per negative, the elements of P outside it
    outside.reserve(line.negatives.size());
    bool unsure = false;
    for (const OptionalTable& n : line.negatives) {
        if (!n) return Inhabitation::empty;
        std::optional<OptionalTable> rest = outside_of(n, line.positive);
        if (!rest) {
            unsure = true;
            continue;
        }
        switch (inclusion_of(optional_table_inhabited(*rest))) {
            case Inclusion::included:
                return Inhabitation::empty;
            case Inclusion::undecided:
                unsure = true;
                break;
            case Inclusion::not_included:
                outside.push_back(std::move(*rest));
                break;
        }
    }
    if (unsure) return Inhabitation::undecided;
    std::vector<uint8_t> offered;
    offered.reserve(outside.size());
    for (const OptionalTable& t : outside) {
        // An absent table is every value: any element kind will do.
        offered.push_back(t ? plain_element_kinds(*t) : 0xFF);
    }
    return can_pick_elements(offered) ? Inhabitation::inhabited : Inhabitation::undecided;
}

}  // namespace

Inhabitation set_atom_inhabited(const SetAtom& atom) {
    std::optional<std::vector<SetLine>> lines = normalize_set_atom(atom);
    if (!lines) return Inhabitation::undecided;
    return any_inhabited(*lines, set_line_inhabited);
}

}  // namespace kestrune::descr
