// Integer sets: normalisation, re-expression over a common modulus, complement, meet, join,
// semantic equality and the total order.
//
// Interval sets are kept normalised, so the meet walks both inputs once in order and the union
// merges two sorted runs; only the affine map and a caller's loose vector go through the sort.
// Changing the modulus from m to a multiple L splits each residue r' into the residues
// r = r' + m*j (j < L/m); the quotients follow from m*q' + r' = L*q + r, so q = (q' - j) / (L/m)
// with lower bounds rounded up and upper bounds rounded down, keeping exactly the integers that
// fall on the new lattice.
#include "core/descr/integers.h"

#include <algorithm>
#include <utility>

#include "core/util/fault.h"

namespace kestrune::descr {

namespace {

constexpr Int128 I128_MAX = static_cast<Int128>(~static_cast<unsigned __int128>(0) >> 1);
constexpr Int128 I128_MIN = -I128_MAX - 1;

Int128 sat_inc(Int128 x) { return x == I128_MAX ? x : x + 1; }

// Clamps x - a to the 128-bit range: a positive a can only push below the minimum, a negative one
// only above the maximum, and each is tested before subtracting.
Int128 sat_sub(Int128 x, int64_t a) {
    if (a > 0 && x < I128_MIN + a) return I128_MIN;
    if (a < 0 && x > I128_MAX + a) return I128_MAX;
    return x - a;
}

// Floor and ceiling of x / b for b >= 1.
Int128 floor_div(Int128 x, int64_t b) {
    // Division truncates toward zero, so a negative x with a remainder comes out one too high and
    // is lowered: -7 / 2 gives -3, corrected to -4.
    Int128 q = x / b;
    if (x % b != 0 && x < 0) --q;
    return q;
}
Int128 ceil_div(Int128 x, int64_t b) {
    // The ceiling is the floor plus one when the division is inexact: 7 / 2 has floor 3 and
    // ceiling 4, and -7 / 2 has floor -4 and ceiling -3.
    Int128 q = floor_div(x, b);
    return x % b != 0 ? sat_inc(q) : q;
}

bool interval_empty(const Interval& i) { return i.lower && i.upper && *i.upper < *i.lower; }

// Absent lower bounds sort first.
bool lower_before(const Interval& a, const Interval& b) {
    // A strict order, so two intervals that both lack a lower bound compare as neither before the
    // other and keep their relative order in a stable sort or merge.
    if (!b.lower) return false;
    if (!a.lower) return true;
    return *a.lower < *b.lower;
}

// The merge pass over intervals sorted by lower bound, none empty.
IntervalSet merge_sorted(const std::vector<Interval>& sorted) {
    IntervalSet out;
    out.reserve(sorted.size());
    for (const Interval& b : sorted) {
        if (out.empty()) {
            out.push_back(b);
            continue;
        }
        Interval& a = out.back();
        // Intervals stay apart only when at least one integer separates them: [1,3] then [5,7]
        // stay two pieces, while [1,3] then [4,7] merge into [1,7].
        if (a.upper && b.lower && sat_inc(*a.upper) < *b.lower) {
            out.push_back(b);
        } else if (!a.upper || !b.upper) {
            a.upper.reset();
        } else {
            a.upper = std::max(*a.upper, *b.upper);
        }
    }
    return out;
}

IntervalSet interval_set_complement(const IntervalSet& set) {
    IntervalSet out;
    out.reserve(set.size() + 1);
    std::optional<Int128> gap_start;  // absent: unbounded below
    // Each interval closes the gap before it and opens the next one; {[3,5],[9,unbounded)} yields
    // (unbounded,2] and [6,8], and the empty set yields one full interval.
    for (size_t i = 0; i < set.size(); ++i) {
        const Interval& iv = set[i];
        // An interval starting at the minimum leaves no gap before it, and skipping it keeps the
        // -1 from overflowing.
        if (iv.lower && *iv.lower != I128_MIN) out.push_back(Interval{gap_start, *iv.lower - 1});
        // Nothing lies past an interval that is unbounded above or reaches the maximum, so no
        // trailing gap is added and the +1 below cannot overflow.
        if (!iv.upper || *iv.upper == I128_MAX) return out;
        gap_start = *iv.upper + 1;
    }
    out.push_back(Interval{gap_start, std::nullopt});
    return out;
}

void check_intset(const IntSet& set) {
    if (set.modulus < 1 || set.modulus > static_cast<int64_t>(MAX_MODULUS) ||
        set.residues.size() != static_cast<size_t>(set.modulus))
        internal_fault("integer set with a broken modulus");
}

std::strong_ordering cmp_bound(const std::optional<Int128>& a, const std::optional<Int128>& b) {
    // Reached with at least one bound absent: absent sorts before present, and two absent bounds
    // are equal.
    if (!a || !b) return a.has_value() <=> b.has_value();
    if (*a < *b) return std::strong_ordering::less;
    if (*b < *a) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
}

std::strong_ordering cmp_interval_set(const IntervalSet& a, const IntervalSet& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (auto c = cmp_bound(a[i].lower, b[i].lower); c != 0) return c;
        if (auto c = cmp_bound(a[i].upper, b[i].upper); c != 0) return c;
    }
    return a.size() <=> b.size();
}

}  // namespace

