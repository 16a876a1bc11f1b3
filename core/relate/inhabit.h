// Inhabitation and disjointness: does a schema node have a value, do two nodes share one.
#pragma once

#include <cstdint>
#include <span>

#include "core/ir/node.h"
#include "core/relate/context.h"
#include "core/relate/region.h"

namespace kestrune::relate {

// The answer of `decide_inhabited`: the verdict, and where it is exact, the regions the node's
// values fill (callers read `regions` only when `inexact` is false).
struct InhabitAnswer {
    Inhabitation answer = Inhabitation::undecided;
    bool inexact = true;
    RegionMask regions = 0;

    friend bool operator==(const InhabitAnswer&, const InhabitAnswer&) = default;
};

// Whether `node` has a value. Spends one budget step; sound both ways.
InhabitAnswer decide_inhabited(const ir::SchemaNode& node, RelationContext& ctx,
                               InhabitationStack& stack);

// `decide_inhabited` with a fresh stack, as a verdict.
Inhabitation inhabited_fresh(const ir::SchemaNode& node, RelationContext& ctx);

// True only when no value belongs to both nodes. Spends no budget and never unfolds a back edge;
// false below the thread's stack floor.
bool nodes_disjoint(const ir::SchemaNode& a, const ir::SchemaNode& b, Oracle& oracle);

// True when the nodes are disjoint, or their meet is shown empty.
bool meet_surely_empty(const ir::SchemaNode& a, const ir::SchemaNode& b, RelationContext& ctx);

// Whether a refinement of `base` by `constraints` has a value.
Inhabitation inhabited_refinement(const ir::SchemaNode& base,
                                  std::span<const ir::Constraint> constraints, RelationContext& ctx,
                                  InhabitationStack& stack);

// The tightest lower and upper bound among ge, gt, le and lt constraints, compared through the
// oracle. A pair of bounds the oracle cannot order keeps the earlier one.
struct TightBounds {
    enum Flag : uint8_t { inclusive = 0, exclusive = 1, absent = 2 };
    uint64_t lower = 0;
    Flag lower_flag = absent;
    uint64_t upper = 0;
    Flag upper_flag = absent;
    bool all_comparable = true;

    void propose(const ir::Constraint& c, Oracle& oracle);
    bool has_lower() const { return lower_flag != absent; }
    bool has_upper() const { return upper_flag != absent; }
};
TightBounds tightest_bounds(std::span<const ir::Constraint> constraints, Oracle& oracle);

// How many pairwise distinct values a node surely has, and at most has; `UNBOUNDED` for either
// stands for no limit, and sums saturate at it.
struct DistinctCount {
    static constexpr uint64_t UNBOUNDED = UINT64_MAX;
    uint64_t sure = 0;
    uint64_t at_most = UNBOUNDED;
};
DistinctCount distinct_value_bounds(const ir::SchemaNode& node, Oracle& oracle);

}  // namespace kestrune::relate
