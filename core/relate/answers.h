// The answer types every relation procedure shares: the three-valued answers, what the oracle
// knows of a class, the builtin value shapes and the step budget of one structural query.
//
// Both the structural procedures (`core/relate`) and the descriptor algebra (`core/descr`)
// include this header, so a class id, a builtin kind or an answer byte means one thing on
// either side. Class ids are handed out densely from 0 by the oracle of one query; they mean
// nothing outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrune::relate {

// Answer of the subtype decision: the left side is a subset of the right one, it is not, or
// the procedure could not tell.
enum class Decision : uint8_t { proved = 0, refuted = 1, undecided = 2 };

// Answer of an emptiness question.
enum class Inhabitation : uint8_t { empty = 0, inhabited = 1, undecided = 2 };

// Answer of most oracle questions; a declined question carries no information.
enum class OracleAnswer : uint8_t { no = 0, yes = 1, declined = 2 };

// The builtin type a value belongs to. The numbers are also the kind codes of the matching
// descriptor slots.
enum class ShapeClass : uint8_t {
    none_type = 0,
    bool_type = 1,
    int_type = 2,
    float_type = 3,
    str_type = 4,
    bytes_type = 5,
    list_type = 6,
    tuple_type = 7,
    set_type = 8,
    frozenset_type = 9,
    dict_type = 10,
    no_shape = 255,
};

// The first builtin base of a class, in the order the oracle tests them.
enum class BuiltinBase : uint32_t {
    none = 0,
    int_base = 1,
    str_base = 2,
    bytes_base = 3,
    float_base = 4,
    tuple_base = 5,
    frozenset_base = 6,
    list_base = 7,
    set_base = 8,
    dict_base = 9,
};

// Kind byte of a `ClassInfo`: a `ShapeClass` value for a class with a builtin base, or one of
// these two.
inline constexpr uint8_t CLASS_KIND_NO_BUILTIN = 255;
inline constexpr uint8_t CLASS_KIND_NOT_A_CLASS = 254;

// What the oracle knows of one pooled class. `ids` is sorted ascending and holds the class's
// own id and the id of every entry of its `__mro__`; descriptor class sets order and compare
// classes by `own_id`.
struct ClassInfo {
    std::vector<uint32_t> ids;
    uint32_t own_id = 0;
    BuiltinBase builtin_base = BuiltinBase::none;
    uint8_t kind = CLASS_KIND_NO_BUILTIN;

    bool is_class() const { return kind != CLASS_KIND_NOT_A_CLASS; }
    bool has_ancestor(uint32_t id) const;
    friend bool operator==(const ClassInfo&, const ClassInfo&) = default;
};

inline bool ClassInfo::has_ancestor(uint32_t id) const {
    // Ancestor sets are short (an `__mro__`), so a linear scan beats a binary search.
    for (uint32_t x : ids)
        if (x == id) return true;
    return false;
}

// Whether an attribute name has the `__x__` form. The witnesses of a class's members that carry
// chosen attributes are objects of a fresh class naming it as their `__class__`, and every
// object already answers some names of that form (`__class__`, `__doc__`, `__dict__`): where
// such a name is asked for, no such witness is sure to fit.
inline bool is_dunder_name(std::string_view name) {
    return name.size() >= 4 && name.starts_with("__") && name.ends_with("__");
}

// Class ids an oracle never hands out, one per builtin kind whose literals compare equal to
// instances of its subclasses: each stands for "some proper subclass of int" (float, str,
// bytes). A literal admits only its exact type, so its line excludes the reserved class, and
// the oracle lists the reserved id among the ancestors of every class derived from that builtin
// (the builtin itself excepted). Oracles hand out ids below `FIRST_RESERVED_CLASS_ID`.
inline constexpr uint32_t FIRST_RESERVED_CLASS_ID = 0xFFFFFFF0u;
inline constexpr uint32_t INT_SUBCLASS_ID = FIRST_RESERVED_CLASS_ID + 0;
inline constexpr uint32_t FLOAT_SUBCLASS_ID = FIRST_RESERVED_CLASS_ID + 1;
inline constexpr uint32_t STR_SUBCLASS_ID = FIRST_RESERVED_CLASS_ID + 2;
inline constexpr uint32_t BYTES_SUBCLASS_ID = FIRST_RESERVED_CLASS_ID + 3;

// The reserved id of a kind, or none for the kinds without one.
inline std::optional<uint32_t> proper_subclass_id(ShapeClass kind) {
    switch (kind) {
        case ShapeClass::int_type:
            return INT_SUBCLASS_ID;
        case ShapeClass::float_type:
            return FLOAT_SUBCLASS_ID;
        case ShapeClass::str_type:
            return STR_SUBCLASS_ID;
        case ShapeClass::bytes_type:
            return BYTES_SUBCLASS_ID;
        default:
            return std::nullopt;
    }
}

// The class a reserved id stands for: of the builtin's kind, its only known ancestor itself.
// Only for the kinds `proper_subclass_id` answers.
inline ClassInfo proper_subclass_info(ShapeClass kind) {
    ClassInfo info;
    info.own_id = *proper_subclass_id(kind);
    info.ids = {info.own_id};
    switch (kind) {
        case ShapeClass::int_type:
            info.builtin_base = BuiltinBase::int_base;
            break;
        case ShapeClass::float_type:
            info.builtin_base = BuiltinBase::float_base;
            break;
        case ShapeClass::str_type:
            info.builtin_base = BuiltinBase::str_base;
            break;
        default:
            info.builtin_base = BuiltinBase::bytes_base;
            break;
    }
    info.kind = static_cast<uint8_t>(kind);
    return info;
}

// Steps of one structural query. Each decision call spends one step; a call that finds the
// counter at 0 answers undecided.
inline constexpr uint64_t RELATION_BUDGET = 1'000'000;

struct WorkBudget {
    uint64_t remaining = RELATION_BUDGET;

    // Spends one step; false when none was left.
    bool take() {
        if (remaining == 0) return false;
        --remaining;
        return true;
    }
    bool spent() const { return remaining == 0; }
};

}  // namespace kestrune::relate