IntervalSet interval_set_full() { return IntervalSet{Interval{}}; }

IntervalSet interval_from_bounds(std::optional<int64_t> lower, std::optional<int64_t> upper) {
    Interval iv{lower ? std::optional<Int128>(*lower) : std::nullopt,
                upper ? std::optional<Int128>(*upper) : std::nullopt};
    if (interval_empty(iv)) return {};
    return IntervalSet{iv};
}

IntSet intset_full() { return IntSet{1, {interval_set_full()}}; }
IntSet intset_empty() { return IntSet{1, {IntervalSet{}}}; }
IntSet intset_singleton(int64_t v) { return IntSet{1, {interval_from_bounds(v, v)}}; }

IntSet intset_from_bounds(std::optional<int64_t> lower, std::optional<int64_t> upper) {
    return IntSet{1, {interval_from_bounds(lower, upper)}};
}

std::optional<IntSet> intset_multiple_of(int64_t k) {
    // Only zero is a multiple of zero; otherwise the sign of k does not matter.
    if (k == 0) return intset_singleton(0);
    // |k| as unsigned, so the most negative value (magnitude 2^63) is refused, not overflowed.
    uint64_t m = k < 0 ? uint64_t{0} - static_cast<uint64_t>(k) : static_cast<uint64_t>(k);
    if (m > MAX_MODULUS) return std::nullopt;
    // Only residue 0 holds every quotient and all others stay empty; for k = 3 the residues are
    // {full, empty, empty}.
    IntSet set{static_cast<int64_t>(m), std::vector<IntervalSet>(m)};
    set.residues[0] = interval_set_full();
    return set;
}

IntervalSet interval_set_normalize(std::vector<Interval> intervals) {
    // Empty intervals go first so the merge pass sees only inhabited ones; an input already in
    // order skips the sort.
    std::erase_if(intervals, interval_empty);
    if (!std::is_sorted(intervals.begin(), intervals.end(), lower_before))
        std::stable_sort(intervals.begin(), intervals.end(), lower_before);
    return merge_sorted(intervals);
}

IntervalSet interval_set_union(const IntervalSet& a, const IntervalSet& b) {
    std::vector<Interval> both;
    both.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both), lower_before);
    return merge_sorted(both);
}

IntervalSet interval_set_meet(const IntervalSet& a, const IntervalSet& b) {
    // Both inputs are sorted and apart, so the pieces come out sorted and apart as well.
    IntervalSet out;
    if (a.empty() || b.empty()) return out;
    out.reserve(a.size() + b.size());
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const Interval& x = a[i];
        const Interval& y = b[j];
        // The overlap runs from the later lower bound to the earlier upper bound; when that start
        // lies past the end, the two intervals are disjoint and the piece is dropped.
        Interval piece{lower_before(x, y) ? y.lower : x.lower, std::nullopt};
        bool x_ends_first = false;
        if (x.upper && y.upper) {
            x_ends_first = *x.upper < *y.upper;
            piece.upper = x_ends_first ? x.upper : y.upper;
        } else if (x.upper || y.upper) {
            x_ends_first = x.upper.has_value();
            piece.upper = x_ends_first ? x.upper : y.upper;
        }
        if (!interval_empty(piece)) out.push_back(piece);
        // The interval that ends first can meet nothing later in the other set, so only its index
        // advances; when both are unbounded above, both are last and advancing j ends the loop.
        if (x_ends_first)
            ++i;
        else
            ++j;
    }
    return out;
}

IntervalSet interval_set_affine(std::span<const Interval> intervals, int64_t a, int64_t b) {
    if (b < 1) internal_fault("affine map of an interval set with a divisor below 1");
    std::vector<Interval> mapped;
    mapped.reserve(intervals.size());
    for (const Interval& iv : intervals) {
        Interval m;
        // Lower bounds round up and upper bounds round down so that only quotients q with b*q + a
        // inside the interval remain.
        if (iv.lower) m.lower = ceil_div(sat_sub(*iv.lower, a), b);
        if (iv.upper) m.upper = floor_div(sat_sub(*iv.upper, a), b);
        mapped.push_back(m);
    }
    return interval_set_normalize(std::move(mapped));
}

IntSet intset_complement(const IntSet& set) {
    check_intset(set);
    IntSet out{set.modulus, {}};
    out.residues.reserve(set.residues.size());
    for (const IntervalSet& r : set.residues) out.residues.push_back(interval_set_complement(r));
    return out;
}

