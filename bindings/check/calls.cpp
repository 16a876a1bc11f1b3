// The remembered calls of one walk: an open-addressing table keyed by (kind, op, arguments).
#include "bindings/check/calls.h"

#include "core/util/hash.h"

namespace kestrune {

uint64_t CallMemo::hash_of(uintptr_t subject, uintptr_t other, uint32_t tag) {
    MulRotHash h;
    h.add(subject);
    h.add(other);
    h.add(tag);
    return h.finish();
}

const CallAnswer* CallMemo::find(CallKind kind, uintptr_t subject, uintptr_t other, int op) const {
    const uint32_t tag = tag_of(kind, op);
    const Slot* found = slots_.find(hash_of(subject, other, tag), [&](const Slot& s) {
        return s.tag == tag && s.subject == subject && s.other == other;
    });
    return found ? &answers_[found->answer] : nullptr;
}

const CallAnswer& CallMemo::store(CallKind kind, uintptr_t subject, uintptr_t other, int op,
                                  PyObject* keep, CallAnswer answer) {
    if (keep) kept_.push_back(py::Ref::borrow(keep));
    // `other` is a class, a predicate, a bound, a constant or a name of the schema's: the
    // validator keeps those alive.
    const uint32_t tag = tag_of(kind, op);
    auto [slot, fresh] = slots_.place(hash_of(subject, other, tag), [&](const Slot& s) {
        return s.tag == tag && s.subject == subject && s.other == other;
    });
    if (!fresh) {
        answers_[slot->answer] = std::move(answer);
        return answers_[slot->answer];
    }
    answers_.push_back(std::move(answer));
    *slot = {subject, other, tag, static_cast<uint32_t>(answers_.size() - 1)};
    return answers_.back();
}

}  // namespace kestrune
