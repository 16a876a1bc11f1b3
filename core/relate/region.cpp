// Region masks and the trivial inhabitation test, read off the node kinds.
//
// A mask nests through unions, intersections, complements and refinements as deep as the
// schema alternates them, so it keeps the thread's stack floor and is absent below it. The
// trivial test only looks into union members, and a union never sits directly in a union (the
// normal form splices it), so it goes one level down.
#include "core/relate/region.h"

#include "core/util/stack.h"

namespace kestrune::relate {

using ir::NodeKind;
using ir::SchemaNode;

namespace {

// A leaf kind has its mask at any depth (the inhabitation procedure reads it unchecked); only a
// node whose mask needs its children's is absent below the floor.
std::optional<RegionMask> mask_below(const SchemaNode& node, LazyStackFloor& floor) {
    switch (node.kind) {
        case NodeKind::Anything:
            return ALL_REGIONS;
        case NodeKind::Nothing:
            return 0;
        case NodeKind::None:
            return REGION_NONE;
        case NodeKind::Bool:
            return REGION_BOOL;
        case NodeKind::Int:
            return REGION_BOOL | REGION_INT;
        case NodeKind::Float:
            return REGION_FLOAT;
        case NodeKind::Str:
            return REGION_STR;
        case NodeKind::Bytes:
            return REGION_BYTES;
        case NodeKind::Union: {
            if (floor.reached()) return std::nullopt;
            RegionMask mask = 0;
            for (const auto& m : node.member_nodes()) {
                auto own = mask_below(m, floor);
                if (!own) return std::nullopt;
                mask |= *own;
            }
            return mask;
        }
        case NodeKind::Intersection: {
            if (floor.reached()) return std::nullopt;
            RegionMask mask = ALL_REGIONS;
            for (const auto& m : node.member_nodes()) {
                auto own = mask_below(m, floor);
                if (!own) return std::nullopt;
                mask &= *own;
            }
            return mask;
        }
        case NodeKind::Complement: {
            if (floor.reached()) return std::nullopt;
            auto inner = mask_below(node.inner(), floor);
            if (!inner) return std::nullopt;
            return static_cast<RegionMask>(ALL_REGIONS & ~*inner);
        }
        case NodeKind::Refinement:
            if (!node.constraints().empty() || floor.reached()) return std::nullopt;
            return mask_below(node.base(), floor);
        default:
            // A literal fills only part of its region, and the containers, classes and
            // references share the last region with everything else.
            return std::nullopt;
    }
}

}  // namespace

std::optional<RegionMask> region_mask(const SchemaNode& node) {
    LazyStackFloor floor;
    return mask_below(node, floor);
}

bool trivially_inhabited(const SchemaNode& node) {
    switch (node.kind) {
        case NodeKind::Anything:
        case NodeKind::None:
        case NodeKind::Bool:
        case NodeKind::Int:
        case NodeKind::Float:
        case NodeKind::Str:
        case NodeKind::Bytes:
        case NodeKind::Set:  // the empty set, whatever the element
            return true;
        case NodeKind::Sequence:  // the empty sequence, whatever the tail
            return node.prefix().empty();
        case NodeKind::Record:  // the empty dict
            for (const auto& f : node.fields())
                if (f.required) return false;
            return true;
        case NodeKind::Union:
            for (const auto& m : node.member_nodes())
                if (trivially_inhabited(m)) return true;
            return false;
        default:
            return false;
    }
}

bool union_covers_all(const SchemaNode& node) {
    if (node.kind != NodeKind::Union) {
        auto mask = region_mask(node);
        return mask && *mask == ALL_REGIONS;
    }
    RegionMask mask = 0;
    for (const auto& m : node.member_nodes()) {
        if (auto own = region_mask(m)) mask |= *own;
        if (mask == ALL_REGIONS) return true;
    }
    return false;
}

}  // namespace kestrune::relate