int64_t lcm_moduli(int64_t a, int64_t b) {
    // Euclid's algorithm on the magnitudes; g falls back to 1 when both are zero so the division
    // below is defined.
    int64_t x = a < 0 ? -a : a, y = b < 0 ? -b : b;
    while (y != 0) x = std::exchange(y, x % y);
    int64_t g = x < 2 ? 1 : x;
    // Dividing before multiplying keeps the intermediate small: lcm(4, 6) finds g = 2 and returns
    // 4 / 2 * 6 = 12.
    return a / g * b;
}

std::optional<ResidueView> intset_remodulus(const IntSet& set, int64_t target) {
    check_intset(set);
    const int64_t m = set.modulus;
    // An unchanged modulus borrows the set's own vector, so the view is valid only while the set
    // lives.
    if (target == m) return ResidueView::borrow(set.residues);
    if (target < 1 || target > static_cast<int64_t>(MAX_MODULUS)) return std::nullopt;
    if (target % m != 0) internal_fault("integer set re-expressed over a non-multiple modulus");
    const int64_t k = target / m;
    std::vector<IntervalSet> out;
    out.reserve(static_cast<size_t>(target));
    // New residue r draws on old residue r % m with offset r / m; with m = 2 and target 6, residue
    // 5 reads old residue 1 with offset 2, and old quotients [0,10] (odd numbers 1 to 21) become
    // [0,2], that is 5, 11 and 17.
    for (int64_t r = 0; r < target; ++r)
        out.push_back(interval_set_affine(set.residues[static_cast<size_t>(r % m)], r / m, k));
    return ResidueView::own(std::move(out));
}

std::optional<IntSet> combine_intsets(const IntSet& a, const IntSet& b, IntervalSetOp op) {
    check_intset(a);
    check_intset(b);
    // Over one modulus, residue r names the same integers on both sides, so op can combine the two
    // vectors entry by entry.
    const int64_t l = lcm_moduli(a.modulus, b.modulus);
    if (l > static_cast<int64_t>(MAX_MODULUS)) return std::nullopt;
    std::optional<ResidueView> ra = intset_remodulus(a, l);
    std::optional<ResidueView> rb = intset_remodulus(b, l);
    if (!ra || !rb) internal_fault("integer sets re-expressed over their common modulus failed");
    const std::vector<IntervalSet>& xa = ra->get();
    const std::vector<IntervalSet>& xb = rb->get();
    IntSet out{l, {}};
    out.residues.reserve(static_cast<size_t>(l));
    for (size_t r = 0; r < static_cast<size_t>(l); ++r) out.residues.push_back(op(xa[r], xb[r]));
    // Only the all-empty and all-full results collapse to the modulus-1 form, so they get one
    // representation whatever the input moduli; other uniform vectors keep their modulus.
    if (l != 1 && std::all_of(out.residues.begin() + 1, out.residues.end(),
                              [&](const IntervalSet& s) { return s == out.residues[0]; })) {
        if (out.residues[0].empty()) return intset_empty();
        if (out.residues[0] == interval_set_full()) return intset_full();
    }
    return out;
}

bool intset_eq(const IntSet& a, const IntSet& b) {
    const int64_t l = lcm_moduli(a.modulus, b.modulus);
    std::optional<ResidueView> ra = intset_remodulus(a, l);
    std::optional<ResidueView> rb = intset_remodulus(b, l);
    // A common modulus too large to build cannot be compared, and the sets are then reported
    // unequal.
    if (!ra || !rb) return false;
    return ra->get() == rb->get();
}

bool intset_contains(const IntSet& set, int64_t x) {
    check_intset(set);
    const int64_t m = set.modulus;
    // The remainder is made non-negative and the quotient lowered to match, giving floor division:
    // x = -7 with m = 3 gives r = -1, q = -2, corrected to r = 2, q = -3.
    int64_t r = x % m;
    int64_t q = x / m;
    if (r < 0) {
        r += m;
        --q;
    }
    for (const Interval& iv : set.residues[static_cast<size_t>(r)]) {
        if ((!iv.lower || *iv.lower <= q) && (!iv.upper || *iv.upper >= q)) return true;
    }
    return false;
}

// Relies on normalisation, under which an empty residue is an empty vector.
bool intset_is_empty(const IntSet& set) {
    return std::all_of(set.residues.begin(), set.residues.end(),
                       [](const IntervalSet& s) { return s.empty(); });
}

std::strong_ordering cmp_intset(const IntSet& a, const IntSet& b) {
    // The modulus decides first, so sets equal in meaning but held over different moduli still
    // order apart.
    if (auto c = a.modulus <=> b.modulus; c != 0) return c;
    size_t n = std::min(a.residues.size(), b.residues.size());
    for (size_t i = 0; i < n; ++i)
        if (auto c = cmp_interval_set(a.residues[i], b.residues[i]); c != 0) return c;
    return a.residues.size() <=> b.residues.size();
}

}  // namespace kestrune::descr
