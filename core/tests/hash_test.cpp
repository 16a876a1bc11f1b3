// The hash family: every byte of a key counts, seeds separate what they should, and words a
// sender picks do not pick slots.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "core/util/hash.h"

namespace kestrune {
namespace {

// Keys of one length that share everything but a few middle bytes: a hash that reads only the
// ends of a key (or a tag cut from one) sends them all to one slot.
std::string middle_key(std::size_t length, int i) {
    std::string s(length, 'x');
    const std::string mid = std::to_string(100000 + i);
    s.replace(length / 2 - 3, mid.size(), mid);
    return s;
}

class MiddleBytes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MiddleBytes, KeysDifferingOnlyInTheMiddleSpreadOverSlots) {
    const std::size_t length = GetParam();
    std::set<std::uint64_t> full;
    std::set<std::uint64_t> slots;  // the low 12 bits, as a table of 4096 slots would see them
    const int n = 4000;
    for (int i = 0; i < n; ++i) {
        const std::string k = middle_key(length, i);
        const std::uint64_t h = hash_bytes(k.data(), k.size(), process_hash_seed());
        full.insert(h);
        slots.insert(h & 4095);
    }
    EXPECT_EQ(full.size(), static_cast<std::size_t>(n));
    // 4000 random throws into 4096 slots fill about 2500 of them.
    EXPECT_GT(slots.size(), 2000u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, MiddleBytes, ::testing::Values(12, 20, 33, 64, 200),
                         [](const auto& info) { return std::to_string(info.param) + "_bytes"; });

TEST(HashSeed, ProcessSeedIsStableAndNonZero) {
    EXPECT_NE(process_hash_seed(), 0u);
    EXPECT_EQ(process_hash_seed(), process_hash_seed());
}

TEST(HashSeed, SeedChangesTheHash) {
    const std::string k = "a key of some forty bytes, long enough....";
    std::set<std::uint64_t> seen;
    for (const std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3},
                                     std::uint64_t{1} << 63, process_hash_seed()})
        seen.insert(hash_bytes(k.data(), k.size(), seed));
    EXPECT_EQ(seen.size(), 5u);
}

// A block whose second word is the mixing constant must not zero the product and so forget
// the bytes before it: keys that differ only ahead of such a block still differ.
TEST(HashSeed, NoBlockErasesWhatCameBefore) {
    const std::uint64_t constant = 0xa4093822299f31d0ULL;
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 64; ++i) {
        std::string k(48, 'y');
        k[0] = static_cast<char>(i);
        std::memcpy(k.data() + 8, &constant, 8);
        seen.insert(hash_bytes(k.data(), k.size(), process_hash_seed()));
    }
    EXPECT_EQ(seen.size(), 64u);
}

// ---------------------------------------------------------------------------------------------
// Words a sender picks. A hash linear in each word (`MulRotHash`) lets keys be chosen to share
// slots; the seeded hash must spread the very same keys.

constexpr std::uint64_t SLOTS = 4096;  // as a table of 4096 slots reads a hash: its low 12 bits

// The inverse of an odd number modulo 2^64 (Newton's iteration doubles the correct bits).
constexpr std::uint64_t inverse_of(std::uint64_t odd) {
    std::uint64_t x = odd;
    for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
    return x;
}

struct ChosenWords {
    const char* name;
    std::uint64_t (*word)(std::uint64_t i);
    // What the linear hash was given for the word.
    std::uint64_t (*linear_input)(std::uint64_t word);
};

std::uint64_t itself(std::uint64_t word) { return word; }

// Multiples of 2^52: the product with the multiplier is 0 in every bit the rotation brings into a
// slot number. And words whose product with the multiplier stays below 2^38, the bits the
// rotation leaves above the slot number: every one lands in slot 0, whatever the table's size.
// The last are integer keys as the report once hashed them (key * 3 + 1) to the same end.
const ChosenWords CHOSEN[] = {
    {"multiples_of_a_power_of_two", [](std::uint64_t i) { return i << 52; }, itself},
    {"below_the_slot_bits_after_the_multiply",
     [](std::uint64_t i) { return i * inverse_of(HASH_MULTIPLIER); }, itself},
    {"integer_keys_of_a_path",
     [](std::uint64_t i) { return (i * inverse_of(HASH_MULTIPLIER) - 1) * inverse_of(3); },
     [](std::uint64_t key) { return key * 3 + 1; }},
};

class ChosenKeys : public ::testing::TestWithParam<ChosenWords> {};

std::uint64_t linear_of(const ChosenWords& chosen, std::uint64_t word) {
    MulRotHash h;
    // As the report hashed a path: the parent's hash (the empty path's, 0), then the segment.
    h.add(0);
    h.add(chosen.linear_input(word));
    return h.finish();
}

TEST_P(ChosenKeys, CollideUnderTheLinearHashAndSpreadUnderTheSeededOne) {
    const ChosenWords& chosen = GetParam();
    const int n = 4000;
    std::set<std::uint64_t> linear_slots, seeded_slots;
    for (int i = 1; i <= n; ++i) {
        const std::uint64_t word = chosen.word(static_cast<std::uint64_t>(i));
        linear_slots.insert(linear_of(chosen, word) & (SLOTS - 1));
        seeded_slots.insert(hash_word(word, process_hash_seed()) & (SLOTS - 1));
    }
    // The keys are what they claim: one slot for all under the linear hash.
    ASSERT_EQ(linear_slots.size(), 1u);
    // 4000 random throws into 4096 slots fill about 2500 of them.
    EXPECT_GT(seeded_slots.size(), 2000u);
}

TEST_P(ChosenKeys, SpreadAfterACommonFirstWord) {
    // A path's hash takes its parent's hash, then the segment: one parent, chosen segments.
    const ChosenWords& chosen = GetParam();
    std::set<std::uint64_t> slots;
    for (int i = 1; i <= 4000; ++i) {
        SeededHash h(process_hash_seed());
        h.add(12345);
        h.add(chosen.word(static_cast<std::uint64_t>(i)));
        slots.insert(h.finish() & (SLOTS - 1));
    }
    EXPECT_GT(slots.size(), 2000u);
}

INSTANTIATE_TEST_SUITE_P(Words, ChosenKeys, ::testing::ValuesIn(CHOSEN),
                         [](const auto& info) { return std::string(info.param.name); });

// In a linear hash a second word can undo what the first did: (a + d, b - d * multiplier) hashes
// as (a, b) does. The seeded hash keeps such pairs apart.
TEST(SeededHash, ALaterWordCannotCancelAnEarlierOne) {
    std::set<std::uint64_t> linear, seeded;
    for (std::uint64_t d = 0; d < 64; ++d) {
        const std::uint64_t a = 7 + d;
        const std::uint64_t b = 11 - d * HASH_MULTIPLIER;
        MulRotHash l;
        l.add(a);
        l.add(b);
        linear.insert(l.finish());
        SeededHash h(process_hash_seed());
        h.add(a);
        h.add(b);
        seeded.insert(h.finish());
    }
    ASSERT_EQ(linear.size(), 1u);
    EXPECT_EQ(seeded.size(), 64u);
}

TEST(SeededHash, SeedAndOrderChangeTheHash) {
    std::set<std::uint64_t> seen;
    for (const std::uint64_t seed :
         {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{1} << 63, process_hash_seed()}) {
        SeededHash forward(seed), backward(seed);
        forward.add(1);
        forward.add(2);
        backward.add(2);
        backward.add(1);
        seen.insert(forward.finish());
        seen.insert(backward.finish());
    }
    EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace kestrune
