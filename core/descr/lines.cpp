// Lines and atoms: full atoms, complements of single lines, atom combination, the normal form
// of line unions and their pairwise meet.
//
// A slot is a union of lines, and a line is an atom narrowed by a refinement part, so every
// table operation comes down to three moves on lines: meet two lines (atom meet plus refinement
// meet), complement one line (two lines: outside the atom, or inside it but failing the
// refinements), and normalise a union (drop what is surely empty, merge lines that differ only
// in their atoms, sort, cap). Negated slots are made positive by subtracting their lines one at
// a time from the kind's full line; each subtraction is a meet with a two-line complement, so a
// slot of n lines costs up to 2^n products before normalisation, which the per-pair budget step
// and the 256-line cap keep bounded.
//
// The atom algebra itself lives with each kind (integers, floats, text and sequence automata,
// set lines, record lines); this file dispatches to it and owns only the cheap flag and mask
// atoms.
#include <algorithm>
#include <utility>

#include "core/descr/dfa.h"
#include "core/descr/floats.h"
#include "core/descr/integers.h"
#include "core/descr/order.h"
#include "core/descr/record.h"
#include "core/descr/refinement_ops.h"
#include "core/descr/seq_ops.h"
#include "core/descr/set_ops.h"
#include "core/descr/table_ops.h"
#include "core/descr/unions.h"

