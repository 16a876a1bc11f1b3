// Float interval lists: case tables for the edges, and random lists checked point by point over
// a universe of floats that holds every bound used and both neighbours of each.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/descr/floats.h"

namespace kestrune::descr {

// Prints a sign flag before each bound, so -0.0 and +0.0 read differently in failure messages, and
// picks a bracket from each closed flag.
void PrintTo(const FloatInterval& i, std::ostream* os) {
    *os << (i.lower_closed ? "[" : "(") << std::signbit(i.lower) << ":" << i.lower << ", "
        << std::signbit(i.upper) << ":" << i.upper << (i.upper_closed ? "]" : ")");
}
// Intervals are printed back to back inside braces. The NaN flag is cast to int so it prints as a
// number rather than a character.
void PrintTo(const FloatIntervalList& l, std::ostream* os) {
    *os << "{";
    for (const FloatInterval& i : l.intervals) PrintTo(i, os);
    *os << " nan " << int(l.nan) << "}";
}

}  // namespace kestrune::descr

using namespace kestrune::descr;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double MAX = std::numeric_limits<double>::max();
// The smallest positive subnormal, which comes right after +0.0 in key order (FloatKey checks that
// float_key(TINY) is 1).
constexpr double TINY = std::numeric_limits<double>::denorm_min();
// Negated as -QNAN, this gives a NaN with the sign bit set, so NaN bounds are tested on both sides
// of the key order.
const double QNAN = std::numeric_limits<double>::quiet_NaN();

// Value neighbours: up(-0.0) and up(0.0) are both TINY, and up(INF) stays INF.
double up(double x) { return std::nextafter(x, INF); }
double down(double x) { return std::nextafter(x, -INF); }

// Both closed flags set to 1.
FloatInterval closed(double lo, double hi) { return FloatInterval{lo, 1, hi, 1}; }
// Takes any pair of closed flags and stores them in the uint8_t fields.
FloatInterval raw(double lo, bool lc, double hi, bool hc) {
    return FloatInterval{lo, static_cast<uint8_t>(lc), hi, static_cast<uint8_t>(hc)};
}
// NaN is left out of the list unless nan is given as 1.
FloatIntervalList list(std::vector<FloatInterval> v, int nan = 0) {
    return FloatIntervalList{std::move(v), static_cast<uint8_t>(nan)};
}

