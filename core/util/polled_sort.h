// A stable sort that looks at pending signals while it sorts.
//
// A set's report is ordered by the texts of its failing elements, and a million of them take
// most of a second to sort: longer than a signal may wait, and `std::stable_sort` cannot be
// stopped. This is a plain bottom-up merge sort of an order (positions into what is sorted):
// runs of RUN positions sorted by insertion, then merged pairwise in passes through a buffer of
// the same size. The positions placed are steps told to the caller's `stop`, a run or at most a
// few thousand at a time; when it answers true the sort gives up, leaving the order some
// permutation of itself.
// Equal items keep their order: a merge takes from the left run unless the right one's item is
// less.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/util/interrupt.h"

namespace kestrune {

// Sorts `order` by `less` (a strict weak order of its entries); `stop(steps)` is told the steps
// done since it was last asked and answers whether to give up. False when it gave up.
template <class Index, class Less, class Stop>
bool polled_stable_sort(std::vector<Index>& order, Less&& less, Stop&& stop) {
    constexpr size_t RUN = 32;
    const size_t n = order.size();
    for (size_t begin = 0; begin < n; begin += RUN) {
        const size_t end = std::min(n, begin + RUN);
        for (size_t i = begin + 1; i < end; ++i) {
            const Index x = order[i];
            size_t j = i;
            for (; j > begin && less(x, order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = x;
        }
        if (stop(static_cast<uint32_t>(end - begin))) return false;
    }
    std::vector<Index> merged(n);
    for (size_t width = RUN; width < n; width *= 2) {
        for (size_t begin = 0; begin < n; begin += 2 * width) {
            const size_t middle = std::min(n, begin + width);
            const size_t end = std::min(n, begin + 2 * width);
            size_t left = begin, right = middle, at = begin;
            while (at < end) {
                const size_t chunk = std::min(end, at + INTERRUPT_POLL_STEPS);
                const size_t steps = chunk - at;
                for (; at < chunk; ++at) {
                    const bool from_left =
                        left < middle && (right == end || !less(order[right], order[left]));
                    merged[at] = from_left ? order[left++] : order[right++];
                }
                if (stop(static_cast<uint32_t>(steps))) return false;
            }
        }
        order.swap(merged);
    }
    return true;
}

}  // namespace kestrune
