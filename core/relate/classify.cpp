// Node classifiers shared by the subtype, inhabitation and disjointness procedures.
#include "core/relate/classify.h"

#include "core/ir/normal_form.h"
#include "core/util/stack.h"

namespace kestrune::relate {

using ir::ConstraintKind;
using ir::NodeKind;
using ir::SchemaNode;

namespace {

// Peels any chain of refinement wrappers and returns the innermost base, so the callers below
// classify a refined node by the kind it refines; a node that is not a refinement comes back
// unchanged.
const SchemaNode& through_refinements(const SchemaNode& node) {
    const SchemaNode* n = &node;
    while (n->kind == NodeKind::Refinement) n = &n->base();
    return *n;
}

}  // namespace

// Only builtin kinds get a shape. Instances, unions, intersections, complements, `anything` and
// back edges all fall to `no_shape`, and callers read that as "nothing known" rather than "no
// values".
ShapeClass node_value_kind(const SchemaNode& node, Oracle& oracle) {
    const SchemaNode& n = through_refinements(node);
    switch (n.kind) {
        case NodeKind::None:
            return ShapeClass::none_type;
        case NodeKind::Bool:
            return ShapeClass::bool_type;
        case NodeKind::Int:
            return ShapeClass::int_type;
        case NodeKind::Float:
            return ShapeClass::float_type;
        case NodeKind::Str:
            return ShapeClass::str_type;
        case NodeKind::Bytes:
            return ShapeClass::bytes_type;
        case NodeKind::Literal:
            return oracle.constant_kind(n.word);
        case NodeKind::Sequence:
            // One node kind stands for both lists and tuples, and the flag tells them apart; any
            // flag other than `FLAG_TUPLE` counts as a list. Sets and frozensets are split the
            // same way on the next case.
            return n.flag == ir::FLAG_TUPLE ? ShapeClass::tuple_type : ShapeClass::list_type;
        case NodeKind::Set:
            return n.flag == ir::FLAG_FROZENSET ? ShapeClass::frozenset_type : ShapeClass::set_type;
        case NodeKind::Record:
            return ShapeClass::dict_type;
        default:
            return ShapeClass::no_shape;
    }
}

// Works as the reverse of `node_value_kind` for the builtin shapes. Disjointness uses it to ask
// the oracle whether a literal lies anywhere in the other node's kind.
SchemaNode whole_kind(ShapeClass shape) {
    switch (shape) {
        case ShapeClass::none_type:
            return SchemaNode::leaf(NodeKind::None);
        case ShapeClass::bool_type:
            return SchemaNode::leaf(NodeKind::Bool);
        case ShapeClass::int_type:
            return SchemaNode::leaf(NodeKind::Int);
        case ShapeClass::float_type:
            return SchemaNode::leaf(NodeKind::Float);
        case ShapeClass::str_type:
            return SchemaNode::leaf(NodeKind::Str);
        case ShapeClass::bytes_type:
            return SchemaNode::leaf(NodeKind::Bytes);
        case ShapeClass::list_type:
            return ir::make_sequence(0, ir::list_of(SchemaNode::anything()));
        case ShapeClass::tuple_type:
            return ir::make_sequence(ir::FLAG_TUPLE, ir::list_of(SchemaNode::anything()));
        case ShapeClass::set_type:
            return ir::make_set(0, SchemaNode::anything());
        case ShapeClass::frozenset_type:
            return ir::make_set(ir::FLAG_FROZENSET, SchemaNode::anything());
        case ShapeClass::dict_type: {
            std::vector<ir::RecordClause> open;
            open.push_back(ir::RecordClause{SchemaNode::anything(), SchemaNode::anything()});
            return ir::make_record({}, std::move(open));
        }
        default:
            return SchemaNode::nothing();
    }
}

// A single literal borrows the node's own word, so the result must not outlive `node`. A union
// instead copies every member's word in member order: a union of literals with words 3 and 7 gives
// a view of {3, 7}.
std::optional<LiteralIndices> LiteralIndices::of(const SchemaNode& node) {
    LiteralIndices out;
    if (node.kind == NodeKind::Literal) {
        out.single_ = &node.word;
        return out;
    }
    // An empty union, or any non-literal member, gives no indices, so callers fall back to their
    // other rules.
    if (node.kind != NodeKind::Union || node.member_nodes().empty()) return std::nullopt;
    out.owned_.reserve(node.member_nodes().size());
    for (const auto& m : node.member_nodes()) {
        if (m.kind != NodeKind::Literal) return std::nullopt;
        out.owned_.push_back(m.word);
    }
    return out;
}

const SchemaNode* element_schema(const SchemaNode& node) {
    const SchemaNode& n = through_refinements(node);
    if (n.kind == NodeKind::Set) return &n.element();
    // A sequence with fixed items has no single element schema, so it gets null. Without fixed
    // items the tail is returned, and that is itself null when there is no tail either.
    if (n.kind == NodeKind::Sequence && n.prefix().empty()) return n.tail();
    return nullptr;
}

// Only the refinement chain is searched, so a bare collection gives false at once. A minimum
// length of 0 is ignored, since it does not demand a non-empty collection.
bool has_positive_min_length(const SchemaNode& node) {
    for (const SchemaNode* n = &node; n->kind == NodeKind::Refinement; n = &n->base())
        for (const auto& c : n->constraints())
            if (c.variant == ConstraintKind::MinLength && c.word != 0) return true;
    return false;
}

// Unlike `element_schema`, this does not look through refinements. A sequence with neither items
// nor tail gives an empty span, not an absent one.
std::optional<std::span<const SchemaNode>> fixed_items(const SchemaNode& node) {
    if (node.kind != NodeKind::Sequence || node.tail()) return std::nullopt;
    return node.prefix();
}

namespace {

// Unordered at the thread's stack floor, asked before each descent: the caller then chains no
// bound, which is always safe.
bool ordered_below(const SchemaNode& node, Oracle& oracle, LazyStackFloor& floor) {
    // Scalar kinds and records descend no further, so they answer without checking the floor.
    // Every kind reached through `default` may hold arbitrary objects, so it answers false.
    switch (node.kind) {
        case NodeKind::Nothing:
        case NodeKind::None:
        case NodeKind::Bool:
        case NodeKind::Int:
        case NodeKind::Float:
        case NodeKind::Str:
        case NodeKind::Bytes:
        case NodeKind::Record:
            return true;
        case NodeKind::Sequence:
            // Sequences and sets compare through their items' own comparisons.
            if (floor.reached()) return false;
            for (const auto& item : node.prefix())
                if (!ordered_below(item, oracle, floor)) return false;
            // A null tail means a fixed-length sequence, whose prefix items alone decide the
            // answer.
            return !node.tail() || ordered_below(*node.tail(), oracle, floor);
        case NodeKind::Set:
            return !floor.reached() && ordered_below(node.element(), oracle, floor);
        case NodeKind::Literal:
            return oracle.constant_kind(node.word) != ShapeClass::no_shape;
        case NodeKind::Refinement:
            // Constraints only narrow the values, so the base's kinds decide.
            return !floor.reached() && ordered_below(node.base(), oracle, floor);
        case NodeKind::Union:
            if (floor.reached()) return false;
            for (const auto& m : node.member_nodes())
                if (!ordered_below(m, oracle, floor)) return false;
            // A union with no members has no values, so it is ordered vacuously.
            return true;
        case NodeKind::Intersection:
            // Every value lies in each member, so one ordered member orders them all.
            if (floor.reached()) return false;
            for (const auto& m : node.member_nodes())
                if (ordered_below(m, oracle, floor)) return true;
            // An intersection with no ordered member, or with no members at all, is not shown
            // ordered.
            return false;
        default:
            return false;
    }
}

}  // namespace

bool ordered_values(const SchemaNode& node, Oracle& oracle) {
    // Each top-level call gets its own floor, so the nested walk checks against the stack as it is
    // for this call.
    LazyStackFloor floor;
    return ordered_below(node, oracle, floor);
}

}  // namespace kestrune::relate
