// The rewrite behind `Validator.simplify`: negation normal form with a few set folds.
#pragma once

#include "core/ir/node.h"

namespace kestrune::relate {

// The node in negation normal form: complements pushed to the leaves, unions and intersections
// flattened and folded (members covering every region, disjoint members, a member met with its
// own complement), nested refinements merged with their constraints sorted and de-duplicated.
// Equivalent to its input; never calls Python (every oracle question is declined) and fails
// only on a tree too deep for the thread's stack, with `StackExhausted`. Back edges are left
// as they are: each definition is simplified on its own.
ir::SchemaNode simplify_node(const ir::SchemaNode& node);

}  // namespace kestrune::relate
