// Tables: slot-by-slot meet, join and complement, and the builders that wrap atoms into slots.
//
// No value has two kinds, so every table operation is twelve independent slot operations with
// the slot's kind code. Results of meet and join are always positive slots: a meet subtracts
// each line of a negated side from the other side (or from the kind's full line) one at a time,
// and a join first makes a negated side positive. The complement is lazy: it is exact only for
// slots of at most one line, where it costs two products, and writes every other slot as the
// same lines negated, which is exact as a description and leaves the work to whoever meets or
// tests the slot later. That is what lets it never give up, also with the budget spent.
#include <utility>

#include "core/descr/table_ops.h"

namespace kestrune::descr {

namespace {

// The meet of two slots of one kind; absent on a give-up.
std::optional<std::vector<DescrLine>> meet_slots(const DescrSlot& l, const DescrSlot& r,
                                                 uint8_t kind) {
    if (!l.negated && !r.negated) {
        if (l.lines.empty() || r.lines.empty()) return std::vector<DescrLine>{};
        return meet_lines(l.lines, r.lines);
    }
    std::vector<DescrLine> seed;
    if (l.negated && r.negated)
        seed.push_back(full_line(kind));
    else
        seed = l.negated ? r.lines : l.lines;
    for (const DescrSlot* side : {&l, &r}) {
        if (!side->negated) continue;
        for (const DescrLine& x : side->lines) {
            std::array<DescrLine, 2> outside = complement_line(x, kind);
            auto met = meet_lines(seed, outside);
            if (!met) return std::nullopt;
            seed = std::move(*met);
        }
    }
    return seed;
}

// The join of two slots of one kind; absent on a give-up.
std::optional<std::vector<DescrLine>> join_slots(const DescrSlot& l, const DescrSlot& r,
                                                 uint8_t kind) {
    std::vector<DescrLine> lines;
    for (const DescrSlot* side : {&l, &r}) {
        if (side->negated) {
            auto positive = positive_slot_lines(side->lines, kind);
            if (!positive) return std::nullopt;
            for (DescrLine& line : *positive) lines.push_back(std::move(line));
        } else {
            lines.insert(lines.end(), side->lines.begin(), side->lines.end());
        }
    }
    if (lines.empty()) return lines;
    return simplify_lines(std::move(lines));
}

std::optional<DescrTable> combine_slots(const DescrTable& left, const DescrTable& right,
                                        TableOp op) {
    DescrTable out;
    for (size_t i = 0; i < SLOT_COUNT; ++i) {
        const uint8_t kind = slot_kind(i);
        auto lines = op == TableOp::meet ? meet_slots(left.slots[i], right.slots[i], kind)
                                         : join_slots(left.slots[i], right.slots[i], kind);
        if (!lines) return std::nullopt;
        out.slots[i].lines = std::move(*lines);
    }
    return out;
}

}  // namespace

std::optional<DescrTable> combine_tables(const DescrTable& left, const DescrTable& right,
                                         TableOp op) {
    if (!take_descr_step()) return std::nullopt;
    return combine_slots(left, right, op);
}

std::optional<SharedTable> meet_shared_tables(const SharedTable& left, const SharedTable& right) {
    // A null pointer is read as the table of every value, as an optional table would be.
    if (left == right || !right) return left;
    if (!left) return right;
    if (!take_descr_step()) return std::nullopt;
    auto met = combine_slots(*left, *right, TableOp::meet);
    if (!met) return std::nullopt;
    return share_table(std::move(*met));
}

DescrTable complement_table(const DescrTable& table) {
    // Below the stack floor a slot stays negated, as one the budget cannot make positive.
    const bool positive_allowed = !descr_stack_exhausted();
    DescrTable out;
    for (size_t i = 0; i < SLOT_COUNT; ++i) {
        const DescrSlot& in = table.slots[i];
        DescrSlot& slot = out.slots[i];
        if (in.negated || in.lines.size() >= 2) {
            slot.lines = in.lines;
            slot.negated = !in.negated;
        } else if (in.lines.empty()) {
            slot.lines.push_back(full_line(slot_kind(i)));
        } else if (auto exact = positive_allowed ? positive_slot_lines(in.lines, slot_kind(i))
                                                 : std::nullopt) {
            slot.lines = std::move(*exact);
        } else {
            slot.lines = in.lines;
            slot.negated = true;
        }
    }
    return out;
}

DescrTable full_table() {
    DescrTable out;
    for (size_t i = 0; i < SLOT_COUNT; ++i) out.slots[i].lines.push_back(full_line(slot_kind(i)));
    return out;
}

DescrSlot line_from_atom(const DescrAtom& atom, std::span<const Refinement> refinements,
                         bool negated) {
    DescrLine line;
    line.atom = atom;
    line.refinements.assign(refinements.begin(), refinements.end());
    line.negated = negated;
    DescrSlot slot;
    if (!line_is_empty(line)) slot.lines.push_back(std::move(line));
    return slot;
}

void set_slot_atom(DescrTable& table, uint8_t kind, DescrAtom atom) {
    DescrLine line = plain_line(std::move(atom));
    DescrSlot& slot = table.slot_of_kind(kind);
    slot.negated = false;
    slot.lines.clear();
    if (!line_is_empty(line)) slot.lines.push_back(std::move(line));
}

DescrTable full_slot_table(uint8_t kind) {
    if (kind > KIND_DICT) internal_fault("full_slot_table: kind code outside 0..10");
    DescrTable out;
    set_slot_atom(out, kind, full_atom(kind));
    return out;
}

DescrTable top_table_with_refinements(std::span<const Refinement> refinements, bool negated) {
    DescrTable out;
    for (size_t i = 0; i < SLOT_COUNT; ++i)
        out.slots[i] = line_from_atom(full_atom(slot_kind(i)), refinements, negated);
    return out;
}

}  // namespace kestrune::descr