::testing::AssertionResult same(const FloatIntervalList& a, const FloatIntervalList& b) {
    // Compares with float_interval list equality rather than ==, and prints both sides when they
    // differ.
    if (float_intervals_eq(a, b)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << ::testing::PrintToString(a) << " != " << ::testing::PrintToString(b);
}

// The normal form: closed ends, bounds within the infinities, zeros held both or neither,
// sorted and at least one float apart.
::testing::AssertionResult normal(const FloatIntervalList& l) {
    for (size_t i = 0; i < l.intervals.size(); ++i) {
        const FloatInterval& x = l.intervals[i];
        auto fail = [&] { return ::testing::AssertionFailure() << ::testing::PrintToString(l); };
        // Normal lists hold closed ends only; open ends must already be moved to the next float
        // inward.
        if (!x.lower_closed || !x.upper_closed) return fail() << " open end";
        if (std::isnan(x.lower) || std::isnan(x.upper)) return fail() << " NaN bound";
        // A lower key above the upper key means the interval holds no float.
        if (float_key(x.lower) > float_key(x.upper)) return fail() << " empty interval";
        // A zero bound must cover both zeros: a lower end at zero is -0.0 and an upper end at zero
        // is +0.0.
        if (x.lower == 0.0 && !std::signbit(x.lower)) return fail() << " lower at +0.0";
        if (x.upper == 0.0 && std::signbit(x.upper)) return fail() << " upper at -0.0";
        // Neighbouring intervals need at least one float key between them. For example, [0, 1]
        // followed by [up(1), 2] fails, because key(up(1)) is key(1) + 1 and the two should have
        // merged.
        if (i > 0 && float_key(l.intervals[i - 1].upper) + 1 >= float_key(x.lower))
            return fail() << " intervals not apart";
    }
    return ::testing::AssertionSuccess();
}

// Membership in a normalised list.
bool member(const FloatIntervalList& l, double x) {
    // NaN of either sign is a member only through the flag.
    if (std::isnan(x)) return l.nan;
    // Compares keys, so the two zeros count as different points. This is sound only because normal
    // lists hold both zeros or neither.
    for (const FloatInterval& i : l.intervals)
        if (float_key(i.lower) <= float_key(x) && float_key(x) <= float_key(i.upper)) return true;
    return false;
}

// Membership in any list read as numbers: -0.0 and +0.0 are one value, open ends exclude.
bool numeric_member(const FloatIntervalList& l, double x) {
    // Uses IEEE comparisons, where -0.0 == 0.0, so a raw [0, 1] also holds -0.0. An open end at an
    // infinity excludes that infinity.
    if (std::isnan(x)) return l.nan;
    for (const FloatInterval& i : l.intervals)
        if ((i.lower_closed ? x >= i.lower : x > i.lower) &&
            (i.upper_closed ? x <= i.upper : x < i.upper))
            return true;
    return false;
}

// ---- the closed form of one interval ----

struct CloseCase {
    const char* name;
    FloatInterval in;
    // An absent out means closed_float_interval must report that the interval holds no float.
    std::optional<FloatInterval> out;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseInterval : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseInterval, Result) {
    const FloatInterval& i = GetParam().in;
    std::optional<FloatInterval> got =
        closed_float_interval(i.lower, i.lower_closed, i.upper, i.upper_closed);
    // ASSERT stops the test before *GetParam().out could be read when only one side is present.
    ASSERT_EQ(got.has_value(), GetParam().out.has_value())
        << (got ? ::testing::PrintToString(*got) : "absent");
    if (got) {
        // float_interval_eq is used because it tells -0.0 from +0.0 (see FloatOrder), which plain
        // numeric equality would hide.
        EXPECT_TRUE(float_interval_eq(*got, *GetParam().out)) << ::testing::PrintToString(*got);
    }
}

// Zero points widen to [-0.0, 0.0]. An open end moves one float inward: (-0.0, 1] becomes [TINY,
// 1] and (-INF, INF) becomes [-MAX, MAX]. No float lies strictly between 1 and up(1). A NaN bound
// sits where its key puts it: -QNAN below -INF and QNAN above INF.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseInterval,
    ::testing::Values(
        CloseCase{"closed_zero_point", raw(0.0, 1, 0.0, 1), closed(-0.0, 0.0)},
        CloseCase{"closed_negative_zero_point", raw(-0.0, 1, -0.0, 1), closed(-0.0, 0.0)},
        CloseCase{"reversed_zeros", raw(0.0, 1, -0.0, 1), closed(-0.0, 0.0)},
        CloseCase{"open_lower_at_zero", raw(-0.0, 0, 1.0, 1), closed(TINY, 1.0)},
        CloseCase{"open_upper_at_zero", raw(-1.0, 1, 0.0, 0), closed(-1.0, -TINY)},
        CloseCase{"open_around_zero", raw(-TINY, 0, TINY, 0), closed(-0.0, 0.0)},
        CloseCase{"open_zero_point", raw(0.0, 0, 0.0, 1), std::nullopt},
        CloseCase{"open_between_zeros", raw(-0.0, 0, 0.0, 0), std::nullopt},
        CloseCase{"open_neighbours", raw(1.0, 0, up(1.0), 0), std::nullopt},
        CloseCase{"open_one_between", raw(1.0, 0, up(up(1.0)), 0), closed(up(1.0), up(1.0))},
        CloseCase{"open_infinities", raw(-INF, 0, INF, 0), closed(-MAX, MAX)},
        CloseCase{"closed_infinity_point", raw(INF, 1, INF, 1), closed(INF, INF)},
        CloseCase{"open_at_plus_infinity", raw(INF, 0, INF, 1), std::nullopt},
        CloseCase{"open_at_minus_infinity", raw(-INF, 1, -INF, 0), std::nullopt},
        CloseCase{"reversed", raw(5.0, 1, 3.0, 1), std::nullopt},
        CloseCase{"nan_lower_above", raw(QNAN, 1, INF, 1), std::nullopt},
        CloseCase{"nan_lower_below", raw(-QNAN, 0, 2.0, 1), closed(-INF, 2.0)},
        CloseCase{"nan_upper_above", raw(2.0, 1, QNAN, 0), closed(2.0, INF)},
        CloseCase{"nan_upper_below", raw(-INF, 1, -QNAN, 1), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FloatKey, NeighboursAndZeros) {
    // Keys put -0.0 right below +0.0, and a negative value's key is -key(|x|) - 1; -TINY, for
    // example, maps to -2.
    EXPECT_EQ(float_key(-0.0), -1);
    EXPECT_EQ(float_key(0.0), 0);
    EXPECT_EQ(float_key(TINY), 1);
    EXPECT_EQ(float_key(-TINY), -2);
    EXPECT_EQ(float_key(up(1.0)), float_key(1.0) + 1);
    EXPECT_EQ(float_key(-INF), -float_key(INF) - 1);
    // NaN keys fall outside both infinities, by sign.
    EXPECT_LT(float_key(-QNAN), float_key(-INF));
    EXPECT_GT(float_key(QNAN), float_key(INF));
    // Round trips are compared as bit patterns so that -0.0 and 0.0 are not confused.
    for (double x : {-INF, -1.5, -0.0, 0.0, TINY, 1.0, MAX, INF})
        EXPECT_EQ(std::bit_cast<uint64_t>(float_from_key(float_key(x))),
                  std::bit_cast<uint64_t>(x));
}

// ---- normalisation, complement, meet and join ----

struct ListCase {
    const char* name;
    FloatIntervalList in;
    FloatIntervalList out;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class Normalize : public ::testing::TestWithParam<ListCase> {};
TEST_P(Normalize, Result) {
    // The expected outputs are written in normal form, so one structural comparison also covers
    // the shape of the result.
    EXPECT_TRUE(same(normalize_float_intervals(GetParam().in), GetParam().out));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Normalize,
    ::testing::Values(
        ListCase{"half_open_meets_closed", list({raw(0, 1, 1, 0), raw(1, 1, 2, 1)}),
                 list({closed(-0.0, 2)})},
        ListCase{"both_open_at_shared_point", list({raw(0, 1, 1, 0), raw(1, 0, 2, 1)}),
                 list({closed(-0.0, down(1)), closed(up(1), 2)})},
        ListCase{"closed_lower_first", list({raw(0, 0, 1, 1), raw(0, 1, 1, 1)}),
                 list({closed(-0.0, 1)})},
        ListCase{"two_zero_points_are_one", list({closed(-0.0, -0.0), closed(0.0, 0.0)}),
                 list({closed(-0.0, 0.0)})},
        ListCase{"neighbouring_floats_merge", list({closed(up(1), 2), closed(0, 1)}, 1),
                 list({closed(-0.0, 2)}, 1)},
        ListCase{"one_float_apart_stays", list({closed(0, 1), closed(up(up(1)), 2)}),
                 list({closed(-0.0, 1), closed(up(up(1)), 2)})},
        ListCase{"around_the_zeros", list({closed(-1, -TINY), closed(TINY, 1)}),
                 list({closed(-1, -TINY), closed(TINY, 1)})},
        ListCase{"zero_gap_filled", list({closed(-1, -TINY), closed(0, 0), closed(TINY, 1)}),
                 list({closed(-1, 1)})},
        ListCase{"only_nan", list({raw(1, 0, 1, 1)}, 1), list({}, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

class Complement : public ::testing::TestWithParam<ListCase> {};
TEST_P(Complement, Result) {
    // The input is normalised first. The expected output is already normal, so the second check
    // feeds it back and expects the normalised input, making complement an involution.
    FloatIntervalList in = normalize_float_intervals(GetParam().in);
    EXPECT_TRUE(same(complement_float_intervals(in), GetParam().out));
    EXPECT_TRUE(same(complement_float_intervals(GetParam().out), in));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Complement,
    ::testing::Values(ListCase{"empty", list({}), float_intervals_full()},
                      ListCase{"nan_only", list({}, 1), list({closed(-INF, INF)})},
                      ListCase{"zero_to_one", list({closed(0, 1)}),
                               list({closed(-INF, -TINY), closed(up(1), INF)}, 1)},
                      ListCase{"open_at_minus_infinity", list({raw(-INF, 0, 5, 1)}),
                               list({closed(-INF, -INF), closed(up(5), INF)}, 1)},
                      ListCase{"open_at_plus_infinity", list({raw(1, 1, INF, 0)}),
                               list({closed(-INF, down(1)), closed(INF, INF)}, 1)},
                      ListCase{"two_open_intervals", list({raw(0, 0, 1, 0), raw(1, 0, 2, 0)}),
                               list({closed(-INF, 0.0), closed(1, 1), closed(2, INF)}, 1)},
                      ListCase{"without_the_zeros",
                               list({closed(-INF, -TINY), closed(TINY, INF)}, 1),
                               list({closed(-0.0, 0.0)})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FloatMeetJoin, Cases) {
    FloatIntervalList a = list({closed(0, 1)});
    // Closed intervals that share the end 1 meet in that point. The half-open [0, 1) has no 1, so
    // its meet with [1, 2] is empty.
    EXPECT_TRUE(same(meet_float_intervals(a, list({closed(1, 2)})), list({closed(1, 1)})));
    FloatIntervalList half_open = normalize_float_intervals(list({raw(0, 1, 1, 0)}));
    EXPECT_TRUE(same(meet_float_intervals(half_open, list({closed(1, 2)})), list({})));
    FloatIntervalList point = list({closed(2.5, 2.5)});
    EXPECT_TRUE(same(meet_float_intervals(float_intervals_full(), point), point));
    // The NaN flag meets by AND, so two NaN-only lists keep NaN.
    EXPECT_TRUE(same(meet_float_intervals(list({}, 1), list({}, 1)), list({}, 1)));

    EXPECT_TRUE(same(join_float_intervals(list({closed(-0.0, 1)}), list({closed(1, 2)})),
                     list({closed(-0.0, 2)})));
    FloatIntervalList open_right = normalize_float_intervals(list({raw(1, 0, 2, 1)}));
    // The join keeps the one-point gap at 1 that both open ends leave out.
    EXPECT_TRUE(same(join_float_intervals(half_open, open_right),
                     list({closed(-0.0, down(1)), closed(up(1), 2)})));
    EXPECT_TRUE(
        same(join_float_intervals(list({}, 1), list({closed(3, 4)})), list({closed(3, 4)}, 1)));
    FloatIntervalList left = list({closed(-INF, -TINY)}), right = list({closed(TINY, INF)});
    EXPECT_TRUE(
        same(join_float_intervals(left, right), list({closed(-INF, -TINY), closed(TINY, INF)})));
    // Adding both zeros and NaN to the two sides yields the full list.
    EXPECT_TRUE(
        same(join_float_intervals(join_float_intervals(left, right), list({closed(-0.0, 0.0)}, 1)),
             float_intervals_full()));
}

// ---- random lists against membership over the universe ----

const std::vector<double>& bounds() {
    // Covers both zeros, both smallest subnormals, the largest finites and the infinities, so
    // every edge of the key order is reachable as a bound.
    static const std::vector<double> b{-INF, -MAX, -2.0, -1.0, -TINY, -0.0, 0.0,
                                       TINY, 0.5,  1.0,  2.0,  MAX,   INF};
    return b;
}

// Every bound with both of its neighbours, so an end moved one float too far shows.
const std::vector<double>& universe() {
    // Built once. down(-INF) and up(INF) return the infinities themselves, so some points repeat,
    // which only repeats a check.
    static const std::vector<double> u = [] {
        std::vector<double> v;
        for (double x : bounds()) {
            v.push_back(down(x));
            v.push_back(x);
            v.push_back(up(x));
        }
        // Both NaN signs are checked against the flag.
        v.push_back(QNAN);
        v.push_back(-QNAN);
        return v;
    }();
    return u;
}

class Lists {
public:
    // A fixed seed makes every run draw the same lists.
    explicit Lists(uint32_t seed) : rng_(seed) {}
    // The bounds are inclusive.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    double bound() { return bounds()[static_cast<size_t>(pick(0, int(bounds().size()) - 1))]; }

    // Any list: loose ends, unsorted, overlapping, possibly empty intervals.
    FloatIntervalList raw_list() {
        FloatIntervalList l;
        // One list in four may hold up to 30 intervals, with many overlaps. The rest hold at most
        // 4.
        int n = pick(0, 3) == 0 ? pick(0, 30) : pick(0, 4);
        for (int i = 0; i < n; ++i) {
            double a = bound(), b = bound();
            // Three pairs in four are put in key order. The rest may stay reversed, giving empty
            // intervals.
            if (pick(0, 3) != 0 && float_key(a) > float_key(b)) std::swap(a, b);
            l.intervals.push_back(raw(a, pick(0, 1), b, pick(0, 1)));
        }
        l.nan = static_cast<uint8_t>(pick(0, 1));
        return l;
    }

private:
    std::mt19937 rng_;
};

::testing::AssertionResult holds(const FloatIntervalList& got, auto&& expected) {
    // The normal form is checked before membership, because member() reads keys and is exact only
    // on normal lists.
    if (auto n = normal(got); !n) return n;
    // expected reads the raw input numerically, while member reads the result by keys. The two
    // agree only if the result holds both zeros or neither, and every end sits exactly on the
    // right float.
    for (double x : universe())
        if (member(got, x) != expected(x))
            return ::testing::AssertionFailure() << "at " << std::signbit(x) << ":" << x << " in "
                                                 << ::testing::PrintToString(got);
    return ::testing::AssertionSuccess();
}

TEST(FloatBruteForce, OperationsAgreeWithPointwiseSets) {
    Lists g(7);
    for (int round = 0; round < 2000; ++round) {
        FloatIntervalList ra = g.raw_list(), rb = g.raw_list();
        FloatIntervalList a = normalize_float_intervals(ra), b = normalize_float_intervals(rb);
        // Normalising must keep exactly the numeric members of the raw list.
        ASSERT_TRUE(holds(a, [&](double x) { return numeric_member(ra, x); })) << round;
        ASSERT_TRUE(holds(b, [&](double x) { return numeric_member(rb, x); })) << round;
        // Complement is compared against the raw list, not against a, so a fault shared by
        // normalise and complement still shows.
        ASSERT_TRUE(holds(complement_float_intervals(a), [&](double x) {
            return !numeric_member(ra, x);
        })) << round;
        ASSERT_TRUE(holds(meet_float_intervals(a, b), [&](double x) {
            return numeric_member(ra, x) && numeric_member(rb, x);
        })) << round;
        ASSERT_TRUE(holds(join_float_intervals(a, b), [&](double x) {
            return numeric_member(ra, x) || numeric_member(rb, x);
        })) << round;
    }
}

// The normal form is unique for each set, so identities of sets are identities of values; this
// reaches the floats between the universe's points too.
TEST(FloatBruteForce, SetIdentitiesHoldStructurally) {
    Lists g(11);
    FloatIntervalList empty = list({});
    for (int round = 0; round < 2000; ++round) {
        FloatIntervalList a = normalize_float_intervals(g.raw_list());
        FloatIntervalList b = normalize_float_intervals(g.raw_list());
        FloatIntervalList na = complement_float_intervals(a), nb = complement_float_intervals(b);
        // Normalising a normal list must change nothing.
        ASSERT_TRUE(same(normalize_float_intervals(a), a));
        ASSERT_TRUE(same(complement_float_intervals(na), a));
        // A set and its complement meet in nothing and join to everything, NaN included.
        ASSERT_TRUE(same(meet_float_intervals(a, na), empty));
        ASSERT_TRUE(same(join_float_intervals(a, na), float_intervals_full()));
        ASSERT_TRUE(same(meet_float_intervals(a, b), meet_float_intervals(b, a)));
        ASSERT_TRUE(same(join_float_intervals(a, b), join_float_intervals(b, a)));
        // De Morgan: the complement of a join equals the meet of the complements.
        ASSERT_TRUE(same(complement_float_intervals(join_float_intervals(a, b)),
                         meet_float_intervals(na, nb)));
        // a is followed by b in reverse order, an unsorted input. Normalising it must give the
        // same value as the join, with the NaN flags ORed.
        FloatIntervalList concatenated{a.intervals, static_cast<uint8_t>(a.nan | b.nan)};
        concatenated.intervals.insert(concatenated.intervals.end(), b.intervals.rbegin(),
                                      b.intervals.rend());
        ASSERT_TRUE(same(normalize_float_intervals(concatenated), join_float_intervals(a, b)));
    }
}

// ---- the total orders ----

TEST(FloatOrder, Cases) {
    // Open before closed at equal lower keys, unlike the normalisation sort.
    EXPECT_TRUE(cmp_float_interval(raw(0, 0, 1, 1), raw(0, 1, 1, 1)) < 0);
    // A -0.0 lower end sorts before +0.0, and equality tells the two apart even though they are
    // numerically equal.
    EXPECT_TRUE(cmp_float_interval(closed(-0.0, 1), closed(0.0, 1)) < 0);
    EXPECT_FALSE(float_interval_eq(closed(-0.0, 1), closed(0.0, 1)));
    // A NaN bound sorts after MAX.
    EXPECT_TRUE(cmp_float_interval(closed(MAX, MAX), closed(QNAN, QNAN)) < 0);
    // At the same bounds, a closed upper end sorts after an open one.
    EXPECT_TRUE(cmp_float_interval(closed(1, 2), raw(1, 1, 2, 0)) > 0);
    EXPECT_TRUE(cmp_float_intervals(list({closed(1, 2)}), list({closed(1, 2), closed(3, 4)})) < 0);
    // Lists compare by their intervals before the NaN flag, so a NaN-holding prefix still sorts
    // first. With equal intervals, nan 0 comes before nan 1.
    EXPECT_TRUE(cmp_float_intervals(list({closed(1, 2)}, 1), list({closed(1, 2), closed(3, 4)})) <
                0);
    EXPECT_TRUE(cmp_float_intervals(list({closed(1, 2)}, 0), list({closed(1, 2)}, 1)) < 0);
}

TEST(FloatOrder, TotalOnRandomValues) {
    Lists g(23);
    std::vector<FloatIntervalList> values;
    // Short lists over few bounds repeat often, so values that differ in one field only are
    // common; every third one is normalised, and NaN bounds appear too.
    const double pool[] = {-0.0, 0.0, 1.0, INF, QNAN, -QNAN};
    // Lower bounds come from the first four pool entries and upper bounds from all six, so NaN
    // appears only as an upper bound.
    for (int i = 0; i < 150; ++i) {
        FloatIntervalList l;
        for (int n = g.pick(0, 2); n > 0; --n)
            l.intervals.push_back(
                raw(pool[g.pick(0, 3)], g.pick(0, 1), pool[g.pick(0, 5)], g.pick(0, 1)));
        l.nan = static_cast<uint8_t>(g.pick(0, 1));
        values.push_back(i % 3 == 0 ? normalize_float_intervals(l) : l);
    }
    int ties = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const FloatIntervalList& a = values[i];
        // The order must be reflexive, agree with float_intervals_eq, and flip when the arguments
        // swap.
        ASSERT_TRUE(cmp_float_intervals(a, a) == 0);
        for (size_t j = 0; j < values.size(); ++j) {
            const FloatIntervalList& b = values[j];
            std::strong_ordering ab = cmp_float_intervals(a, b);
            ASSERT_EQ(ab == 0, float_intervals_eq(a, b));
            ASSERT_EQ(ab, 0 <=> cmp_float_intervals(b, a));
            // Counts ties between distinct entries. Without any, the link between equality and the
            // order would go untested.
            ties += i != j && ab == 0;
            for (const FloatIntervalList& c : values) {
                // Transitivity is checked over every triple, about 3.4 million comparisons for 150
                // values.
                if (ab < 0 && cmp_float_intervals(b, c) < 0) {
                    ASSERT_TRUE(cmp_float_intervals(a, c) < 0);
                }
            }
        }
    }
    EXPECT_GT(ties, 0);
}

}  // namespace
