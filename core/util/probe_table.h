// Open addressing for tables whose keys are more than one word: linear probing over a
// power-of-two array of slots, growth at half load (or at `MaxLoadPercent`, for tables of small
// slots that hold many entries and can take longer probe runs), no deletion.
//
// The slot type holds the key and whatever goes with it, and says whether it is in use
// (`used()`) and what its hash is (`hash()`, kept or computed again from the key); when two keys
// are the same is the caller's to say, at each lookup. Tables keyed by one address use
// `PointerMap` instead.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrune {

template <class Slot, unsigned MaxLoadPercent = 50>
class ProbeTable {
    static_assert(MaxLoadPercent >= 10 && MaxLoadPercent <= 90);

public:
    // The slot in use for `hash` that `same` accepts, or null.
    template <class Same>
    const Slot* find(uint64_t hash, Same&& same) const {
        if (size_ == 0) return nullptr;
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (!s.used()) return nullptr;
            if (same(s)) return &s;
        }
    }

    // The slot in use for `hash` that `same` accepts (second: false), else the free slot where a
    // key of that hash goes (second: true), which the caller fills before the table is used again.
    template <class Same>
    std::pair<Slot*, bool> place(uint64_t hash, Same&& same) {
        return place(hash, same, [](size_t) {});
    }
    // The same, telling `moved(n)` of the entries a growth moves, a few thousand at a time: a
    // table of millions takes longer to grow than a signal may wait. `moved` may throw, which
    // leaves the table unfit for use.
    template <class Same, class Moved>
    std::pair<Slot*, bool> place(uint64_t hash, Same&& same, Moved&& moved) {
        if ((size_ + 1) * 100 > slots_.size() * MaxLoadPercent) grow(moved);
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (!s.used()) {
                ++size_;
                return {&s, true};
            }
            if (same(s)) return {&s, false};
        }
    }

    // The slots filled so far.
    size_t size() const { return size_; }

    // Empties the table; a small one keeps its slots for the next use.
    void clear() {
        if (size_ == 0) return;
        if (slots_.size() <= SMALL)
            std::fill(slots_.begin(), slots_.end(), Slot{});
        else
            slots_ = std::vector<Slot>();
        size_ = 0;
    }

    // Calls `f` on every slot in use, in table order.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_)
            if (s.used()) f(s);
    }

private:
    static constexpr size_t SMALL = 64;

    static constexpr size_t MOVES_TOLD = 4096;

    template <class Moved>
    void grow(Moved&& moved) {
        std::vector<Slot> old = std::move(slots_);
        const size_t size = old.empty() ? 16 : old.size() * 2;
        // The new slots are cleared a piece at a time, each told as a few thousand moves: most of
        // a large table's growth is spent touching its new memory.
        slots_ = std::vector<Slot>();
        slots_.reserve(size);
        while (slots_.size() < size) {
            slots_.resize(std::min(size, slots_.size() + MOVES_TOLD));
            if (slots_.size() < size) moved(MOVES_TOLD);
        }
        const size_t mask = slots_.size() - 1;
        size_t untold = 0;
        for (Slot& s : old) {
            if (!s.used()) continue;
            size_t i = s.hash() & mask;
            while (slots_[i].used()) i = (i + 1) & mask;
            slots_[i] = std::move(s);
            if (++untold == MOVES_TOLD) {
                moved(untold);
                untold = 0;
            }
        }
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
};

}  // namespace kestrune
