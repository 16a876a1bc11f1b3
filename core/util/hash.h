// The multiply-rotate hash used by the node interner and by the project's open-addressing maps.
//
// One 64-bit state; adding a word is one add and one multiply, finishing is one rotate. Byte
// strings are first folded into a single word by a short wide-multiply mix, so hashing a record
// key costs a handful of multiplies whatever its length. Not collision-resistant against an
// adversary: nothing keyed by outside input relies on it for more than speed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Reduces a byte string to one word for `MulRotHash::add`.
inline uint64_t hash_bytes_word(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t s0 = 0x243f6a8885a308d3ULL;
    uint64_t s1 = 0x13198a2e03707344ULL;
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
            uint64_t t = detail::fold_mul(s0 ^ x, 0xa4093822299f31d0ULL ^ y);
            s0 = s1;
            s1 = t;
        }
        s0 ^= detail::read64(p + n - 16);
        s1 ^= detail::read64(p + n - 8);
    }
    return detail::fold_mul(s0, s1) ^ n;
}

}  // namespace kestrune
