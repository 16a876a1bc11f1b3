// Integer sets: case tables for the edges, and random expressions checked against plain sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/descr/integers.h"
#include "core/util/fault.h"

namespace kestrune::descr {

// GoogleTest cannot print 128-bit integers on its own.
std::string bound_text(const std::optional<Int128>& b) {
    // An absent bound prints as "_" and stands for no limit on that side.
    if (!b) return "_";
    Int128 v = *b;
    bool neg = v < 0;
    // The negation is done in unsigned arithmetic, so I128_MIN yields its magnitude 2^127 without
    // overflow.
    unsigned __int128 u =
        neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string s;
    // A do-while loop, so zero still prints one digit.
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    } while (u != 0);
    return neg ? "-" + s : s;
}
void PrintTo(const Interval& i, std::ostream* os) {
    *os << "[" << bound_text(i.lower) << ", " << bound_text(i.upper) << "]";
}
void PrintTo(const IntSet& s, std::ostream* os) {
    *os << "mod " << s.modulus << ":";
    // Only the first 16 residues are printed, so modulus-4096 values stay readable.
    for (size_t r = 0; r < s.residues.size() && r < 16; ++r) {
        *os << " r" << r << "{";
        for (const Interval& i : s.residues[r]) PrintTo(i, os);
        *os << "}";
    }
    if (s.residues.size() > 16) *os << " ...";
}

}  // namespace kestrune::descr

using namespace kestrune;
using namespace kestrune::descr;

namespace {

// All ones shifted right once clears only the sign bit.
constexpr Int128 I128_MAX = static_cast<Int128>(~static_cast<unsigned __int128>(0) >> 1);
// Written as -MAX - 1, because the magnitude of the minimum cannot be written as a positive
// literal.
constexpr Int128 I128_MIN = -I128_MAX - 1;
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr std::nullopt_t NONE = std::nullopt;

// An absent end means the interval has no limit on that side.
Interval iv(std::optional<Int128> lo, std::optional<Int128> hi) { return Interval{lo, hi}; }

// Builds an IntSet without normalising it. Residue r holds intervals of the quotient q, for
// members x = m*q + r. For example, [-5, 9] over modulus 4 has residue 0 at q from -1 to 2 (x =
// -4, 0, 4, 8).
IntSet residues(int64_t m, std::vector<IntervalSet> r) { return IntSet{m, std::move(r)}; }

// Every interval set normalised, the modulus in range with one set per residue.
::testing::AssertionResult normalised(const IntSet& s) {
    // The modulus must lie between 1 and MAX_MODULUS, with exactly one interval set per residue.
    if (s.modulus < 1 || s.modulus > static_cast<int64_t>(MAX_MODULUS))
        return ::testing::AssertionFailure() << "modulus " << s.modulus;
    if (s.residues.size() != static_cast<size_t>(s.modulus))
        return ::testing::AssertionFailure() << s.residues.size() << " residues";
    for (size_t r = 0; r < s.residues.size(); ++r) {
        const IntervalSet& v = s.residues[r];
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i].lower && v[i].upper && *v[i].upper < *v[i].lower)
                return ::testing::AssertionFailure() << "empty interval in residue " << r;
            // Neighbours need at least one integer between them (upper + 1 < lower). An unbounded
            // end on the inner side also fails this check.
            if (i > 0 && !(v[i - 1].upper && v[i].lower && *v[i - 1].upper + 1 < *v[i].lower))
                return ::testing::AssertionFailure() << "intervals not apart in residue " << r;
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- interval sets ----

struct NormalizeCase {
    const char* name;
    std::vector<Interval> in;
    IntervalSet out;
};
void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }

