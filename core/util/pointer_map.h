// A small open-addressing map keyed by non-zero addresses of shared storage.
//
// Walks over trees with shared subtrees (reachability, rewrites, node counts) key their memo by
// the address of a shared allocation, and a validator's lookup tables key their entries the
// same way. Linear probing over a power-of-two table, multiply-rotate hash, growth at half
// load; no deletion, which none of them needs. Lookups never allocate.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/util/hash.h"

namespace kestrune {

template <class V>
class PointerMap {
public:
    // The value stored under `key`, or null.
    V* find(uintptr_t key) { return const_cast<V*>(std::as_const(*this).find(key)); }
    const V* find(uintptr_t key) const {
        if (slots_.empty()) return nullptr;
        size_t mask = slots_.size() - 1;
        for (size_t i = index(key, mask);; i = (i + 1) & mask) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == 0) return nullptr;
        }
    }
    bool contains(uintptr_t key) const { return find(key) != nullptr; }
    // Inserts `key` with `value` unless present; answers the stored value and whether it is new.
    std::pair<V*, bool> insert(uintptr_t key, V value) {
        return insert(key, std::move(value), [](size_t) {});
    }
    // The same, telling `moved(n)` of the entries a growth moves, a few thousand at a time: a map
    // of millions takes longer to grow than a signal may wait. `moved` may throw, which leaves
    // the map unfit for use.
    template <class Moved>
    std::pair<V*, bool> insert(uintptr_t key, V value, Moved&& moved) {
        if ((size_ + 1) * 2 > slots_.size()) grow(moved);
        size_t mask = slots_.size() - 1;
        for (size_t i = index(key, mask);; i = (i + 1) & mask) {
            if (slots_[i].key == key) return {&slots_[i].value, false};
            if (slots_[i].key == 0) {
                slots_[i].key = key;
                slots_[i].value = std::move(value);
                ++size_;
                return {&slots_[i].value, true};
            }
        }
    }
    // Inserts `key` with `value`, replacing (and dropping) a value already stored under it.
    void insert_or_assign(uintptr_t key, V value) {
        auto [stored, fresh] = insert(key, V{});
        (void)fresh;
        *stored = std::move(value);
    }
    size_t size() const { return size_; }
    // Empties the map; a small one keeps its slots for the next use.
    void clear() {
        if (size_ == 0) return;
        if (slots_.size() <= 64) {
            // A number's, enum's or pointer's zero is all zero bits: one fill of the bytes, where
            // the compiler otherwise writes each slot's key and value (and skips the padding) one
            // by one.
            if constexpr (std::is_arithmetic_v<V> || std::is_enum_v<V> || std::is_pointer_v<V>)
                std::memset(static_cast<void*>(slots_.data()), 0, slots_.size() * sizeof(Entry));
            else
                std::fill(slots_.begin(), slots_.end(), Entry{});
        } else
            slots_ = std::vector<Entry>();
        size_ = 0;
    }
    template <class F>
    void for_each(F&& f) {
        for (auto& s : slots_)
            if (s.key) f(s.key, s.value);
    }
    template <class F>
    void for_each(F&& f) const {
        for (const auto& s : slots_)
            if (s.key) f(s.key, s.value);
    }

private:
    struct Entry {
        uintptr_t key = 0;
        V value{};
    };
    static size_t index(uintptr_t key, size_t mask) {
        MulRotHash h;
        h.add(key);
        return h.finish() & mask;
    }
    static constexpr size_t MOVES_TOLD = 4096;

    template <class Moved>
    void grow(Moved&& moved) {
        std::vector<Entry> old = std::move(slots_);
        const size_t size = old.empty() ? 16 : old.size() * 2;
        if (size <= MOVES_TOLD) {  // too small to wait on: grown at once, with no pieces to count
            slots_.assign(size, Entry{});
            size_ = 0;
            for (auto& e : old)
                if (e.key) insert(e.key, std::move(e.value));
            return;
        }
        // The new slots are cleared a piece at a time, each told as a few thousand moves: most of
        // a large map's growth is spent touching its new memory.
        slots_ = std::vector<Entry>();
        slots_.reserve(size);
        while (slots_.size() < size) {
            slots_.resize(std::min(size, slots_.size() + MOVES_TOLD));
            if (slots_.size() < size) moved(MOVES_TOLD);
        }
        size_ = 0;
        for (auto& e : old) {
            if (!e.key) continue;
            insert(e.key, std::move(e.value));
            if (size_ % MOVES_TOLD == 0) moved(MOVES_TOLD);
        }
    }
    std::vector<Entry> slots_;
    size_t size_ = 0;
};

}  // namespace kestrune
