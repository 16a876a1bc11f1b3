// The polled stable sort orders as std::stable_sort does, and gives up when told to stop.
#include "core/util/polled_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace kestrune {
namespace {

struct SortCase {
    const char* name;
    size_t size;
    int distinct;  // keys drawn from this many values: few make long runs of ties
};

class PolledSort : public ::testing::TestWithParam<SortCase> {};

// Sizes around the insertion runs and the merge widths, with many ties: the order of equal keys
// must be the order they came in.
TEST_P(PolledSort, OrdersAsTheStandardStableSort) {
    const SortCase& c = GetParam();
    std::mt19937 random(static_cast<unsigned>(c.size));
    std::vector<int> keys(c.size);
    for (int& k : keys) k = static_cast<int>(random() % static_cast<unsigned>(c.distinct));
    std::vector<uint32_t> order(c.size);
    std::iota(order.begin(), order.end(), 0u);
    std::vector<uint32_t> expected = order;
    auto less = [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; };
    std::stable_sort(expected.begin(), expected.end(), less);
    uint64_t told = 0;
    ASSERT_TRUE(polled_stable_sort(order, less, [&](uint32_t steps) {
        told += steps;
        return false;
    }));
    EXPECT_EQ(order, expected);
    // Every position is placed once by the runs and once per merge pass.
    size_t passes = 0;
    for (size_t width = 32; width < c.size; width *= 2) ++passes;
    EXPECT_EQ(told, c.size * (passes + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolledSort,
    ::testing::Values(SortCase{"empty", 0, 1}, SortCase{"one", 1, 1}, SortCase{"one_run", 32, 5},
                      SortCase{"run_and_one", 33, 5}, SortCase{"uneven_merges", 1000, 7},
                      SortCase{"all_equal", 5000, 1}, SortCase{"distinct", 20000, 1 << 30},
                      SortCase{"ties_past_a_poll", 70001, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Told to stop, it stops there: no more steps are told and the order is a permutation still.
TEST(PolledSortStop, GivesUpWhenTold) {
    std::vector<uint32_t> order(100000);
    std::iota(order.rbegin(), order.rend(), 0u);
    int asked = 0;
    EXPECT_FALSE(polled_stable_sort(order, std::less<uint32_t>(),
                                    [&](uint32_t) { return ++asked == 5000; }));
    EXPECT_EQ(asked, 5000);
    std::vector<uint32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint32_t> all(order.size());
    std::iota(all.begin(), all.end(), 0u);
    EXPECT_EQ(sorted, all);
}

}  // namespace
}  // namespace kestrune
