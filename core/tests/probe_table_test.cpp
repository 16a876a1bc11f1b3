// Open addressing over composite keys: growth and colliding chains keep every key apart.
#include "core/util/probe_table.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kestrune {
namespace {

// Two-word keys whose hashes collide in few values, so that chains run long and cross each other
// when the table grows.
struct PairSlot {
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t value = 0;
    bool filled = false;
    bool used() const { return filled; }
    uint64_t hash() const { return hash_of(a, b); }
    static uint64_t hash_of(uint32_t a, uint32_t b) { return (a + b) % 7; }
};

uint32_t* place(ProbeTable<PairSlot>& table, uint32_t a, uint32_t b, bool& fresh) {
    auto [slot, is_new] = table.place(PairSlot::hash_of(a, b),
                                      [&](const PairSlot& s) { return s.a == a && s.b == b; });
    if (is_new) *slot = {a, b, 0, true};
    fresh = is_new;
    return &slot->value;
}

const PairSlot* find(const ProbeTable<PairSlot>& table, uint32_t a, uint32_t b) {
    return table.find(PairSlot::hash_of(a, b),
                      [&](const PairSlot& s) { return s.a == a && s.b == b; });
}

TEST(ProbeTable, KeepsEveryKeyThroughGrowthWithCollidingHashes) {
    ProbeTable<PairSlot> table;
    EXPECT_EQ(find(table, 1, 2), nullptr);
    for (uint32_t a = 0; a < 40; ++a)
        for (uint32_t b = 0; b < 25; ++b) {
            bool fresh = false;
            *place(table, a, b, fresh) = a * 100 + b;
            ASSERT_TRUE(fresh) << a << "," << b;
        }
    EXPECT_EQ(table.size(), 1000u);
    for (uint32_t a = 0; a < 40; ++a)
        for (uint32_t b = 0; b < 25; ++b) {
            const PairSlot* s = find(table, a, b);
            ASSERT_NE(s, nullptr) << a << "," << b;
            EXPECT_EQ(s->value, a * 100 + b);
        }
    // Keys with a hash already in use, but not stored.
    EXPECT_EQ(find(table, 40, 0), nullptr);
    EXPECT_EQ(find(table, 3, 25), nullptr);
}

TEST(ProbeTable, PlacingAStoredKeyAgainAnswersItsSlot) {
    ProbeTable<PairSlot> table;
    bool fresh = false;
    *place(table, 5, 6, fresh) = 11;
    ASSERT_TRUE(fresh);
    *place(table, 6, 5, fresh) = 12;  // same hash, other key
    ASSERT_TRUE(fresh);
    uint32_t* again = place(table, 5, 6, fresh);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(*again, 11u);
    EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace kestrune