class IntervalNormalize : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(IntervalNormalize, Result) {
    // Compares with operator==, so the result must match exactly, not just as a set.
    EXPECT_EQ(interval_set_normalize(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntervalNormalize,
    ::testing::Values(
        NormalizeCase{"touching_merge", {iv(1, 3), iv(4, 6)}, {iv(1, 6)}},
        NormalizeCase{"gap_of_one_stays", {iv(1, 3), iv(5, 6)}, {iv(1, 3), iv(5, 6)}},
        NormalizeCase{"unbounded_absorbs", {iv(NONE, 3), iv(2, 9)}, {iv(NONE, 9)}},
        NormalizeCase{"empty_dropped", {iv(7, 2)}, {}},
        NormalizeCase{
            "unsorted", {iv(10, 12), iv(NONE, -5), iv(0, 1)}, {iv(NONE, -5), iv(0, 1), iv(10, 12)}},
        NormalizeCase{"contained", {iv(0, 10), iv(2, 3), iv(11, NONE)}, {iv(0, NONE)}},
        NormalizeCase{"top_of_range_no_overflow",
                      {iv(0, I128_MAX), iv(I128_MAX, I128_MAX)},
                      {iv(0, I128_MAX)}},
        NormalizeCase{"both_unbounded", {iv(5, NONE), iv(NONE, 4)}, {iv(NONE, NONE)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each example matches the quotients q for which third * q + second lies in the set. For example,
// [0, 10] with 2 and 3 gives q from 0 to 2 (x = 2, 5, 8), and [-7, -7] with divisor 2 has no whole
// quotient.
TEST(IntervalSet, AffineExamples) {
    EXPECT_EQ(interval_set_affine(IntervalSet{iv(-4, 4)}, 0, 3), (IntervalSet{iv(-1, 1)}));
    EXPECT_EQ(interval_set_affine(IntervalSet{iv(0, 10)}, 2, 3), (IntervalSet{iv(0, 2)}));
    // floor(-7 / 2) = -4 and ceil(-7 / 2) = -3.
    EXPECT_EQ(interval_set_affine(IntervalSet{iv(-7, -7)}, 0, 2), IntervalSet{});
    EXPECT_EQ(interval_set_affine(IntervalSet{iv(-7, 7)}, 0, 2), (IntervalSet{iv(-3, 3)}));
    // Neighbouring quotients after division touch and merge; empty images vanish.
    EXPECT_EQ(interval_set_affine(IntervalSet{iv(0, 0), iv(2, 2), iv(5, 5)}, 0, 2),
              (IntervalSet{iv(0, 1)}));
    EXPECT_EQ(interval_set_affine(IntervalSet{iv(NONE, 0), iv(4, NONE)}, 1, 4),
              (IntervalSet{iv(NONE, -1), iv(1, NONE)}));
    // Subtracting the offset saturates at the ends of the range.
    EXPECT_EQ(interval_set_affine(IntervalSet{iv(I128_MIN, I128_MIN + 1)}, 5, 1),
              (IntervalSet{iv(I128_MIN, I128_MIN)}));
    // A zero divisor raises InternalFault.
    EXPECT_THROW(interval_set_affine(IntervalSet{iv(0, 1)}, 0, 0), InternalFault);
}

TEST(IntervalSet, MeetAndUnion) {
    IntervalSet a{iv(NONE, -10), iv(0, 5), iv(20, NONE)};
    IntervalSet b{iv(-12, 2), iv(4, 30)};
    // The meet keeps the overlaps piece by piece. In the union, b's [-12, 2] and [4, 30] bridge
    // every gap in a, so the result covers everything.
    EXPECT_EQ(interval_set_meet(a, b), (IntervalSet{iv(-12, -10), iv(0, 2), iv(4, 5), iv(20, 30)}));
    EXPECT_EQ(interval_set_union(a, b), (IntervalSet{iv(NONE, NONE)}));
    EXPECT_EQ(interval_set_meet(a, IntervalSet{}), IntervalSet{});
    EXPECT_EQ(interval_set_union(IntervalSet{iv(0, 1)}, IntervalSet{iv(3, 4)}),
              (IntervalSet{iv(0, 1), iv(3, 4)}));
    // [0, 1] and [2, 4] touch across integers, so their union merges.
    EXPECT_EQ(interval_set_union(IntervalSet{iv(0, 1)}, IntervalSet{iv(2, 4)}),
              (IntervalSet{iv(0, 4)}));
}

// ---- constructors and complement ----

TEST(IntSetConstruct, MultipleOf) {
    // Multiples of 0 are just {0}, and a negative divisor gives the same set as its magnitude.
    EXPECT_EQ(intset_multiple_of(0), intset_singleton(0));
    std::optional<IntSet> m3 = intset_multiple_of(-3);
    ASSERT_TRUE(m3);
    EXPECT_EQ(*m3, residues(3, {interval_set_full(), {}, {}}));
    EXPECT_EQ(intset_multiple_of(3), m3);
    // Every integer is a multiple of 1, so the result is the full set at modulus 1.
    EXPECT_EQ(intset_multiple_of(1), intset_full());
    std::optional<IntSet> m4096 = intset_multiple_of(4096);
    ASSERT_TRUE(m4096);
    EXPECT_EQ(m4096->modulus, 4096);
    EXPECT_TRUE(normalised(*m4096));
    ASSERT_TRUE(intset_multiple_of(-4096));
    // Divisors past the cap, including the int64 extremes, give no set rather than a fault.
    for (int64_t k : {int64_t{4097}, int64_t{-4097}, I64_MIN, I64_MAX})
        EXPECT_FALSE(intset_multiple_of(k)) << k;
}

TEST(IntSetConstruct, Bounds) {
    // Reversed bounds give the empty set.
    EXPECT_EQ(intset_from_bounds(5, 3), intset_empty());
    EXPECT_EQ(intset_from_bounds(NONE, NONE), intset_full());
    EXPECT_EQ(intset_from_bounds(3, 3), intset_singleton(3));
    IntSet wide = intset_from_bounds(I64_MIN, I64_MAX);
    EXPECT_TRUE(intset_contains(wide, I64_MIN));
    EXPECT_TRUE(intset_contains(wide, I64_MAX));
    // Even int64-wide bounds are not the full set, since unbounded quotients reach past int64.
    EXPECT_FALSE(intset_eq(wide, intset_full()));
}

struct ComplementCase {
    const char* name;
    IntSet in;
    IntSet out;
};
void PrintTo(const ComplementCase& c, std::ostream* os) { *os << c.name; }

class IntSetComplement : public ::testing::TestWithParam<ComplementCase> {};

TEST_P(IntSetComplement, Result) {
    // Each case is checked in both directions, so complement must be its own inverse on these
    // values.
    EXPECT_EQ(intset_complement(GetParam().in), GetParam().out);
    EXPECT_EQ(intset_complement(GetParam().out), GetParam().in);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntSetComplement,
    ::testing::Values(ComplementCase{"full", intset_full(), intset_empty()},
                      ComplementCase{"multiples_of_3", *intset_multiple_of(3),
                                     residues(3, {{}, interval_set_full(), interval_set_full()})},
                      ComplementCase{"middle", intset_from_bounds(-2, 7),
                                     residues(1, {{iv(NONE, -3), iv(8, NONE)}})},
                      ComplementCase{"several",
                                     residues(2, {{iv(NONE, 0), iv(3, 4)}, {iv(9, NONE)}}),
                                     residues(2, {{iv(1, 2), iv(5, NONE)}, {iv(NONE, 8)}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntSetComplement, EndsOfTheQuotientRange) {
    // No gap can start beyond the ends of the 128-bit range.
    EXPECT_EQ(intset_complement(residues(1, {{iv(I128_MIN, 5)}})), residues(1, {{iv(6, NONE)}}));
    EXPECT_EQ(intset_complement(residues(1, {{iv(5, I128_MAX)}})), residues(1, {{iv(NONE, 4)}}));
    // Covering the whole 128-bit quotient range leaves nothing, just as the unbounded full set
    // does.
    EXPECT_EQ(intset_complement(residues(1, {{iv(I128_MIN, I128_MAX)}})), intset_empty());
}

// ---- re-expression, combination, equality, membership ----

TEST(IntSetRemodulus, Cases) {
    IntSet even = *intset_multiple_of(2);
    // Asking for the set's own modulus borrows the existing residue vector: get() returns the same
    // address.
    std::optional<ResidueView> same = intset_remodulus(even, 2);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->is_borrowed());
    EXPECT_EQ(&same->get(), &even.residues);

    // A larger multiple builds a new vector. At modulus 6, the even residues 0, 2 and 4 are full.
    std::optional<ResidueView> six = intset_remodulus(even, 6);
    ASSERT_TRUE(six);
    EXPECT_FALSE(six->is_borrowed());
    IntervalSet full = interval_set_full();
    EXPECT_EQ(six->get(), (std::vector<IntervalSet>{full, {}, full, {}, full, {}}));

    // [-5, 9] over modulus 1 re-expressed over 4: x = 4q + r.
    std::optional<ResidueView> four = intset_remodulus(intset_from_bounds(-5, 9), 4);
    ASSERT_TRUE(four);
    EXPECT_EQ(four->get(),
              (std::vector<IntervalSet>{{iv(-1, 2)}, {iv(-1, 2)}, {iv(-1, 1)}, {iv(-2, 1)}}));

    // A target past the cap, or zero, gives no view. A target that is not a multiple of the
    // modulus raises InternalFault.
    EXPECT_FALSE(intset_remodulus(even, 4098));
    EXPECT_FALSE(intset_remodulus(even, 0));
    EXPECT_THROW(intset_remodulus(even, 3), InternalFault);
}

TEST(IntSetCombine, Cases) {
    IntSet m2 = *intset_multiple_of(2), m3 = *intset_multiple_of(3);
    IntSet odd = intset_complement(m2);
    IntervalSet full = interval_set_full();

    // Operands are re-expressed over the lcm of the moduli. Over modulus 6, residues 0, 2, 3 and 4
    // are multiples of 2 or 3.
    std::optional<IntSet> j23 = combine_intsets(m2, m3, interval_set_union);
    ASSERT_TRUE(j23);
    EXPECT_EQ(*j23, residues(6, {full, {}, full, full, full, {}}));

    // lcm(64, 65) = 4160 and lcm(4096, 3) = 12288 both pass the cap, so no result is given.
    // lcm(64, 4096) = 4096 and lcm(64, 96) = 192 stay within it.
    EXPECT_FALSE(
        combine_intsets(*intset_multiple_of(64), *intset_multiple_of(65), interval_set_meet));
    EXPECT_FALSE(combine_intsets(*intset_multiple_of(4096), m3, interval_set_meet));
    std::optional<IntSet> m4096 =
        combine_intsets(*intset_multiple_of(64), *intset_multiple_of(4096), interval_set_meet);
    ASSERT_TRUE(m4096);
    EXPECT_EQ(*m4096, *intset_multiple_of(4096));
    std::optional<IntSet> m192 =
        combine_intsets(*intset_multiple_of(64), *intset_multiple_of(96), interval_set_meet);
    ASSERT_TRUE(m192);
    EXPECT_EQ(*m192, *intset_multiple_of(192));

    // All residues alike at the ends collapse to modulus 1.
    EXPECT_EQ(combine_intsets(m2, odd, interval_set_union), intset_full());
    EXPECT_EQ(combine_intsets(m2, odd, interval_set_meet), intset_empty());
    // All residues alike in between keep the modulus.
    IntSet pos = intset_from_bounds(0, NONE);
    std::optional<IntSet> pos_m2 = combine_intsets(pos, intset_full(), interval_set_meet);
    EXPECT_EQ(pos_m2, pos);
    // Both residues over modulus 2 hold q >= 0: alike, but neither full nor empty, so modulus 2 is
    // kept.
    std::optional<IntSet> split =
        combine_intsets(pos, residues(2, {full, full}), interval_set_meet);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->modulus, 2);
    EXPECT_TRUE(intset_eq(*split, pos));
}

struct EqCase {
    const char* name;
    IntSet a;
    IntSet b;
    bool eq;
};
void PrintTo(const EqCase& c, std::ostream* os) { *os << c.name; }

class IntSetEq : public ::testing::TestWithParam<EqCase> {};

TEST_P(IntSetEq, Answer) {
    // Equality is checked both ways round, since intset_eq must be symmetric.
    EXPECT_EQ(intset_eq(GetParam().a, GetParam().b), GetParam().eq);
    EXPECT_EQ(intset_eq(GetParam().b, GetParam().a), GetParam().eq);
}

// Different moduli compare as sets. For example, [-3, 4] over 2 has even x = -2..4 at q from -1 to
// 2, and odd x = -3..3 at q from -2 to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntSetEq,
    ::testing::Values(
        EqCase{"even_mod_2_and_4", *intset_multiple_of(2),
               residues(4, {interval_set_full(), {}, interval_set_full(), {}}), true},
        EqCase{"full_mod_1_and_3", intset_full(),
               residues(3, {interval_set_full(), interval_set_full(), interval_set_full()}), true},
        // Their common modulus 12288 is past the cap, so equality cannot be shown.
        EqCase{"full_mod_4096_and_3",
               residues(4096, std::vector<IntervalSet>(4096, interval_set_full())),
               residues(3, {interval_set_full(), interval_set_full(), interval_set_full()}), false},
        EqCase{"bounds_split_over_2", intset_from_bounds(-3, 4),
               residues(2, {{iv(-1, 2)}, {iv(-2, 1)}}), true},
        EqCase{"one_off", intset_from_bounds(-3, 4), residues(2, {{iv(-1, 2)}, {iv(-2, 0)}}),
               false},
        EqCase{"empty_mod_1_and_7", intset_empty(), residues(7, std::vector<IntervalSet>(7)),
               true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntSetContains, Cases) {
    IntSet odd = intset_complement(*intset_multiple_of(2));
    EXPECT_TRUE(intset_contains(odd, 1));
    EXPECT_TRUE(intset_contains(odd, -3));
    EXPECT_FALSE(intset_contains(odd, 0));
    EXPECT_TRUE(intset_contains(odd, I64_MAX));
    // I64_MIN is -2^63, which is even and a multiple of 4096, while I64_MAX is odd.
    EXPECT_FALSE(intset_contains(odd, I64_MIN));
    IntSet m4096 = *intset_multiple_of(4096);
    EXPECT_TRUE(intset_contains(m4096, I64_MIN));
    EXPECT_FALSE(intset_contains(m4096, I64_MAX));
    EXPECT_TRUE(intset_contains(m4096, -4096));
    EXPECT_FALSE(intset_contains(m4096, -4095));
    // Empty residues make an empty set at any modulus.
    EXPECT_TRUE(intset_is_empty(residues(3, std::vector<IntervalSet>(3))));
    EXPECT_FALSE(intset_is_empty(odd));
}

TEST(IntSetInvariants, BrokenModulusIsAFault) {
    // A zero modulus, or fewer residue sets than the modulus, raises InternalFault when used.
    IntSet zero{0, {}};
    EXPECT_THROW(intset_contains(zero, 1), InternalFault);
    EXPECT_THROW(intset_complement(zero), InternalFault);
    IntSet short_residues{3, {interval_set_full()}};
    EXPECT_THROW(intset_contains(short_residues, 2), InternalFault);
    EXPECT_THROW(combine_intsets(short_residues, intset_full(), interval_set_meet), InternalFault);
}

// ---- random expressions against plain sets ----
//
// Every set built here is periodic outside [-300, 300] with a period that divides its modulus
// (at most 4096). Two such sets that agree on 300 + 2 * 4096 integers past each end agree
// everywhere (two periods over a window of their sum force a common period), so comparing plain
// sets over that window decides equality exactly, not just inside [-300, 300].

constexpr int64_t CORE = 300;
// The window reaches the distance from the comment above on each side, plus a margin of two.
constexpr int64_t WINDOW = CORE + 2 * MAX_MODULUS + 2;

struct Plain {
    // Holds one bit per integer in [-WINDOW, WINDOW], at index x + WINDOW. The defaulted ==
    // compares every bit.
    std::vector<bool> bits = std::vector<bool>(2 * WINDOW + 1);
    bool has(int64_t x) const { return bits[static_cast<size_t>(x + WINDOW)]; }
    void set(int64_t x, bool v) { bits[static_cast<size_t>(x + WINDOW)] = v; }
    friend bool operator==(const Plain&, const Plain&) = default;
};

// Pairs an IntSet with the plain set it should equal. Every operation below updates both.
struct Built {
    IntSet set;
    Plain plain;
};

class Builder {
public:
    explicit Builder(uint32_t seed) : rng_(seed) {}

    int64_t pick(int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
    }

    int64_t divisor() {
        static const int64_t common[] = {1,  2,   3,   4,    5,    6,    7,     8,    12, 16, 64,
                                         96, 128, 192, 1024, 2048, 4096, -4096, 4095, -3, -6, 0};
        // One divisor in four is drawn uniformly up to the cap. The rest come from the list, which
        // holds negatives, zero and values near the cap.
        if (pick(0, 3) == 0) return pick(1, MAX_MODULUS);
        return common[pick(0, std::size(common) - 1)];
    }

    Built leaf() {
        Built b;
        // Draws one of four leaf kinds: full, a singleton in the core, bounds with each end absent
        // one time in four, or multiples of a divisor.
        switch (pick(0, 5)) {
            case 0: {
                b.set = intset_full();
                for (int64_t x = -WINDOW; x <= WINDOW; ++x) b.plain.set(x, true);
                break;
            }
            case 1: {
                int64_t v = pick(-CORE, CORE);
                b.set = intset_singleton(v);
                b.plain.set(v, true);
                break;
            }
            case 2:
            case 3: {
                std::optional<int64_t> lo, hi;
                if (pick(0, 3) != 0) lo = pick(-CORE, CORE);
                if (pick(0, 3) != 0) hi = pick(-CORE, CORE);
                b.set = intset_from_bounds(lo, hi);
                for (int64_t x = -WINDOW; x <= WINDOW; ++x)
                    b.plain.set(x, (!lo || x >= *lo) && (!hi || x <= *hi));
                break;
            }
            default: {
                int64_t k = divisor();
                b.set = *intset_multiple_of(k);
                for (int64_t x = -WINDOW; x <= WINDOW; ++x)
                    b.plain.set(x, k == 0 ? x == 0 : x % k == 0);
                break;
            }
        }
        return b;
    }

    // A random expression; a combination whose common modulus is past the cap must give up,
    // and then the left operand stands for it.
    Built expr(int depth) {
        // Stops at depth 0, or one time in three, so trees of every shape occur.
        if (depth == 0 || pick(0, 2) == 0) return leaf();
        Built a = expr(depth - 1);
        if (pick(0, 3) == 0) {
            // The complement's plain set is a flipped copy of the operand's bits.
            Built c{intset_complement(a.set), a.plain};
            c.plain.bits.flip();
            return c;
        }
        Built b = expr(depth - 1);
        bool meet = pick(0, 1) == 0;
        std::optional<IntSet> r =
            combine_intsets(a.set, b.set, meet ? interval_set_meet : interval_set_union);
        int64_t l = std::lcm(a.set.modulus, b.set.modulus);
        // A result must be given exactly when the lcm of the moduli is within the cap.
        EXPECT_EQ(r.has_value(), l <= static_cast<int64_t>(MAX_MODULUS))
            << a.set.modulus << " and " << b.set.modulus;
        // a's plain set is left unchanged, so the pair still matches.
        if (!r) return a;
        Built c{*r, a.plain};
        for (size_t i = 0; i < c.plain.bits.size(); ++i)
            c.plain.bits[i] =
                meet ? a.plain.bits[i] && b.plain.bits[i] : a.plain.bits[i] || b.plain.bits[i];
        return c;
    }

private:
    std::mt19937 rng_;
};

::testing::AssertionResult agrees(const IntSet& s, const Plain& p) {
    // Normal form first, then every integer in the window.
    if (auto n = normalised(s); !n) return n;
    for (int64_t x = -WINDOW; x <= WINDOW; ++x)
        if (intset_contains(s, x) != p.has(x))
            return ::testing::AssertionFailure() << "disagree at " << x << " (plain " << p.has(x)
                                                 << ") for " << ::testing::PrintToString(s);
    return ::testing::AssertionSuccess();
}

TEST(IntSetBruteForce, ExpressionsAgreeWithPlainSets) {
    Builder g(17);
    for (int round = 0; round < 300; ++round) {
        // Seeds differ between tests, so each test draws its own expressions.
        Built b = g.expr(3);
        ASSERT_TRUE(agrees(b.set, b.plain)) << "round " << round;
    }
}

TEST(IntSetBruteForce, RemodulusKeepsTheSet) {
    Builder g(29);
    for (int round = 0; round < 150; ++round) {
        Built b = g.expr(2);
        int64_t m = b.set.modulus;
        // most is the largest k with m * k within the cap, so most + 1 must be refused.
        int64_t most = MAX_MODULUS / m;
        // A random multiple, the largest one within the cap, and the first one past it.
        for (int64_t k : {g.pick(1, most), most, most + 1}) {
            std::optional<ResidueView> v = intset_remodulus(b.set, m * k);
            // Succeeds exactly when the target stays within the cap.
            ASSERT_EQ(v.has_value(), m * k <= static_cast<int64_t>(MAX_MODULUS));
            if (!v) continue;
            // The residues read through the view, paired with the new modulus, must describe the
            // same set both pointwise and under intset_eq.
            IntSet again{m * k, v->get()};
            ASSERT_TRUE(agrees(again, b.plain)) << "round " << round << " over " << m * k;
            ASSERT_TRUE(intset_eq(again, b.set));
        }
    }
}

TEST(IntSetBruteForce, EqualityMatchesPlainSets) {
    Builder g(41);
    int equal_pairs = 0;
    for (int round = 0; round < 400; ++round) {
        Built a = g.expr(2);
        // Half the pairs are written two ways on purpose, so equal answers get exercised.
        Built b;
        switch (g.pick(0, 3)) {
            case 0: {
                Built c = g.leaf();
                // Rounds where either combination passes the cap are skipped, so the equal pair is
                // not broken.
                std::optional<IntSet> j = combine_intsets(a.set, c.set, interval_set_union);
                std::optional<IntSet> m = combine_intsets(
                    intset_complement(a.set), intset_complement(c.set), interval_set_meet);
                if (!j || !m) continue;
                // De Morgan: the complement of the join against the meet of the complements.
                a.set = intset_complement(*j);
                b.set = *m;
                // Both plain sets become the complement of a OR c, the value each side should
                // have.
                for (size_t i = 0; i < a.plain.bits.size(); ++i)
                    a.plain.bits[i] = !(a.plain.bits[i] || c.plain.bits[i]);
                b.plain = a.plain;
                ASSERT_TRUE(agrees(b.set, b.plain));
                break;
            }
            case 1: {
                b = a;
                // k keeps a.set.modulus * k within the cap, so the remodulus succeeds and b is the
                // same set written over a larger modulus.
                int64_t k = g.pick(1, MAX_MODULUS / a.set.modulus);
                b.set =
                    IntSet{a.set.modulus * k, intset_remodulus(a.set, a.set.modulus * k)->get()};
                break;
            }
            default:
                // Independent expressions, which are only sometimes equal.
                b = g.expr(2);
                break;
        }
        int64_t l = std::lcm(a.set.modulus, b.set.modulus);
        // Equal plain sets are expected to compare equal only when the common modulus fits,
        // matching the full_mod_4096_and_3 case.
        bool expected = l <= static_cast<int64_t>(MAX_MODULUS) && a.plain == b.plain;
        ASSERT_EQ(intset_eq(a.set, b.set), expected)
            << ::testing::PrintToString(a.set) << " vs " << ::testing::PrintToString(b.set);
        equal_pairs += expected;
    }
    EXPECT_GT(equal_pairs, 50);  // the generator must reach the equal case, or the test says little
}

// ---- the total order ----

TEST(IntSetOrder, TotalOnRandomValues) {
    Builder g(53);
    std::vector<IntSet> values;
    // Small leaves and shallow expressions repeat often, so ties are exercised too.
    for (int i = 0; i < 120; ++i) values.push_back(g.expr(1).set);
    // Hand-written values for the order rules checked below.
    values.push_back(residues(1, {{iv(NONE, 5)}}));
    values.push_back(residues(1, {{iv(0, 5)}}));
    values.push_back(residues(1, {{iv(0, 5), iv(7, 8)}}));
    values.push_back(residues(2, {{}, {}}));
    int ties = 0;
    for (const IntSet& a : values) {
        // Reflexive, zero exactly for structurally equal values (==, not intset_eq), and reversed
        // when the arguments swap.
        ASSERT_EQ(cmp_intset(a, a), std::strong_ordering::equal);
        for (const IntSet& b : values) {
            std::strong_ordering ab = cmp_intset(a, b);
            ASSERT_EQ(ab == 0, a == b);
            ASSERT_EQ(ab, 0 <=> cmp_intset(b, a));
            if (ab == 0) {
                // A structural tie must also be a set equality. Distinct entries are told apart by
                // address.
                ASSERT_TRUE(intset_eq(a, b));
                ties += &a != &b;
            }
            for (const IntSet& c : values) {
                // Transitivity is checked over every triple.
                if (ab < 0 && cmp_intset(b, c) < 0) {
                    ASSERT_TRUE(cmp_intset(a, c) < 0);
                }
            }
        }
    }
    EXPECT_GT(ties, 0);
    // An absent lower bound sorts before a present one; a shorter list before its extension.
    EXPECT_TRUE(cmp_intset(residues(1, {{iv(NONE, 5)}}), residues(1, {{iv(0, 5)}})) < 0);
    EXPECT_TRUE(cmp_intset(residues(1, {{iv(0, 5)}}), residues(1, {{iv(0, 5), iv(7, 8)}})) < 0);
    // The full set at modulus 1 orders before the empty value written over modulus 2.
    EXPECT_TRUE(cmp_intset(intset_full(), residues(2, {{}, {}})) < 0);
}

}  // namespace
