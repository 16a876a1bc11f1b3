// The hash family: every byte of a key counts, and seeds separate what they should.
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

}  // namespace
}  // namespace kestrune
