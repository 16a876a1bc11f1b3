// Small classifiers of schema nodes that the relation procedures share: the builtin shape of a
// node's values, the pool indices of a literal list, the element of a collection, and whether
// a refinement demands a non-empty collection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ir/node.h"
#include "core/relate/oracle.h"

namespace kestrune::relate {

// The builtin shape of every value of `node`, looking through refinements to their base; a
// literal's comes from `oracle.constant_kind` (so a `NullOracle` leaves literals unshaped).
ShapeClass node_value_kind(const ir::SchemaNode& node, Oracle& oracle);

// The node of every value of a shape (None to dict): `int`, `list[Any]`, `dict[Any, Any]`;
// `nothing` for no shape.
ir::SchemaNode whole_kind(ShapeClass shape);

// The pool indices of a literal, or of a union whose members are all literals (in member
// order, which the normal form keeps increasing); absent for any other node.
class LiteralIndices {
public:
    static std::optional<LiteralIndices> of(const ir::SchemaNode& node);
    std::span<const uint64_t> view() const {
        return single_ ? std::span<const uint64_t>(single_, 1) : std::span<const uint64_t>(owned_);
    }

private:
    const uint64_t* single_ = nullptr;  // a literal's own word, borrowed
    std::vector<uint64_t> owned_;
};

// A set's element, or a sequence's repeating tail when it has no fixed items, looking through
// refinements; null otherwise.
const ir::SchemaNode* element_schema(const ir::SchemaNode& node);

// Whether the node is a refinement that (itself or through its refinement bases) demands a
// length of at least 1.
bool has_positive_min_length(const ir::SchemaNode& node);

// The fixed items of a list or tuple without a repeating tail; absent when it has one.
std::optional<std::span<const ir::SchemaNode>> fixed_items(const ir::SchemaNode& node);

// Whether every value of the node is of a builtin kind whose order comparisons are consistent
// (numbers, text, bytes, and sequences and sets of such) or refuses order comparisons (None,
// dicts), so that bounds can be chained: `v >= a` and `a >= c` give `v >= c`. Classes,
// `anything`, complements and back edges may hold objects whose comparisons say anything.
// False, too, for a node too deep for what is left of the thread's stack.
bool ordered_values(const ir::SchemaNode& node, Oracle& oracle);

}  // namespace kestrune::relate
