// The structural subtype decision: is every value of one schema node a value of another.
#pragma once

#include <span>

#include "core/ir/node.h"
#include "core/relate/context.h"

namespace kestrune::relate {

// Proved only when every value of `lhs` is a value of `rhs`, refuted only when some value of
// `lhs` lies outside `rhs`; everything it cannot settle within its rules and the query's budget
// is undecided. Spends one budget step per call (none when both are the very same node).
Decision decide_subtype(const ir::SchemaNode& lhs, const ir::SchemaNode& rhs, RelationContext& ctx,
                        AssumptionStack& assumptions);

// Whether the product of `items` (the values of a fixed-length sequence) lies within the union
// of the `rows` (each the items of one fixed-length sequence of the same length or shorter).
Decision subtype_members(std::span<const ir::SchemaNode> items,
                         std::span<const std::span<const ir::SchemaNode>> rows,
                         RelationContext& ctx, AssumptionStack& assumptions);

// Both sides objects: every rhs attribute must be declared by lhs, as required where rhs
// requires it, with a value within rhs's.
Decision subtype_objects(std::span<const ir::RecordField> lhs, std::span<const ir::RecordField> rhs,
                         RelationContext& ctx, AssumptionStack& assumptions);

// Both sides refinements: proved when the bases are and every rhs constraint follows from some
// lhs constraint; never refuted.
Decision subtype_refinements(const ir::SchemaNode& lhs, const ir::SchemaNode& rhs,
                             RelationContext& ctx, AssumptionStack& assumptions);

}  // namespace kestrune::relate
