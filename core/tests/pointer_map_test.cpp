// A map emptied for reuse holds nothing of what it held: a small one is cleared in place (by a
// fill of its bytes where the values are numbers or pointers), a large one gives its slots up.
#include "core/util/pointer_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace kestrune {
namespace {

template <class V>
V value_of(uintptr_t key) {
    if constexpr (std::is_same_v<V, std::string>)
        return std::to_string(key);
    else if constexpr (std::is_pointer_v<V>)
        return reinterpret_cast<V>(key * 8);
    else
        return static_cast<V>(key % 3 + 1);
}

template <class V>
class PointerMapClear : public ::testing::Test {};
using Values = ::testing::Types<bool, uint8_t, uint64_t, double, const int*, std::string>;
TYPED_TEST_SUITE(PointerMapClear, Values);

TYPED_TEST(PointerMapClear, ForgetsEveryKey) {
    using V = TypeParam;
    // 5 keys take 16 slots and 20 take 64 (both cleared in place); 100 take 256 (given up).
    for (uintptr_t count : {uintptr_t{5}, uintptr_t{20}, uintptr_t{100}}) {
        SCOPED_TRACE(count);
        PointerMap<V> map;
        for (uintptr_t k = 1; k <= count; ++k) map.insert(k * 64, value_of<V>(k));
        map.clear();
        EXPECT_EQ(map.size(), 0u);
        for (uintptr_t k = 1; k <= count; ++k) EXPECT_FALSE(map.contains(k * 64)) << k;
        size_t visited = 0;
        map.for_each([&](uintptr_t, const V&) { ++visited; });
        EXPECT_EQ(visited, 0u);
        // Reused: a key held before is new again and holds the value given now.
        auto [stored, fresh] = map.insert(64, value_of<V>(7));
        EXPECT_TRUE(fresh);
        EXPECT_EQ(*stored, value_of<V>(7));
        EXPECT_EQ(map.size(), 1u);
    }
}

}  // namespace
}  // namespace kestrune
