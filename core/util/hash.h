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
//
// `MulRotHash` is linear in each word it adds: whoever picks the words picks the slots (keys
// whose differences are multiples of a large power of two, or of the multiplier's inverse,
// share the bits that choose a slot), and a seed added to its state shifts every key alike.
// So it serves only words nobody outside chooses: addresses, numbers the program hands out,
// the schema's own keys. Words that come from outside, or are built from such words (the
// integers and positions of a path, a path's hash), go through `SeededHash`, which takes each
// word through a seeded wide multiply and mixes once more at the end (`hash_word` for a table
// probed with one such word).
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

// The seed material of `hash_bytes_word`; a table that hashes many keys under one seed draws it
// once.
struct ByteSeed {
    uint64_t s0, s1, k;
    explicit ByteSeed(uint64_t seed)
        : s0(0x243f6a8885a308d3ULL ^ seed),
          s1(0x13198a2e03707344ULL ^ detail::fold_mul(seed, HASH_MULTIPLIER)),
          k(0xa4093822299f31d0ULL ^ std::rotl(seed, 31)) {}
};

// Reduces a byte string to one word for `MulRotHash::add`; every byte counts.
inline uint64_t hash_bytes_word(const void* data, size_t n, const ByteSeed& seed) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t s0 = seed.s0;
    uint64_t s1 = seed.s1;
    const uint64_t k = seed.k;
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

inline uint64_t hash_bytes_word(const void* data, size_t n, uint64_t seed = 0) {
    return hash_bytes_word(data, n, ByteSeed(seed));
}

// A hash of a run of words under a seed, for words a sender may choose. Each word is folded
// into the state by a wide multiply of (state ^ word) with a key drawn from the seed: both
// operands carry seed material, so without the seed no choice of words steers a product, and
// a word cannot undo the ones before it (to cancel a state it would have to be that state).
// The finish multiplies once more, so the low bits a table reads depend on every bit of the
// state. One wide multiply per word and one to finish.
class SeededHash {
public:
    explicit SeededHash(uint64_t seed)
        : state_(seed ^ 0x452821e638d01377ULL), key_(std::rotl(seed, 29) ^ 0xbe5466cf34e90c6cULL) {}

    void add(uint64_t word) { state_ = detail::fold_mul(state_ ^ word, key_); }
    uint64_t finish() const { return detail::fold_mul(state_, key_ ^ 0xc0ac29b7c97c50ddULL); }

private:
    uint64_t state_;
    uint64_t key_;
};

// A finished hash of one word under a seed, for probing a table with words a sender picks: a
// wide multiply of the word, masked by seed material, with a key drawn from the seed, then a
// second one of the folded product. One round is not enough: words that differ only in their top
// bits (multiples of a large power of two) reach the low bits of the fold only through the high
// half of the product, where a key whose middle bits end in zeros leaves many of them the same.
inline uint64_t hash_word(uint64_t word, uint64_t seed) {
    const uint64_t once = detail::fold_mul(word ^ seed ^ 0x452821e638d01377ULL,
                                           std::rotl(seed, 29) ^ 0xbe5466cf34e90c6cULL);
    return detail::fold_mul(once ^ std::rotl(seed, 43),
                            std::rotl(seed, 11) ^ 0xc0ac29b7c97c50ddULL);
}

// A finished hash of a byte string under a seed.
inline uint64_t hash_bytes(const void* data, size_t n, const ByteSeed& seed) {
    MulRotHash h;
    h.add(hash_bytes_word(data, n, seed));
    return h.finish();
}

inline uint64_t hash_bytes(const void* data, size_t n, uint64_t seed) {
    return hash_bytes(data, n, ByteSeed(seed));
}

// A finished hash of a run of 32-bit words under a seed.
inline uint64_t hash_words32(const uint32_t* words, size_t n, uint64_t seed) {
    return hash_bytes(words, n * sizeof(uint32_t), seed);
}

}  // namespace kestrune
