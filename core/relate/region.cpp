// Region masks and the trivial inhabitation test, read off the node kinds.
#include "core/relate/region.h"

namespace kestrune::relate {

using ir::NodeKind;
using ir::SchemaNode;

std::optional<RegionMask> region_mask(const SchemaNode& node) {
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
            RegionMask mask = 0;
            for (const auto& m : node.member_nodes()) {
                auto own = region_mask(m);
                if (!own) return std::nullopt;
                mask |= *own;
            }
            return mask;
        }
        case NodeKind::Intersection: {
            RegionMask mask = ALL_REGIONS;
            for (const auto& m : node.member_nodes()) {
                auto own = region_mask(m);
                if (!own) return std::nullopt;
                mask &= *own;
            }
            return mask;
        }
        case NodeKind::Complement: {
            auto inner = region_mask(node.inner());
            if (!inner) return std::nullopt;
            return static_cast<RegionMask>(ALL_REGIONS & ~*inner);
        }
        case NodeKind::Refinement:
            if (!node.constraints().empty()) return std::nullopt;
            return region_mask(node.base());
        default:
            // A literal fills only part of its region, and the containers, classes and
            // references share the last region with everything else.
            return std::nullopt;
    }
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
