// Bounded unrolling of recursive schemas before they are translated into descriptor tables.
#pragma once

#include <cstdint>

#include "core/ir/node.h"
#include "core/relate/context.h"

namespace kestrune::relate {

// Which side of the schema's set an unrolling stays on where it cuts a branch: `widen` puts
// `anything` there, so the result is a superset of the schema; `narrow` puts `nothing`, so it
// is a subset. A complement swaps the two for its child.
enum class Polarity : uint8_t { widen = 0, narrow = 1 };

// True when the node or any node below it is a back edge or an unresolved placeholder; back
// edges are not followed into their definitions.
bool contains_back_edge(const ir::SchemaNode& node);

// A copy of `node` in which each back edge met on a path is replaced by its definition while
// fewer than `count` back edges have been followed on that path. A back edge beyond the count,
// one whose index lies outside `definitions`, and every placeholder are cut: `anything` when
// the polarity (flipped below each complement) is `widen`, `nothing` when it is `narrow`.
// Subtrees without back edges or placeholders are shared, not copied. Fails only on a tree too
// deep for the thread's stack, with `StackExhausted` (core/util/stack.h).
ir::SchemaNode unroll_back_edges(const ir::SchemaNode& node, DefinitionsView definitions,
                                 uint32_t count, Polarity polarity);

}  // namespace kestrune::relate
