// Region masks: the cheap, shape-only summaries the relation procedures test before real work.
//
// Seven coarse regions partition all Python values (None, bool, the integers other than bool,
// float, str, bytes, everything else). `region_mask` answers only for nodes that are exactly a
// union of whole regions, so two masked nodes are in a subset relation exactly when their masks
// are, and a non-zero mask means the node has a value. `trivially_inhabited` is a sufficient
// test that a node has a value. Neither asks an oracle, reads the definitions or follows a back
// edge, so both terminate on recursive schemas and cost time linear in the nodes they visit.
#pragma once

#include <cstdint>
#include <optional>

#include "core/ir/node.h"

namespace kestrune::relate {

using RegionMask = uint8_t;

inline constexpr RegionMask REGION_NONE = 1;
inline constexpr RegionMask REGION_BOOL = 2;
inline constexpr RegionMask REGION_INT = 4;  // integers other than True and False
inline constexpr RegionMask REGION_FLOAT = 8;
inline constexpr RegionMask REGION_STR = 16;
inline constexpr RegionMask REGION_BYTES = 32;
inline constexpr RegionMask REGION_OTHER = 64;
inline constexpr RegionMask ALL_REGIONS = 127;

// The regions a node's values fill, present only when the node is exactly their union; always
// present for the leaf kinds (anything, nothing, None, bool, int, float, str, bytes). A node
// that needs its children's masks is absent, too, below the thread's stack floor.
std::optional<RegionMask> region_mask(const ir::SchemaNode& node);

// True only when the node surely has a value; false says nothing.
bool trivially_inhabited(const ir::SchemaNode& node);

// Whether the masked members of a union (the node itself otherwise) cover every region;
// members without a mask are skipped.
bool union_covers_all(const ir::SchemaNode& node);

}  // namespace kestrune::relate
