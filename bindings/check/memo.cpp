// The remembered answers of one walk: an open-addressing table keyed by (value, definition, kind).
#include "bindings/check/memo.h"

#include "core/util/hash.h"

namespace kestrune {

uint64_t WalkMemo::hash_of(uintptr_t identity, uint32_t definition, uint32_t kind) {
    MulRotHash h;
    h.add(identity);
    h.add((static_cast<uint64_t>(definition) << 32) | kind);
    return h.finish();
}

const WalkMemo::Entry* WalkMemo::find(uintptr_t identity, uint32_t definition,
                                      uint32_t kind) const {
    return slots_.find(hash_of(identity, definition, kind), [&](const Entry& e) {
        return e.identity == identity && e.definition == definition && e.kind == kind;
    });
}

void WalkMemo::store(Entry entry, Report report) {
    present_ |= uint64_t{1} << ((entry.kind & 15) * CLASS_COUNT +
                                static_cast<uint32_t>(class_of(entry.kind)));
    if (report) {
        reports_.push_back(std::move(report));
        entry.report = static_cast<uint32_t>(reports_.size());
    }
    // An entry of the same key is replaced.
    *slots_
         .place(entry.hash(),
                [&](const Entry& e) {
                    return e.identity == entry.identity && e.definition == entry.definition &&
                           e.kind == entry.kind;
                })
         .first = entry;
}

}  // namespace kestrune
