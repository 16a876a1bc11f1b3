// The remembered calls of one walk: an open-addressing table keyed by (kind, op, arguments).
#include "bindings/check/calls.h"

#include "core/util/hash.h"

namespace kestrune {

uint64_t CallMemo::hash_of(const Key& key) {
    MulRotHash h;
    h.add(key.subject);
    h.add(key.other);
    h.add(key.tag);
    return h.finish();
}

int64_t CallMemo::position(const Key& key) const {
    if (keys_.size() <= FEW) {
        for (size_t i = 0; i < keys_.size(); ++i)
            if (keys_[i] == key) return static_cast<int64_t>(i);
        return -1;
    }
    const uint64_t h = hash_of(key);
    const TableSlot* found = slots_.find(h, [&](const TableSlot& s) {
        return s.h == h && keys_[s.index - 1] == key;
    });
    return found ? static_cast<int64_t>(found->index - 1) : -1;
}

void CallMemo::index(uint32_t position) {
    const uint64_t h = hash_of(keys_[position]);
    auto [slot, fresh] = slots_.place(h, [](const TableSlot&) { return false; });
    (void)fresh;
    *slot = {h, position + 1};
}

const CallAnswer* CallMemo::find(CallKind kind, uintptr_t subject, uintptr_t other, int op) const {
    const int64_t at = position({subject, other, tag_of(kind, op)});
    return at < 0 ? nullptr : &answers_[static_cast<size_t>(at)];
}

const CallAnswer& CallMemo::store(CallKind kind, uintptr_t subject, uintptr_t other, int op,
                                  PyObject* keep, CallAnswer answer) {
    if (keep) kept_.push_back(py::Ref::borrow(keep));
    // `other` is a class, a predicate, a bound, a constant or a name of the schema's: the
    // validator keeps those alive.
    const Key key{subject, other, tag_of(kind, op)};
    if (const int64_t at = position(key); at >= 0) {
        answers_[static_cast<size_t>(at)] = std::move(answer);
        return answers_[static_cast<size_t>(at)];
    }
    keys_.push_back(key);
    answers_.push_back(std::move(answer));
    const auto count = static_cast<uint32_t>(keys_.size());
    if (count == FEW + 1)
        for (uint32_t i = 0; i < count; ++i) index(i);
    else if (count > FEW + 1)
        index(count - 1);
    return answers_.back();
}

}  // namespace kestrune
