// The remembered calls of one walk: an open-addressing table keyed by (kind, op, arguments).
#include "bindings/check/calls.h"

#include "core/util/hash.h"

namespace kestrune {

size_t CallMemo::slot_of(uintptr_t subject, uintptr_t other, uint32_t tag) const {
    MulRotHash h;
    h.add(subject);
    h.add(other);
    h.add(tag);
    return static_cast<size_t>(h.finish()) & (slots_.size() - 1);
}

const CallAnswer* CallMemo::find(CallKind kind, uintptr_t subject, uintptr_t other, int op) const {
    if (size_ == 0) return nullptr;
    const uint32_t tag = tag_of(kind, op);
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot_of(subject, other, tag);; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.tag == 0) return nullptr;
        if (s.tag == tag && s.subject == subject && s.other == other) return &answers_[s.answer];
    }
}

void CallMemo::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 32 : old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.tag == 0) continue;
        size_t i = slot_of(s.subject, s.other, s.tag);
        while (slots_[i].tag != 0) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

const CallAnswer& CallMemo::store(CallKind kind, uintptr_t subject, uintptr_t other, int op,
                                  PyObject* keep, CallAnswer answer) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    if (keep) kept_.push_back(py::Ref::borrow(keep));
    // `other` is a class, a predicate, a bound, a constant or a name of the schema's: the
    // validator keeps those alive.
    const uint32_t tag = tag_of(kind, op);
    const size_t mask = slots_.size() - 1;
    size_t i = slot_of(subject, other, tag);
    while (slots_[i].tag != 0) {
        Slot& s = slots_[i];
        if (s.tag == tag && s.subject == subject && s.other == other) {
            answers_[s.answer] = std::move(answer);
            return answers_[s.answer];
        }
        i = (i + 1) & mask;
    }
    answers_.push_back(std::move(answer));
    slots_[i] = {subject, other, tag, static_cast<uint32_t>(answers_.size() - 1)};
    ++size_;
    return answers_.back();
}

}  // namespace kestrune
