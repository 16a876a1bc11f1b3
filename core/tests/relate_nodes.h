// Short builders of schema nodes for the relation procedures' tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/ir/normal_form.h"

namespace kestrune::testing {

using ir::Constraint;
using ir::ConstraintKind;
using ir::NodeKind;
using ir::SchemaNode;

inline SchemaNode leaf(NodeKind k) { return SchemaNode::leaf(k); }
inline SchemaNode Anything() { return SchemaNode::anything(); }
inline SchemaNode Nothing() { return SchemaNode::nothing(); }
inline SchemaNode NoneT() { return leaf(NodeKind::None); }
inline SchemaNode Bool() { return leaf(NodeKind::Bool); }
inline SchemaNode Int() { return leaf(NodeKind::Int); }
inline SchemaNode Float() { return leaf(NodeKind::Float); }
inline SchemaNode Str() { return leaf(NodeKind::Str); }
inline SchemaNode Bytes() { return leaf(NodeKind::Bytes); }
// Lit, Cls and Edge put the index straight into the node's word: a pool index for literals and
// instances, and for back edges the index that remapping shifts by the definition offset.
inline SchemaNode Lit(uint64_t i) { return SchemaNode::literal(i); }
inline SchemaNode Cls(uint64_t i) { return SchemaNode::instance(i); }
inline SchemaNode Edge(uint64_t i) { return SchemaNode::back_edge(i); }

// Unions and intersections as written, not normalised, so a test states exactly the shape it
// gives the procedure.
inline SchemaNode Or(std::vector<SchemaNode> m) {
    return SchemaNode::members(NodeKind::Union, ir::make_node_list(m));
}
inline SchemaNode And(std::vector<SchemaNode> m) {
    return SchemaNode::members(NodeKind::Intersection, ir::make_node_list(m));
}
inline SchemaNode Not(SchemaNode x) {
    // The complement has flag 0 and holds its only child by reference, read back through inner().
    return SchemaNode::single_child(NodeKind::Complement, 0, ir::make_node_ref(std::move(x)));
}
// List has flag 0 and one element schema for every item; Tuple has FLAG_TUPLE and fixed items with
// no tail, so membership needs exactly that many items.
inline SchemaNode List(SchemaNode e) { return ir::make_sequence(0, ir::list_of(std::move(e))); }
inline SchemaNode Tuple(std::vector<SchemaNode> items) {
    return ir::make_sequence(ir::FLAG_TUPLE, ir::sequence_parts(std::move(items)));
}
// The tail is the schema every item past the fixed prefix must match.
inline SchemaNode TupleOf(std::vector<SchemaNode> items, SchemaNode tail) {
    return ir::make_sequence(ir::FLAG_TUPLE,
                             ir::sequence_parts_with_tail(std::move(items), std::move(tail)));
}
// Set and FrozenSet differ only by the flag that membership reads to tell a set from a frozenset.
inline SchemaNode Set(SchemaNode e) { return ir::make_set(0, std::move(e)); }
inline SchemaNode FrozenSet(SchemaNode e) { return ir::make_set(1, std::move(e)); }

// A field is required unless the third argument says otherwise; the flag is stored as the byte 1
// or 0.
inline ir::RecordField Field(const char* key, SchemaNode v, bool required = true) {
    return ir::RecordField{std::move(v), ir::make_key_text(key), uint8_t(required ? 1 : 0)};
}
inline SchemaNode Record(std::vector<ir::RecordField> fields,
                         std::vector<ir::RecordClause> clauses = {}) {
    return ir::make_record(std::move(fields), std::move(clauses));
}
// A clause pairs a key schema with a value schema, as in the remap sample's clause from Str keys
// to a back edge.
inline ir::RecordClause Clause(SchemaNode k, SchemaNode v) {
    return ir::RecordClause{std::move(k), std::move(v)};
}
inline SchemaNode Object(std::vector<ir::RecordField> attrs) {
    return SchemaNode::object(ir::make_field_list(std::move(attrs)));
}

// Bound constraints hold a pool index of the bound constant, which membership looks up in the
// pool, not the number itself.
inline Constraint Ge(uint64_t i) { return Constraint::of_word(ConstraintKind::Ge, i); }
inline Constraint Gt(uint64_t i) { return Constraint::of_word(ConstraintKind::Gt, i); }
inline Constraint Le(uint64_t i) { return Constraint::of_word(ConstraintKind::Le, i); }
inline Constraint Lt(uint64_t i) { return Constraint::of_word(ConstraintKind::Lt, i); }
// Length constraints hold a plain count that remapping leaves alone, while MultipleOf holds a pool
// index like the bounds.
inline Constraint MinLen(uint64_t n) { return Constraint::of_word(ConstraintKind::MinLength, n); }
inline Constraint MaxLen(uint64_t n) { return Constraint::of_word(ConstraintKind::MaxLength, n); }
inline Constraint MultipleOf(uint64_t i) {
    return Constraint::of_word(ConstraintKind::MultipleOf, i);
}
inline Constraint Pred(uint64_t i) { return Constraint::of_word(ConstraintKind::Predicate, i); }
inline Constraint Pattern(std::string p) { return Constraint::of_pattern(std::move(p)); }

// A refinement node with exactly these constraints (an empty list included).
inline SchemaNode Refine(SchemaNode base, std::vector<Constraint> cs) {
    // An empty constraint list still gives a Refinement node, whose mask region_mask takes from
    // its base.
    return SchemaNode::refinement(ir::make_node_ref(std::move(base)),
                                  ir::make_constraint_list(std::move(cs)));
}

}  // namespace kestrune::testing
