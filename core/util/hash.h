// The one hash family of the project: the node interner, the open-addressing maps, the JSON key
// tables and key cache, and the DFA state tables all hash through here.
//
// One 64-bit state; adding a word is one add and one multiply, finishing is one rotate. Byte
// strings are first folded into a single word by a short wide-multiply mix over the whole
// string, so hashing a key costs a few multiplies per 16 bytes.
//
// Seeds. Tables whose keys come from outside (JSON object keys, states a text drives a DFA
// into) hash with `process_hash_seed()`, a random value drawn once per process, so a document
// cannot be built ahead of time to make its keys collide. Both operands of every wide multiply
// carry seed material: a fixed operand would let one chosen block zero the product and erase
// everything hashed before it, whatever the seed. Tables keyed by the schema author's own
// input use the seed 0, which keeps them reproducible. This is a fast table hash, not a
// cryptographic one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

namespace kestrune {

inline constexpr uint64_t HASH_MULTIPLIER = 0xf1357aea2e62a9c5ULL;

struct MulRotHash {
    uint64_t state = 0;

    void add(uint64_t word) { state = (state + word) * HASH_MULTIPLIER; }
    uint64_t finish() const { return std::rotl(state, 26); }
};

namespace detail {

inline uint64_t read64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // the project builds for little-endian targets only
}

inline uint64_t read32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline uint64_t fold_mul(uint64_t a, uint64_t b) {
    unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

}  // namespace detail

// The per-process seed of tables keyed by outside input; never 0.
inline uint64_t process_hash_seed() {
    static const uint64_t seed = [] {
        uint64_t s = 0;
        try {
            std::random_device device;
            s = (static_cast<uint64_t>(device()) << 32) ^ device();
        } catch (...) {}
        // Mix in an address, which address-space randomisation varies per process, in case the
        // device is missing or deterministic.
        static const char anchor = 0;
        s ^= detail::fold_mul(reinterpret_cast<uintptr_t>(&anchor) ^ HASH_MULTIPLIER,
                              0x9e3779b97f4a7c15ULL);
        return s | 1;
    }();
    return seed;
}

// Reduces a byte string to one word for `MulRotHash::add`; every byte counts.
inline uint64_t hash_bytes_word(const void* data, size_t n, uint64_t seed = 0) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t s0 = 0x243f6a8885a308d3ULL ^ seed;
    uint64_t s1 = 0x13198a2e03707344ULL ^ detail::fold_mul(seed, HASH_MULTIPLIER);
    const uint64_t k = 0xa4093822299f31d0ULL ^ std::rotl(seed, 31);
    if (n == 0) {
    } else if (n <= 3) {
        s0 ^= p[0];
        s1 ^= (static_cast<uint64_t>(p[n - 1]) << 8) | p[n / 2];
    } else if (n <= 7) {
        s0 ^= detail::read32(p);
        s1 ^= detail::read32(p + n - 4);
    } else if (n <= 16) {
        s0 ^= detail::read64(p);
        s1 ^= detail::read64(p + n - 8);
    } else {
        for (size_t off = 0; off < n - 16; off += 16) {
            uint64_t x = detail::read64(p + off);
            uint64_t y = detail::read64(p + off + 8);
            uint64_t t = detail::fold_mul(s0 ^ x, k ^ y ^ s1);
            s0 = s1;
            s1 = t;
        }
        s0 ^= detail::read64(p + n - 16);
        s1 ^= detail::read64(p + n - 8);
    }
    return detail::fold_mul(s0, s1 ^ k) ^ n;
}

// A finished hash of a byte string under a seed.
inline uint64_t hash_bytes(const void* data, size_t n, uint64_t seed) {
    MulRotHash h;
    h.add(hash_bytes_word(data, n, seed));
    return h.finish();
}

// A finished hash of a run of 32-bit words under a seed.
inline uint64_t hash_words32(const uint32_t* words, size_t n, uint64_t seed) {
    return hash_bytes(words, n * sizeof(uint32_t), seed);
}

}  // namespace kestrune
