// Record key lookups: what a record line asks under a key or an unnamed key of a kind, which named
// keys say nothing beyond their kind's catch-all, which could meet an existence demand, and which
// keys are twins.
//
// A line keeps one catch-all per key kind and an entry per named key, and a named key overrides
// its kind's catch-all for exactly that key. Keys are compared by the key order, which keeps the
// twins apart (false and 0, true and 1 are one dict key to Python but two keys here): a lookup of
// the bool key true never answers the entry of the int key 1. Only the emptiness test relates
// twins, through `has_twin_key`.
#include <algorithm>

#include "core/descr/order.h"
#include "core/descr/record.h"

namespace kestrune::descr {

std::optional<size_t> record_catch_all_slot(uint8_t kind) {
    switch (kind) {
        case KIND_NONE:
        case KIND_BOOL:
        case KIND_INT:
        case KIND_FLOAT:
        case KIND_STR:
        case KIND_BYTES:
            return kind;
        case KIND_TUPLE:
            return 6;
        case KIND_FROZENSET:
            return 7;
        default:
            return std::nullopt;
    }
}

RecordValue record_kind_slot(const RecordLine& line, uint8_t kind) {
    if (std::optional<size_t> slot = record_catch_all_slot(kind)) return line.catch_alls[*slot];
    // No dict key has this kind (or it is only ever described through slot 8): such a key may
    // not hold any value, and may be missing.
    return RecordValue{empty_shared_table(), true};
}

RecordValue record_value_for_key(const RecordLine& line, const RecordKey& key) {
    auto it = line.named.find(key);
    if (it != line.named.end()) return it->second;
    return record_kind_slot(line, key.kind_code());
}

bool is_redundant_key(const RecordLine& line, const RecordKey& key, const RecordValue& value) {
    RecordValue catch_all = record_kind_slot(line, key.kind_code());
    return value.optional == catch_all.optional && table_eq(value.table, catch_all.table);
}

void drop_redundant_keys(RecordLine& line) {
    std::erase_if(line.named, [&](const auto& entry) {
        return is_redundant_key(line, entry.first, entry.second);
    });
}

bool has_twin_key(std::span<const RecordKey> keys, const RecordKey& k) {
    std::optional<RecordKey> twin = k.twin();
    return twin && std::ranges::find(keys, *twin) != keys.end();
}

RecordLine record_line_of_keys(const RecordLine& line) {
    RecordLine out = RecordLine::top();
    for (const auto& entry : line.named)
        out.named.emplace_hint(out.named.end(), entry.first, RecordValue{nullptr, true});
    return out;
}

std::vector<RecordKey> record_keys_for_entry(const RecordLine& line, const ExistsEntry& entry) {
    std::vector<RecordKey> keys;
    for (const auto& named : line.named) {
        const RecordKey& key = named.first;
        std::optional<size_t> slot = record_catch_all_slot(key.kind_code());
        if (!slot || *slot != entry.slot || entry.excluded.contains(key)) continue;
        keys.push_back(key);
    }
    return keys;
}

}  // namespace kestrune::descr
