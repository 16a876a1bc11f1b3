// The relation queries as the extension runs them: the structural procedure first, then the
// descriptor tables for what it leaves undecided.
//
// The descriptor stage of each query is one entry point: `tables_show_empty` for emptiness and
// `decide_inclusion_by_tables` for inclusion. Each translates its operands into descriptor
// tables (translate.h) and decides on them, every step in a descriptor window of its own, so
// the thread's descriptor budget is as it was found when the stage returns, also when a step
// gave up. A give-up anywhere is "not shown empty" or "undecided", and so is a recursion
// stopped at the thread's stack floor: these entries never throw `StackExhausted`.
#pragma once

#include "core/ir/node.h"
#include "core/relate/context.h"

namespace kestrune::relate {

// True only when the node's set is proved empty: the structural procedure under its own
// `RELATION_BUDGET`, then the descriptor stage when that is undecided without having met the
// thread's stack floor (context.h).
bool decide_is_empty(const ir::SchemaNode& node, Oracle& oracle, DefinitionsView definitions);

// The descriptor stage of `decide_is_empty`: true only when the node's table is shown empty.
bool tables_show_empty(const ir::SchemaNode& node, Oracle& oracle, DefinitionsView definitions);

// The descriptor stage of an inclusion `lhs` within `rhs`.
Decision decide_inclusion_by_tables(const ir::SchemaNode& lhs, const ir::SchemaNode& rhs,
                                    Oracle& oracle, DefinitionsView definitions);

// One inclusion of a query: `decide_subtype` with a fresh assumption stack under the context's
// budget, then the descriptor stage when that is undecided and the context has not met the
// thread's stack floor (context.h).
Decision decide_inclusion(const ir::SchemaNode& lhs, const ir::SchemaNode& rhs,
                          RelationContext& ctx);

}  // namespace kestrune::relate
