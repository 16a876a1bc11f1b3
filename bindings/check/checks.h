// The per-kind checks `check_node` dispatches to, and their instantiation for every value adaptor.
//
// Each check has the same shape: the node (it reads its own payload from it), the value under
// check and the walk's context; it answers membership and, in modes 0 and 1, appends the
// violations of a failure. A check re-enters the walk only through `check_node`.
//
// Each check is a template defined in its own .cpp file, which ends with
// `KESTRUNE_INSTANTIATE_CHECK(check_xxx)` so that both walks (Python objects and the JSON tree)
// get their instantiation without the dispatch seeing the definition.
#pragma once

#include "bindings/check/walk.h"

#include "bindings/json/walk_value.h"

namespace kestrune {

// kind 8: the pooled constant at node.word
template <class V>
bool check_literal(const ir::SchemaNode& node, V value, WalkContext& ctx);
// kind 10: node.element(), frozenset when node.flag is 1
template <class V>
bool check_set(const ir::SchemaNode& node, V value, WalkContext& ctx);
// kind 11: node.fields(), node.clauses()
template <class V>
bool check_record(const ir::SchemaNode& node, V value, WalkContext& ctx);
// kind 12: node.member_nodes()
template <class V>
bool check_union(const ir::SchemaNode& node, V value, WalkContext& ctx);
// kind 13: node.member_nodes()
template <class V>
bool check_intersection(const ir::SchemaNode& node, V value, WalkContext& ctx);
// kind 14: node.inner()
template <class V>
bool check_complement(const ir::SchemaNode& node, V value, WalkContext& ctx);
// kind 15: the pooled class at node.word
template <class V>
bool check_instance(const ir::SchemaNode& node, V value, WalkContext& ctx);
// kind 16: node.attributes()
template <class V>
bool check_object(const ir::SchemaNode& node, V value, WalkContext& ctx);
// kind 17: node.base(), node.constraints()
template <class V>
bool check_refinement(const ir::SchemaNode& node, V value, WalkContext& ctx);
// kind 18: the definition at node.word
template <class V>
bool check_back_edge(const ir::SchemaNode& node, V value, WalkContext& ctx);

}  // namespace kestrune

#define KESTRUNE_INSTANTIATE_CHECK_FOR(FN, V) \
    template bool FN<V>(const ::kestrune::ir::SchemaNode&, V, ::kestrune::WalkContext&);

#define KESTRUNE_INSTANTIATE_CHECK(FN)                      \
    KESTRUNE_INSTANTIATE_CHECK_FOR(FN, ::kestrune::PyValue) \
    KESTRUNE_INSTANTIATE_CHECK_FOR(FN, ::kestrune::JsonValue)
