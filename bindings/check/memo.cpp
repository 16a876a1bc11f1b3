// The remembered answers of one walk: open-addressing tables keyed by (value, definition, kind).
#include "bindings/check/memo.h"

#include "core/util/hash.h"

namespace kestrune {

// The definition fills the high half of one 64-bit word and the kind the low half; a zero path
// adds nothing to the hash.
uint64_t WalkMemo::hash_of(uintptr_t identity, uint32_t definition, uint32_t kind, uint32_t path) {
    MulRotHash h;
    h.add(identity);
    h.add((static_cast<uint64_t>(definition) << 32) | kind);
    if (path) h.add(path);
    return h.finish();
}

const WalkMemo::Entry* WalkMemo::Table::find(uintptr_t identity, uint32_t definition, uint32_t kind,
                                             uint32_t path) const {
    const uint64_t hash = hash_of(identity, definition, kind, path);
    const auto h32 = static_cast<uint32_t>(hash);
    // Slots keep the hash's low 32 bits, so most mismatches are rejected before reading the entry;
    // slot indices are one-based, hence index - 1.
    const Slot* slot = slots_.find(hash, [&](const Slot& s) {
        if (s.hash32 != h32) return false;
        const Entry& e = at(s.index - 1);
        return e.identity == identity && e.definition == definition && e.kind == kind &&
               e.path == path;
    });
    return slot ? &at(slot->index - 1) : nullptr;
}

void WalkMemo::Table::store(Entry entry, Report report) {
    const uint64_t hash = hash_of(entry.identity, entry.definition, entry.kind, entry.path);
    const auto h32 = static_cast<uint32_t>(hash);
    auto [slot, fresh] = slots_.place(hash, [&](const Slot& s) {
        if (s.hash32 != h32) return false;
        const Entry& e = at(s.index - 1);
        return e.identity == entry.identity && e.definition == entry.definition &&
               e.kind == entry.kind && e.path == entry.path;
    });
    // A replaced entry's findings give way to the new ones in their place.
    entry.report = fresh ? 0 : at(slot->index - 1).report;
    // Report indices are one-based, with 0 for none: a replaced entry's existing index is
    // overwritten even by an empty report, while a new non-empty report is appended.
    if (entry.report) {
        reports_[entry.report - 1] = std::move(report);
    } else if (report) {
        reports_.push_back(std::move(report));
        entry.report = static_cast<uint32_t>(reports_.size());
    }
    if (!fresh) {
        at(slot->index - 1) = entry;
        return;
    }
    // A cleared table keeps its first block.
    if (const uint32_t block = block_of(count_).first; block >= blocks_.size())
        blocks_.push_back(std::make_unique<Entry[]>(block == 0 ? FIRST : BLOCK));
    // count_ grows before the slot takes it, so position 0 is recorded as index 1.
    at(count_++) = entry;
    *slot = {h32, count_};
}

void WalkMemo::forget_paths() {
    std::vector<PyObject*> last;
    {
        LastReferences held(last);
        // When clear() fails, a fresh Table takes the old one's place.
        if (!on_paths_.clear()) on_paths_ = Table();
    }
    // The references gathered into last go to kept_ only after the guard's scope has ended.
    for (PyObject* value : last) kept_.push_back(py::Ref::steal(value));
}

}  // namespace kestrune