namespace kestrune::descr {

DescrAtom full_atom(uint8_t kind) {
    switch (kind) {
        case KIND_NONE:
        case KIND_OTHER:
            return PresenceAtom{true};
        case KIND_BOOL:
            return BoolAtom{BOOL_BOTH};
        case KIND_INT:
            return intset_full();
        case KIND_FLOAT:
            return float_intervals_full();
        case KIND_STR:
            return utf8_dfa();
        case KIND_BYTES:
            return universal_dfa();
        case KIND_LIST:
        case KIND_TUPLE:
            return SeqAutomaton::full();
        case KIND_SET:
        case KIND_FROZENSET:
            return SetAtom{{SetLine::top()}, false};
        case KIND_DICT:
            return RecordAtom{{RecordLine::top()}, false};
    }
    internal_fault("full_atom: descriptor kind code without a slot");
}

DescrLine full_line(uint8_t kind) { return plain_line(full_atom(kind)); }

namespace {

// The atom of the values of its kind outside the atom.
DescrAtom complement_atom(const DescrAtom& atom) {
    switch (atom.kind()) {
        case AtomKind::presence:
            return PresenceAtom{!std::get<PresenceAtom>(atom).present};
        case AtomKind::boolean:
            return BoolAtom{static_cast<uint8_t>(BOOL_BOTH & ~std::get<BoolAtom>(atom).mask)};
        case AtomKind::integer:
            return intset_complement(std::get<IntSet>(atom));
        case AtomKind::floating:
            return complement_float_intervals(std::get<FloatIntervalList>(atom));
        case AtomKind::text:
            return complement_dfa(*std::get<SharedDfa>(atom));
        case AtomKind::sequence:
            return complement_seq_automaton(std::get<SeqAutomaton>(atom));
        case AtomKind::set:
            return complement_set_atom(std::get<SetAtom>(atom));
        case AtomKind::record:
            return complement_record_atom(std::get<RecordAtom>(atom));
    }
    internal_fault("complement_atom: unknown atom variant");
}

}  // namespace

std::array<DescrLine, 2> complement_line(const DescrLine& line, uint8_t kind) {
    DescrLine outside = plain_line(complement_atom(line.atom));
    DescrLine failing;
    failing.atom = full_atom(kind);
    failing.negated = !line.negated;
    failing.refinements = line.refinements;
    if (line.refinements.size() <= 1) {
        // One Refinement negates into a short union; more would multiply out, so they stay
        // negated for whoever meets or tests the line.
        if (auto positive = positive_refinements(line.refinements, failing.negated)) {
            failing.refinements = std::move(*positive);
            failing.negated = false;
        }
    }
    return {std::move(outside), std::move(failing)};
}

namespace {

// The refinement part of the meet of two lines, always positive: a negated side contributes
// "and not R" for each of its Refinements R, one product at a time.
std::optional<std::vector<Refinement>> meet_refinement_parts(const DescrLine& l,
                                                             const DescrLine& r) {
    std::vector<Refinement> s;
    if (!l.negated && !r.negated) {
        auto met = meet_refinement_unions(l.refinements, r.refinements);
        if (!met) return std::nullopt;
        return met;
    }
    if (!l.negated)
        s = l.refinements;
    else if (!r.negated)
        s = r.refinements;
    else
        s.emplace_back();
    for (const DescrLine* side : {&l, &r}) {
        if (!side->negated) continue;
        for (const Refinement& each : side->refinements) {
            auto met = meet_refinement_unions(s, negate_refinement(each));
            if (!met) return std::nullopt;
            s = std::move(*met);
        }
    }
    return s;
}

// The meet of two lines as one positive line (possibly empty). Absent on a give-up.
std::optional<DescrLine> meet_line_pair(const DescrLine& l, const DescrLine& r) {
    if (l.atom.index() != r.atom.index()) return std::nullopt;
    auto atom = combine_atoms(l.atom, r.atom, TableOp::meet);
    if (!atom) return std::nullopt;
    auto refinements = meet_refinement_parts(l, r);
    if (!refinements) return std::nullopt;
    DescrLine out;
    out.atom = std::move(*atom);
    out.refinements = std::move(*refinements);
    return out;
}

// One step of a pairwise product: a budget step, compaction of a long accumulator, then the meet
// of the pair appended. False on a give-up.
bool add_product(std::vector<DescrLine>& products, const DescrLine& l, const DescrLine& r) {
    if (!take_descr_step()) return false;
    if (products.size() > MAX_LINES - 1) {
        auto compacted = simplify_lines(std::move(products));
        if (!compacted) return false;
        products = std::move(*compacted);
    }
    auto line = meet_line_pair(l, r);
    if (!line) return false;
    products.push_back(std::move(*line));
    return true;
}

}  // namespace

std::optional<std::vector<DescrLine>> positive_slot_lines(std::span<const DescrLine> lines,
                                                          uint8_t kind) {
    std::vector<DescrLine> acc;
    acc.push_back(full_line(kind));
    for (const DescrLine& line : lines) {
        std::array<DescrLine, 2> outside = complement_line(line, kind);
        std::vector<DescrLine> products;
        for (const DescrLine& a : acc)
            for (const DescrLine& c : outside)
                if (!add_product(products, a, c)) return std::nullopt;
        auto next = simplify_lines(std::move(products));
        if (!next) return std::nullopt;
        acc = std::move(*next);
    }
    return acc;
}

namespace {

std::optional<SetAtom> join_set_atoms(const SetAtom& a, const SetAtom& b) {
    return join_union_atoms(a, b, complement_set_atom, meet_set_atoms, simplify_set_lines);
}

std::optional<RecordAtom> join_record_atoms(const RecordAtom& a, const RecordAtom& b) {
    return join_union_atoms(a, b, complement_record_atom, meet_record_atoms, simplify_record_lines);
}

template <class T>
const T& as(const DescrAtom& atom) {
    return std::get<T>(atom);
}

}  // namespace

std::optional<DescrAtom> combine_atoms(const DescrAtom& lhs, const DescrAtom& rhs, TableOp op) {
    if (lhs.index() != rhs.index()) return std::nullopt;
    const bool meet = op == TableOp::meet;
    switch (lhs.kind()) {
        case AtomKind::presence: {
            bool l = as<PresenceAtom>(lhs).present, r = as<PresenceAtom>(rhs).present;
            return PresenceAtom{meet ? l && r : l || r};
        }
        case AtomKind::boolean: {
            uint8_t l = as<BoolAtom>(lhs).mask, r = as<BoolAtom>(rhs).mask;
            return BoolAtom{static_cast<uint8_t>(meet ? l & r : l | r)};
        }
        case AtomKind::integer: {
            auto out = combine_intsets(as<IntSet>(lhs), as<IntSet>(rhs),
                                       meet ? interval_set_meet : interval_set_union);
            if (!out) return std::nullopt;
            return std::move(*out);
        }
        case AtomKind::floating: {
            const auto& l = as<FloatIntervalList>(lhs);
            const auto& r = as<FloatIntervalList>(rhs);
            return meet ? meet_float_intervals(l, r) : join_float_intervals(l, r);
        }
        case AtomKind::text: {
            const Dfa& l = *as<SharedDfa>(lhs);
            const Dfa& r = *as<SharedDfa>(rhs);
            auto out = meet ? meet_dfas(l, r) : join_dfas(l, r);
            if (!out) return std::nullopt;
            return std::move(*out);
        }
        case AtomKind::sequence: {
            auto out = combine_seq_automata(as<SeqAutomaton>(lhs), as<SeqAutomaton>(rhs), op);
            if (!out) return std::nullopt;
            return std::move(*out);
        }
        case AtomKind::set: {
            auto out = meet ? meet_set_atoms(as<SetAtom>(lhs), as<SetAtom>(rhs))
                            : join_set_atoms(as<SetAtom>(lhs), as<SetAtom>(rhs));
            if (!out) return std::nullopt;
            return std::move(*out);
        }
        case AtomKind::record: {
            auto out = meet ? meet_record_atoms(as<RecordAtom>(lhs), as<RecordAtom>(rhs))
                            : join_record_atoms(as<RecordAtom>(lhs), as<RecordAtom>(rhs));
            if (!out) return std::nullopt;
            return std::move(*out);
        }
    }
    internal_fault("combine_atoms: unknown atom variant");
}

namespace {

// Folds `line` into the first kept line with the same refinement part by joining the atoms;
// when there is none, or the join gives up, the line is kept on its own.
void merge_or_keep(std::vector<DescrLine>& kept, DescrLine line) {
    for (DescrLine& k : kept) {
        if (k.negated != line.negated || !refinements_eq(k.refinements, line.refinements)) continue;
        if (auto joined = combine_atoms(k.atom, line.atom, TableOp::join)) {
            k.atom = std::move(*joined);
            return;
        }
        break;
    }
    kept.push_back(std::move(line));
}

}  // namespace

std::optional<std::vector<DescrLine>> simplify_lines(std::vector<DescrLine> lines) {
    if (lines.empty()) return lines;
    std::vector<DescrLine> kept;
    kept.reserve(lines.size());
    for (DescrLine& line : lines) {
        relate::Inhabitation atom = atom_inhabited(line.atom);
        // The refinement part is classified even under an empty atom: its cost is part of the
        // normal form's spending whatever the atom says.
        relate::Inhabitation refinements = refinement_union_status(line.refinements, line.negated);
        if (atom == relate::Inhabitation::empty || refinements == relate::Inhabitation::empty)
            continue;
        merge_or_keep(kept, std::move(line));
    }
    return sort_unique_capped(std::move(kept), cmp_line, line_eq);
}

std::optional<std::vector<DescrLine>> meet_lines(std::span<const DescrLine> lhs,
                                                 std::span<const DescrLine> rhs) {
    std::vector<DescrLine> products;
    if (lhs.empty() || rhs.empty()) return products;
    for (const DescrLine& l : lhs)
        for (const DescrLine& r : rhs)
            if (!add_product(products, l, r)) return std::nullopt;
    std::vector<DescrLine> kept;
    kept.reserve(products.size());
    for (DescrLine& line : products) {
        if (line_is_empty(line)) continue;
        merge_or_keep(kept, std::move(line));
    }
    return sort_unique_capped(std::move(kept), cmp_line, line_eq);
}

}  // namespace kestrune::descr
