// Integer sets of the descriptor algebra: residue classes of quotient intervals, with their
// constructors, set operations, semantic equality and total order.
//
// An `IntSet` with modulus m holds the integers x = m*q + r (0 <= r < m, q = floor(x / m)) whose
// quotient q lies in the `IntervalSet` of residue r. This one form states both the ranges of
// `ge`/`le` bounds and the lattices of `multiple_of`, and stays closed under complement, meet and
// join: two sets are brought to the least common multiple of their moduli and combined residue
// by residue. Quotient bounds are 128 bits wide so that re-expressing 64-bit bounds never
// overflows; every +1 and -1 on a bound saturates at the ends of that range.
//
// The representation is canonical only for a fixed modulus: equality across moduli is semantic
// (`intset_eq`), while `cmp_intset` and `==` compare representations. No operation here spends
// the descriptor budget; the one give-up is a common modulus above `MAX_MODULUS`.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/descr/budget.h"

namespace kestrune::descr {

using Int128 = __int128;

// The integers between two inclusive bounds; an absent bound is unbounded. Empty exactly when
// both bounds are present and upper < lower.
struct Interval {
    std::optional<Int128> lower;
    std::optional<Int128> upper;

    friend bool operator==(const Interval&, const Interval&) = default;
};

// Kept normalised by every operation: no empty interval, sorted by lower bound (an absent one
// first), and consecutive intervals A, B have A.upper + 1 < B.lower. The empty vector is the
// empty set.
using IntervalSet = std::vector<Interval>;

// modulus in 1..MAX_MODULUS and exactly `modulus` residue sets, entry r for residue r.
struct IntSet {
    int64_t modulus = 1;
    std::vector<IntervalSet> residues;

    // Structural equality (the representation); `intset_eq` is the semantic one.
    friend bool operator==(const IntSet&, const IntSet&) = default;
};

// Constructors; every result is normalised.
IntSet intset_full();
IntSet intset_empty();
IntSet intset_singleton(int64_t v);
IntSet intset_from_bounds(std::optional<int64_t> lower, std::optional<int64_t> upper);
// The multiples of k; absent when |k| exceeds MAX_MODULUS. k = 0 gives {0}.
std::optional<IntSet> intset_multiple_of(int64_t k);
IntervalSet interval_set_full();
IntervalSet interval_from_bounds(std::optional<int64_t> lower, std::optional<int64_t> upper);

// The residue vector of a set re-expressed over a new modulus: the set's own vector, borrowed,
// when the modulus does not change (valid while the set lives), else a vector of its own.
class ResidueView {
public:
    static ResidueView borrow(const std::vector<IntervalSet>& residues) {
        ResidueView v;
        v.borrowed_ = &residues;
        return v;
    }
    static ResidueView own(std::vector<IntervalSet> residues) {
        ResidueView v;
        v.owned_ = std::move(residues);
        return v;
    }
    const std::vector<IntervalSet>& get() const { return borrowed_ ? *borrowed_ : owned_; }
    bool is_borrowed() const { return borrowed_ != nullptr; }

private:
    const std::vector<IntervalSet>* borrowed_ = nullptr;
    std::vector<IntervalSet> owned_;
};

// Per-residue operations on normalised interval sets.
IntervalSet interval_set_normalize(std::vector<Interval> intervals);
IntervalSet interval_set_union(const IntervalSet& a, const IntervalSet& b);
IntervalSet interval_set_meet(const IntervalSet& a, const IntervalSet& b);
// The quotients q with b*q + a inside one of the intervals; b >= 1.
IntervalSet interval_set_affine(std::span<const Interval> intervals, int64_t a, int64_t b);

using IntervalSetOp = IntervalSet (*)(const IntervalSet&, const IntervalSet&);

// Set operations on integer sets.
IntSet intset_complement(const IntSet& set);
// The meet (op = interval_set_meet) or join (op = interval_set_union) over the least common
// modulus; absent when that modulus exceeds MAX_MODULUS.
std::optional<IntSet> combine_intsets(const IntSet& a, const IntSet& b, IntervalSetOp op);
// Absent when target lies outside 1..MAX_MODULUS; target must be a multiple of the modulus.
std::optional<ResidueView> intset_remodulus(const IntSet& set, int64_t target);
int64_t lcm_moduli(int64_t a, int64_t b);

// Semantic equality over the least common modulus; false when that modulus exceeds MAX_MODULUS.
bool intset_eq(const IntSet& a, const IntSet& b);
bool intset_contains(const IntSet& set, int64_t x);
bool intset_is_empty(const IntSet& set);

// Total order on representations: modulus, then the residue vectors interval by interval
// (absent bounds first); equal exactly when the two are structurally equal.
std::strong_ordering cmp_intset(const IntSet& a, const IntSet& b);

}  // namespace kestrune::descr
