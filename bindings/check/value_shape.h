// The builtin shapes a value can have, as bits: what a union reads to skip members that cannot
// admit a value.
//
// A member's shape set holds every shape of value it might admit; a value of any other shape is
// refused by the member's first type test, before it runs any Python code, so skipping the
// member changes nothing anyone can see, as long as that test stands clear of the walk's limits
// (unions.cpp, "Skips and the limits"). Subclasses take the shape of their builtin base (an
// `int` subclass is Int), exactly as the type tests of the walk read them.
#pragma once

#include <cstdint>

namespace kestrune {

using ShapeSet = uint16_t;

namespace shape {
inline constexpr ShapeSet NONE = 1 << 0;
inline constexpr ShapeSet BOOL = 1 << 1;
inline constexpr ShapeSet INT = 1 << 2;
inline constexpr ShapeSet FLOAT = 1 << 3;
inline constexpr ShapeSet STR = 1 << 4;
inline constexpr ShapeSet BYTES = 1 << 5;
inline constexpr ShapeSet LIST = 1 << 6;
inline constexpr ShapeSet TUPLE = 1 << 7;
inline constexpr ShapeSet SET = 1 << 8;
inline constexpr ShapeSet FROZENSET = 1 << 9;
inline constexpr ShapeSet DICT = 1 << 10;
inline constexpr ShapeSet OTHER = 1 << 11;
inline constexpr ShapeSet ALL = (1 << 12) - 1;
}  // namespace shape

}  // namespace kestrune
