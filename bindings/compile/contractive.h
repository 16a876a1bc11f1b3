// The contractiveness check of recursive bodies and type aliases.
#pragma once

#include <cstdint>
#include <span>

#include "core/ir/node.h"

namespace kestrune::compile {

// True when a back edge to definition `target` is reachable from `node` without passing a
// structural constructor (list or tuple, set, dict or record, object): the recursion would
// then define a set in terms of itself through unions, intersections, complements or
// refinements alone, and denotes no set. Only definitions below `definition_count` are
// followed; the target itself is never entered.
bool has_unguarded_reference(const ir::SchemaNode& node, uint64_t target,
                             std::span<const ir::SchemaNode> definitions,
                             uint64_t definition_count);

}  // namespace kestrune::compile
