// The record-line algebra: meet, negation and normal form of unions of record lines, and the
// meet and positive form of record atoms.
//
// A record line is a conjunction: one condition per named key, one per key kind for the keys it
// does not name (the catch-alls), and one per existence demand. That form is closed under meet
// (named keys met key by key, each side's catch-all standing in for a key the side does not name;
// catch-alls met slot by slot; demands concatenated), and by De Morgan the complement of one line
// is a union of lines that each negate one condition: a named key present outside its table (or
// missing when required), an unnamed key of a kind outside the catch-all's table (a demand), or
// every key a demand could use outside the demand's table. So a negated atom becomes positive by
// meeting the top line with the negation of each of its lines, and everything stays exact; only
// the budget, the 256-line cap and the table meets underneath can make an operation give up.
//
// The normal form drops named keys that ask no more than their kind's catch-all, drops lines the
// emptiness test finds empty, sorts and drops duplicates. The meet normalises its accumulated
// product whenever it reaches 256 lines, so it never holds more than 257 however large its
// inputs.
#include <algorithm>
#include <utility>

#include "core/descr/order.h"
#include "core/descr/record.h"
#include "core/descr/set_ops.h"
#include "core/descr/table_ops.h"
#include "core/descr/unions.h"

namespace kestrune::descr {

std::optional<std::vector<RecordLine>> simplify_record_lines(std::vector<RecordLine> lines) {
    std::vector<RecordLine> kept;
    kept.reserve(lines.size());
    for (RecordLine& line : lines) {
        drop_redundant_keys(line);
        if (record_line_inhabited(line) == relate::Inhabitation::empty) continue;
        kept.push_back(std::move(line));
    }
    return sort_unique_capped(std::move(kept), cmp_record_line, record_line_eq);
}

namespace {

// The meet of what two lines ask under one key: both tables, and required when either requires.
std::optional<RecordValue> meet_values(const RecordValue& a, const RecordValue& b) {
    std::optional<OptionalTable> table = meet_optional_tables(a.table, b.table);
    if (!table) return std::nullopt;
    return RecordValue{std::move(*table), a.optional && b.optional};
}

bool exists_entry_eq(const ExistsEntry& a, const ExistsEntry& b) {
    return a.slot == b.slot && table_eq(a.table, b.table) &&
           record_key_set_eq(a.excluded, b.excluded);
}

std::optional<RecordLine> meet_line_pair(const RecordLine& l, const RecordLine& r) {
    RecordLine out;
    for (const RecordLine* side : {&l, &r}) {
        for (const auto& entry : side->named) {
            const RecordKey& key = entry.first;
            if (out.named.contains(key)) continue;
            std::optional<RecordValue> v =
                meet_values(record_value_for_key(l, key), record_value_for_key(r, key));
            if (!v) return std::nullopt;
            out.named.emplace(key, std::move(*v));
        }
    }
    for (size_t i = 0; i < CATCH_ALL_COUNT; ++i) {
        std::optional<RecordValue> v = meet_values(l.catch_alls[i], r.catch_alls[i]);
        if (!v) return std::nullopt;
        out.catch_alls[i] = std::move(*v);
    }
    out.exists = l.exists;
    out.exists.insert(out.exists.end(), r.exists.begin(), r.exists.end());
    std::ranges::stable_sort(out.exists, [](const ExistsEntry& a, const ExistsEntry& b) {
        return cmp_exists_entry(a, b) < 0;
    });
    auto dup = std::ranges::unique(out.exists, exists_entry_eq);
    out.exists.erase(dup.begin(), dup.end());
    return out;
}

}  // namespace

std::optional<std::vector<RecordLine>> meet_record_lines(std::span<const RecordLine> left,
                                                         std::span<const RecordLine> right) {
    std::vector<RecordLine> acc;
    if (left.empty() || right.empty()) return acc;
    for (const RecordLine& l : left) {
        for (const RecordLine& r : right) {
            if (!take_descr_step()) return std::nullopt;
            if (acc.size() > MAX_LINES - 1) {
                std::optional<std::vector<RecordLine>> compact =
                    simplify_record_lines(std::move(acc));
                if (!compact) return std::nullopt;
                acc = std::move(*compact);
            }
            std::optional<RecordLine> product = meet_line_pair(l, r);
            if (!product) return std::nullopt;
            acc.push_back(std::move(*product));
        }
    }
    return simplify_record_lines(std::move(acc));
}

namespace {

// The complement of a value table: absent (every value) complements to the shared empty table.
OptionalTable complement_optional(const OptionalTable& t) {
    return t ? OptionalTable(complement_shared_table(t)) : OptionalTable(empty_shared_table());
}

bool in_slot(const RecordKey& key, size_t slot) {
    std::optional<size_t> s = record_catch_all_slot(key.kind_code());
    return s && *s == slot;
}

}  // namespace

std::vector<RecordLine> negate_record_line(const RecordLine& line) {
    std::vector<RecordLine> out;
    out.reserve(line.named.size() + CATCH_ALL_COUNT + line.exists.size());
    // A named key present outside its table, or missing where it is required.
    for (const auto& [key, value] : line.named) {
        RecordLine l = RecordLine::top();
        l.named.emplace(key, RecordValue{complement_optional(value.table), !value.optional});
        out.push_back(std::move(l));
    }
    // An unnamed key of a kind whose value lies outside the kind's catch-all table.
    RecordKeySet named;
    for (const auto& entry : line.named) named.insert(named.end(), entry.first);
    for (size_t i = 0; i < CATCH_ALL_COUNT; ++i) {
        RecordLine l = RecordLine::top();
        l.exists.push_back(ExistsEntry{i, complement_optional(line.catch_alls[i].table), named});
        out.push_back(std::move(l));
    }
    // No key the demand could use holds a value inside its table.
    for (const ExistsEntry& e : line.exists) {
        RecordLine l = record_line_of_keys(line);
        OptionalTable outside = complement_optional(e.table);
        l.catch_alls[e.slot] = RecordValue{outside, true};
        for (const RecordKey& x : e.excluded)
            if (in_slot(x, e.slot)) l.named.emplace(x, RecordValue{nullptr, true});
        for (auto& [key, value] : l.named)
            if (line.named.contains(key) && in_slot(key, e.slot) && !e.excluded.contains(key))
                value = RecordValue{outside, true};
        out.push_back(std::move(l));
    }
    return out;
}

std::optional<RecordAtom> meet_record_atoms(const RecordAtom& left, const RecordAtom& right) {
    return meet_union_atoms<RecordAtom, RecordLine>(left, right, {RecordLine::top()},
                                                    meet_record_lines, negate_record_line);
}

std::optional<std::vector<RecordLine>> normalize_record_atom(const RecordAtom& atom) {
    if (!atom.negated) return atom.lines;
    return subtract_lines<RecordLine>({RecordLine::top()}, atom.lines, meet_record_lines,
                                      negate_record_line);
}

}  // namespace kestrune::descr
