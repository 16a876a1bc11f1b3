// Kind codes of the twelve descriptor slots, and which slot and atom variant each kind has.
//
// Slots 0 to 10 hold the values of one builtin type each and their kind code is the slot number
// (the same numbers as `relate::ShapeClass`); slot 11 holds every other object and its kind code
// is 255, not 11. Every kind-dependent operation is handed the kind code, never the slot index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util/fault.h"

namespace kestrune::descr {

inline constexpr uint8_t KIND_NONE = 0;
inline constexpr uint8_t KIND_BOOL = 1;
inline constexpr uint8_t KIND_INT = 2;
inline constexpr uint8_t KIND_FLOAT = 3;
inline constexpr uint8_t KIND_STR = 4;
inline constexpr uint8_t KIND_BYTES = 5;
inline constexpr uint8_t KIND_LIST = 6;
inline constexpr uint8_t KIND_TUPLE = 7;
inline constexpr uint8_t KIND_SET = 8;
inline constexpr uint8_t KIND_FROZENSET = 9;
inline constexpr uint8_t KIND_DICT = 10;
inline constexpr uint8_t KIND_OTHER = 255;

inline constexpr size_t SLOT_COUNT = 12;
inline constexpr size_t OTHER_SLOT = 11;

// The atom variants, numbered as they sort: a line's variant is the first key of its order.
enum class AtomKind : uint8_t {
    presence = 0,
    boolean = 1,
    integer = 2,
    floating = 3,
    text = 4,
    sequence = 5,
    set = 6,
    record = 7,
};

constexpr uint8_t slot_kind(size_t slot) {
    return slot == OTHER_SLOT ? KIND_OTHER : static_cast<uint8_t>(slot);
}

constexpr bool is_slot_kind(uint8_t kind) { return kind <= KIND_DICT || kind == KIND_OTHER; }

inline size_t kind_slot(uint8_t kind) {
    if (!is_slot_kind(kind)) internal_fault("descriptor kind code without a slot");
    return kind == KIND_OTHER ? OTHER_SLOT : kind;
}

// The variant every line of a slot of this kind holds.
inline AtomKind kind_atom(uint8_t kind) {
    switch (kind) {
        case KIND_NONE:
            return AtomKind::presence;
        case KIND_BOOL:
            return AtomKind::boolean;
        case KIND_INT:
            return AtomKind::integer;
        case KIND_FLOAT:
            return AtomKind::floating;
        case KIND_STR:
        case KIND_BYTES:
            return AtomKind::text;
        case KIND_LIST:
        case KIND_TUPLE:
            return AtomKind::sequence;
        case KIND_SET:
        case KIND_FROZENSET:
            return AtomKind::set;
        case KIND_DICT:
            return AtomKind::record;
        case KIND_OTHER:
            return AtomKind::presence;
    }
    internal_fault("descriptor kind code without a slot");
}

}  // namespace kestrune::descr
