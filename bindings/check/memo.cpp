// The remembered answers of one walk: an open-addressing table keyed by (value, definition, kind).
#include "bindings/check/memo.h"

#include "core/util/hash.h"

namespace kestrune {

uint64_t WalkMemo::hash_of(uintptr_t identity, uint32_t definition, uint32_t kind, uint32_t path) {
    MulRotHash h;
    h.add(identity);
    h.add((static_cast<uint64_t>(definition) << 32) | kind);
    if (path) h.add(path);
    return h.finish();
}

const WalkMemo::Entry* WalkMemo::find(uintptr_t identity, uint32_t definition, uint32_t kind,
                                      uint32_t path) const {
    return slots_.find(hash_of(identity, definition, kind, path), [&](const Entry& e) {
        return e.identity == identity && e.definition == definition && e.kind == kind &&
               e.path == path;
    });
}

void WalkMemo::store(Entry entry, Report report) {
    present_ |= uint64_t{1} << ((entry.kind & 15) * CLASS_COUNT +
                                static_cast<uint32_t>(class_of(entry.kind)));
    if (report) {
        reports_.push_back(std::move(report));
        entry.report = static_cast<uint32_t>(reports_.size());
    }
    paths_ = paths_ || entry.path != 0;
    // An entry of the same key is replaced.
    *slots_
         .place(entry.hash(),
                [&](const Entry& e) {
                    return e.identity == entry.identity && e.definition == entry.definition &&
                           e.kind == entry.kind && e.path == entry.path;
                })
         .first = entry;
}

}  // namespace kestrune
