// Float interval lists: the closed form, normalisation, complement, meet, join and the orders.
//
// Everything is computed on total-order keys. Between -inf and +inf, neighbouring floats have
// neighbouring keys, so a closed interval is an interval of keys and moving an open bound inward
// is a +1 or -1 on its key. The zeros are keys -1 (-0.0) and 0 (+0.0); the closed form lets a
// lower bound stop on -0.0 and an upper bound on +0.0 only, so every interval holds both zeros or
// neither and key arithmetic never splits them. Complement, meet and join of normalised lists
// keep that property on their own (a gap next to an interval that holds the zeros starts or ends
// one float past them), so they emit normalised lists without a second pass: the meet walks both
// lists once, the join merges two sorted runs.
#include "core/descr/floats.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

namespace kestrune::descr {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

constexpr int64_t key_of(double x) {
    int64_t b = std::bit_cast<int64_t>(x);
    return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

constexpr int64_t KEY_NEG_INF = key_of(-INF);
constexpr int64_t KEY_POS_INF = key_of(INF);
constexpr int64_t KEY_NEG_ZERO = -1;
constexpr int64_t KEY_POS_ZERO = 0;

FloatInterval from_keys(int64_t lower, int64_t upper) {
    return FloatInterval{float_from_key(lower), 1, float_from_key(upper), 1};
}

bool lower_first(const FloatInterval& a, const FloatInterval& b) {
    return key_of(a.lower) < key_of(b.lower);
}

// The merge pass over closed intervals sorted by lower key: intervals whose keys overlap or
// touch become one.
std::vector<FloatInterval> merge_sorted(const std::vector<FloatInterval>& sorted) {
    std::vector<FloatInterval> out;
    out.reserve(sorted.size());
    for (const FloatInterval& c : sorted) {
        if (!out.empty() && key_of(c.lower) <= key_of(out.back().upper) + 1) {
            if (key_of(c.upper) > key_of(out.back().upper)) out.back().upper = c.upper;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::strong_ordering cmp_bound(double a, double b) { return key_of(a) <=> key_of(b); }

}  // namespace

int64_t float_key(double x) { return key_of(x); }

double float_from_key(int64_t key) {
    // The key map only flips bits below the sign, so it is its own inverse.
    return std::bit_cast<double>(key ^ static_cast<int64_t>(static_cast<uint64_t>(key >> 63) >> 1));
}

std::optional<FloatInterval> closed_float_interval(double lower, bool lower_closed, double upper,
                                                   bool upper_closed) {
    int64_t lo = key_of(lower);
    int64_t hi = key_of(upper);
    if (lo > KEY_POS_INF || hi < KEY_NEG_INF) return std::nullopt;
    if (lo < KEY_NEG_INF) lo = KEY_NEG_INF, lower_closed = true;
    if (hi > KEY_POS_INF) hi = KEY_POS_INF, upper_closed = true;
    if (lo == KEY_NEG_ZERO || lo == KEY_POS_ZERO) {
        lo = lower_closed ? KEY_NEG_ZERO : KEY_POS_ZERO + 1;
    } else if (!lower_closed) {
        if (lo == KEY_POS_INF) return std::nullopt;
        ++lo;
    }
    if (hi == KEY_NEG_ZERO || hi == KEY_POS_ZERO) {
        hi = upper_closed ? KEY_POS_ZERO : KEY_NEG_ZERO - 1;
    } else if (!upper_closed) {
        if (hi == KEY_NEG_INF) return std::nullopt;
        --hi;
    }
    if (lo > hi) return std::nullopt;
    return from_keys(lo, hi);
}

FloatIntervalList float_intervals_full() {
    return FloatIntervalList{{FloatInterval{-INF, 1, INF, 1}}, 1};
}

FloatIntervalList normalize_float_intervals(FloatIntervalList list) {
    std::vector<FloatInterval> closed;
    closed.reserve(list.intervals.size());
    for (const FloatInterval& i : list.intervals) {
        if (auto c = closed_float_interval(i.lower, i.lower_closed, i.upper, i.upper_closed))
            closed.push_back(*c);
    }
    if (!std::is_sorted(closed.begin(), closed.end(), lower_first))
        std::stable_sort(closed.begin(), closed.end(), lower_first);
    return FloatIntervalList{merge_sorted(closed), list.nan};
}

FloatIntervalList complement_float_intervals(const FloatIntervalList& list) {
    FloatIntervalList out;
    out.nan = list.nan ? 0 : 1;
    out.intervals.reserve(list.intervals.size() + 1);
    int64_t gap = KEY_NEG_INF;  // first key not yet covered or emitted
    for (const FloatInterval& i : list.intervals) {
        int64_t lo = key_of(i.lower);
        if (lo > gap) out.intervals.push_back(from_keys(gap, lo - 1));
        gap = std::max(gap, key_of(i.upper) + 1);
    }
    if (gap <= KEY_POS_INF) out.intervals.push_back(from_keys(gap, KEY_POS_INF));
    return out;
}

FloatIntervalList meet_float_intervals(const FloatIntervalList& a, const FloatIntervalList& b) {
    FloatIntervalList out;
    out.nan = a.nan && b.nan ? 1 : 0;
    out.intervals.reserve(a.intervals.size() + b.intervals.size());
    size_t i = 0, j = 0;
    while (i < a.intervals.size() && j < b.intervals.size()) {
        const FloatInterval& x = a.intervals[i];
        const FloatInterval& y = b.intervals[j];
        int64_t lo = std::max(key_of(x.lower), key_of(y.lower));
        int64_t xu = key_of(x.upper), yu = key_of(y.upper);
        if (lo <= std::min(xu, yu)) out.intervals.push_back(from_keys(lo, std::min(xu, yu)));
        if (xu < yu)
            ++i;
        else
            ++j;
    }
    return out;
}

FloatIntervalList join_float_intervals(const FloatIntervalList& a, const FloatIntervalList& b) {
    std::vector<FloatInterval> both;
    both.reserve(a.intervals.size() + b.intervals.size());
    std::merge(a.intervals.begin(), a.intervals.end(), b.intervals.begin(), b.intervals.end(),
               std::back_inserter(both), lower_first);
    return FloatIntervalList{merge_sorted(both), static_cast<uint8_t>(a.nan || b.nan ? 1 : 0)};
}

bool float_interval_eq(const FloatInterval& a, const FloatInterval& b) {
    return key_of(a.lower) == key_of(b.lower) && a.lower_closed == b.lower_closed &&
           key_of(a.upper) == key_of(b.upper) && a.upper_closed == b.upper_closed;
}

bool float_intervals_eq(const FloatIntervalList& a, const FloatIntervalList& b) {
    if (a.nan != b.nan || a.intervals.size() != b.intervals.size()) return false;
    for (size_t i = 0; i < a.intervals.size(); ++i)
        if (!float_interval_eq(a.intervals[i], b.intervals[i])) return false;
    return true;
}

std::strong_ordering cmp_float_interval(const FloatInterval& a, const FloatInterval& b) {
    if (auto c = cmp_bound(a.lower, b.lower); c != 0) return c;
    if (auto c = a.lower_closed <=> b.lower_closed; c != 0) return c;
    if (auto c = cmp_bound(a.upper, b.upper); c != 0) return c;
    return a.upper_closed <=> b.upper_closed;
}

std::strong_ordering cmp_float_intervals(const FloatIntervalList& a, const FloatIntervalList& b) {
    size_t n = std::min(a.intervals.size(), b.intervals.size());
    for (size_t i = 0; i < n; ++i)
        if (auto c = cmp_float_interval(a.intervals[i], b.intervals[i]); c != 0) return c;
    if (auto c = a.intervals.size() <=> b.intervals.size(); c != 0) return c;
    return a.nan <=> b.nan;
}

}  // namespace kestrune::descr
