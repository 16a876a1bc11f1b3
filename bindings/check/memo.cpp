// The remembered answers of one walk: an open-addressing table keyed by (value, definition, kind).
#include "bindings/check/memo.h"

#include "core/util/hash.h"

namespace kestrune {

size_t WalkMemo::slot_of(uintptr_t identity, uint32_t definition, uint32_t kind) const {
    MulRotHash h;
    h.add(identity);
    h.add((static_cast<uint64_t>(definition) << 32) | kind);
    return static_cast<size_t>(h.finish()) & (slots_.size() - 1);
}

const WalkMemo::Entry* WalkMemo::find(uintptr_t identity, uint32_t definition,
                                      uint32_t kind) const {
    if (size_ == 0) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot_of(identity, definition, kind);; i = (i + 1) & mask) {
        const Entry& e = slots_[i];
        if (e.definition == UINT32_MAX) return nullptr;
        if (e.identity == identity && e.definition == definition && e.kind == kind) return &e;
    }
}

void WalkMemo::grow() {
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Entry{});
    size_ = 0;
    const size_t mask = slots_.size() - 1;
    for (const Entry& e : old) {
        if (e.definition == UINT32_MAX) continue;
        size_t i = slot_of(e.identity, e.definition, e.kind);
        while (slots_[i].definition != UINT32_MAX) i = (i + 1) & mask;
        slots_[i] = e;
        ++size_;
    }
}

void WalkMemo::store(Entry entry, Report report) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    present_ |=
        1u << ((entry.kind & 3) * CLASS_COUNT + static_cast<uint32_t>(class_of(entry.kind)));
    if (report) {
        reports_.push_back(std::move(report));
        entry.report = static_cast<uint32_t>(reports_.size());
    }
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot_of(entry.identity, entry.definition, entry.kind);; i = (i + 1) & mask) {
        Entry& e = slots_[i];
        if (e.definition == UINT32_MAX) {
            e = entry;
            ++size_;
            return;
        }
        if (e.identity == entry.identity && e.definition == entry.definition &&
            e.kind == entry.kind) {
            e = entry;
            return;
        }
    }
}

}  // namespace kestrune
