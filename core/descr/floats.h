// Float interval lists of the descriptor algebra: sets of Python floats as closed intervals in
// the IEEE-754 total order plus a flag for the NaN values.
//
// Floats are discrete and the two zeros are one Python value (`-0.0 == 0.0`), so every stored
// interval is closed on representable floats: an open bound moves to the neighbouring float
// inward (past both zeros when it sits on a zero), a closed lower bound at a zero is -0.0 and a
// closed upper bound at a zero is +0.0. Hence an interval holds both zeros or neither, it is empty
// exactly when key(lower) > key(upper), and two intervals whose keys touch merge. With that, the
// normal form is unique for each set, so structural equality is set equality and complement,
// meet and join are exact. The closedness flags stay in the type (the orders read them), but a
// normalised list holds 1 in every one of them.
//
// Bounds are compared by the total-order key of their bit pattern; intervals never hold NaN, and
// bounds beyond the infinities are clamped to them. Nothing here spends the descriptor budget or
// gives up.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune::descr {

// The IEEE-754 totalOrder key: the bit pattern as a signed integer with the low 63 bits
// inverted when the sign bit is set. Neighbouring floats have neighbouring keys; key(-0.0) = -1
// and key(+0.0) = 0.
int64_t float_key(double x);
double float_from_key(int64_t key);

struct FloatInterval {
    double lower = 0.0;
    uint8_t lower_closed = 1;
    double upper = 0.0;
    uint8_t upper_closed = 1;
};

// The float atom's payload: normalised intervals (sorted, closed, apart by at least one float)
// and whether the NaN values belong.
struct FloatIntervalList {
    std::vector<FloatInterval> intervals;
    uint8_t nan = 0;
};

// The closed form of the interval between two bounds (numeric comparison: the zeros are one
// value; NaN bounds and bounds past the infinities are clamped), or absent when it is empty.
std::optional<FloatInterval> closed_float_interval(double lower, bool lower_closed, double upper,
                                                   bool upper_closed);

// Every float, NaN included.
FloatIntervalList float_intervals_full();

// Closes, sorts and merges the intervals of any list; the nan flag is kept.
FloatIntervalList normalize_float_intervals(FloatIntervalList list);
// The operations read normalised lists and answer normalised lists.
FloatIntervalList complement_float_intervals(const FloatIntervalList& list);
FloatIntervalList meet_float_intervals(const FloatIntervalList& a, const FloatIntervalList& b);
FloatIntervalList join_float_intervals(const FloatIntervalList& a, const FloatIntervalList& b);

// Structural equality, bounds compared by key (bit pattern); on normalised lists the same as set
// equality.
bool float_interval_eq(const FloatInterval& a, const FloatInterval& b);
bool float_intervals_eq(const FloatIntervalList& a, const FloatIntervalList& b);

// Total orders on representations: an interval by key(lower), lower_closed (open first),
// key(upper), upper_closed (open first); a list by its intervals, then the shorter first, then
// the nan flag. Equal exactly when the matching equality above holds.
std::strong_ordering cmp_float_interval(const FloatInterval& a, const FloatInterval& b);
std::strong_ordering cmp_float_intervals(const FloatIntervalList& a, const FloatIntervalList& b);

}  // namespace kestrune::descr
