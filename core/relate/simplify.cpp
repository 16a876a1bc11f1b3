// Simplification into negation normal form.
//
// The normal-form constructors keep a schema as written, up to cheap syntactic rules; they
// never push a complement through a union or decide that two members share no value. This
// rewrite does both, bottom-up: every child is simplified first, a complement is pushed inward
// by De Morgan's laws until it sits on a leaf, and the rebuilt unions and intersections are
// folded with the structural facts the relation procedures already know: region masks that
// cover everything or nothing, members proved disjoint by `nodes_disjoint`, and a pure member
// met with its own complement. Every fold asks the `NullOracle`, so nothing that depends on a
// pooled constant or class is decided here, and no Python code runs.
//
// Limits. Negation normal form can be larger than its input (a complement over a union of n
// intersections becomes an intersection of n unions); the size bounds of the finish step that
// builds the new validator apply to the result. Back edges are not followed: each definition
// is simplified on its own, so the rewrite terminates on recursive schemas. The rewrite
// recurses as deep as the schema and throws `StackExhausted` at the thread's stack floor.
#include "core/relate/simplify.h"

#include <vector>

#include "core/ir/interner.h"
#include "core/ir/normal_form.h"
#include "core/relate/inhabit.h"
#include "core/relate/region.h"
#include "core/util/stack.h"

namespace kestrune::relate {

using ir::NodeKind;
using ir::SchemaNode;

namespace {

bool node_less(const SchemaNode& x, const SchemaNode& y) { return ir::node_order(x, y) < 0; }

void sort_members(std::vector<SchemaNode>& members) {
    if (members.size() < 2) return;
    ir::stable_sort_small(members, node_less);
    ir::dedup_nodes(members);
}

SchemaNode members_node(NodeKind kind, std::vector<SchemaNode>& members) {
    if (members.size() == 1) return std::move(members[0]);
    return SchemaNode::members(kind, ir::intern_node_slice(members));
}

SchemaNode finish_union(std::vector<SchemaNode>& members) {
    sort_members(members);
    RegionMask covered = 0;
    for (const auto& m : members)
        if (auto mask = region_mask(m)) covered |= *mask;
    if (ir::has_complementary_pair(members, declining_question(), {}))
        return SchemaNode::anything();
    NullOracle blind;
    for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].kind != NodeKind::Complement) continue;
        for (size_t j = i + 1; j < members.size(); ++j)
            if (members[j].kind == NodeKind::Complement &&
                nodes_disjoint(members[i].inner(), members[j].inner(), blind))
                return SchemaNode::anything();  // the complements of disjoint sets cover all
    }
    if (covered == ALL_REGIONS) return SchemaNode::anything();
    if (members.empty()) return SchemaNode::nothing();
    return members_node(NodeKind::Union, members);
}

SchemaNode finish_intersection(std::vector<SchemaNode>& members) {
    sort_members(members);
    if (members.empty()) return SchemaNode::anything();
    RegionMask common = ALL_REGIONS;
    for (const auto& m : members)
        if (auto mask = region_mask(m)) common &= *mask;
    if (ir::has_complementary_pair(members, declining_question(), {})) return SchemaNode::nothing();
    NullOracle blind;
    for (size_t i = 0; i < members.size(); ++i)
        for (size_t j = i + 1; j < members.size(); ++j)
            if (nodes_disjoint(members[i], members[j], blind)) return SchemaNode::nothing();
    if (common == 0) return SchemaNode::nothing();
    return members_node(NodeKind::Intersection, members);
}

// The union (`op` Union) or intersection of `map` of each member: a result that is the
// operation's neutral element is dropped, one of the same operation is spliced in, and its
// absorbing element (anything for a union, nothing for an intersection) is the answer at once,
// as `map` gave it.
template <class Map>
SchemaNode fold_members(NodeKind op, std::span<const SchemaNode> members, Map map) {
    bool is_union = op == NodeKind::Union;
    NodeKind neutral = is_union ? NodeKind::Nothing : NodeKind::Anything;
    NodeKind absorbing = is_union ? NodeKind::Anything : NodeKind::Nothing;
    ir::ScratchNodes scratch;
    std::vector<SchemaNode>& v = *scratch;
    for (const auto& m : members) {
        SchemaNode s = map(m);
        if (s.kind == neutral) continue;
        if (s.kind == absorbing) return s;
        if (s.kind == op)
            ir::extend_nodes(v, s.member_nodes());
        else
            v.push_back(std::move(s));
    }
    return is_union ? finish_union(v) : finish_intersection(v);
}

SchemaNode push_complement(SchemaNode node, const StackFloor& floor) {
    floor.check();
    switch (node.kind) {
        case NodeKind::Anything:
            return SchemaNode::nothing();
        case NodeKind::Nothing:
            return SchemaNode::anything();
        case NodeKind::Complement:
            return ir::complement_of(std::move(node));  // unwraps the double complement
        case NodeKind::Union:
            return fold_members(NodeKind::Intersection, node.member_nodes(),
                                [&](const SchemaNode& m) { return push_complement(m, floor); });
        case NodeKind::Intersection:
            return fold_members(NodeKind::Union, node.member_nodes(),
                                [&](const SchemaNode& m) { return push_complement(m, floor); });
        default:
            return SchemaNode::single_child(NodeKind::Complement, 0,
                                            ir::intern_node(std::move(node)));
    }
}

// The values of fields (record fields or object attributes) simplified; keys and required
// flags kept.
SchemaNode simplify_below(const SchemaNode& node, const StackFloor& floor);

ir::FieldList map_fields(std::span<const ir::RecordField> fields, const StackFloor& floor) {
    ir::ScratchFields scratch;
    std::vector<ir::RecordField>& v = *scratch;
    for (const auto& f : fields)
        v.push_back(ir::RecordField{simplify_below(f.value, floor), f.key, f.required});
    return ir::intern_fields(v);
}

SchemaNode map_children(const SchemaNode& node, const StackFloor& floor) {
    switch (node.kind) {
        case NodeKind::Sequence: {
            if (node.prefix().empty() && !node.tail()) return node;
            ir::NodeList prefix = node.prefix_list();
            if (!node.prefix().empty()) {
                ir::ScratchNodes scratch;
                std::vector<SchemaNode>& items = *scratch;
                for (const auto& item : node.prefix()) items.push_back(simplify_below(item, floor));
                prefix = ir::intern_node_slice(items);
            }
            ir::NodeRef tail =
                node.tail() ? ir::intern_node(simplify_below(*node.tail(), floor)) : ir::NodeRef();
            return SchemaNode::sequence(node.flag, std::move(prefix), std::move(tail));
        }
        case NodeKind::Set:
            return SchemaNode::single_child(NodeKind::Set, node.flag,
                                            ir::intern_node(simplify_below(node.element(), floor)));
        case NodeKind::Record: {
            if (node.fields().empty() && node.clauses().empty()) return node;
            ir::FieldList fields =
                node.fields().empty() ? node.field_list() : map_fields(node.fields(), floor);
            ir::ClauseList clauses = node.clause_list();
            if (!node.clauses().empty()) {
                std::vector<ir::RecordClause> rebuilt;
                rebuilt.reserve(node.clauses().size());
                for (const auto& c : node.clauses())
                    rebuilt.push_back(ir::RecordClause{simplify_below(c.key, floor),
                                                       simplify_below(c.value, floor)});
                clauses = ir::intern_clauses(rebuilt);
            }
            return SchemaNode::record(std::move(fields), std::move(clauses));
        }
        case NodeKind::Object:
            if (node.attributes().empty()) return node;
            return SchemaNode::object(map_fields(node.attributes(), floor));
        default:  // leaves, literals, instances, back edges and placeholders
            return node;
    }
}

SchemaNode simplify_below(const SchemaNode& node, const StackFloor& floor) {
    floor.check();
    switch (node.kind) {
        case NodeKind::Union:
        case NodeKind::Intersection:
            return fold_members(node.kind, node.member_nodes(),
                                [&](const SchemaNode& m) { return simplify_below(m, floor); });
        case NodeKind::Complement:
            return push_complement(simplify_below(node.inner(), floor), floor);
        case NodeKind::Refinement: {
            SchemaNode base = simplify_below(node.base(), floor);
            std::vector<ir::Constraint> constraints(node.constraints().begin(),
                                                    node.constraints().end());
            while (base.kind == NodeKind::Refinement) {
                std::vector<ir::Constraint> merged(base.constraints().begin(),
                                                   base.constraints().end());
                merged.insert(merged.end(), constraints.begin(), constraints.end());
                constraints = std::move(merged);
                SchemaNode inner = base.base();
                base = std::move(inner);
            }
            if (constraints.size() >= 2) {
                ir::stable_sort_small(constraints,
                                      [](const ir::Constraint& x, const ir::Constraint& y) {
                                          return ir::cmp_constraint(x, y) < 0;
                                      });
                ir::dedup_constraints(constraints);
            }
            if (constraints.empty()) return base;
            return SchemaNode::refinement(ir::intern_node(std::move(base)),
                                          ir::make_constraint_list(std::move(constraints)));
        }
        default:
            return map_children(node, floor);
    }
}

}  // namespace

SchemaNode simplify_node(const SchemaNode& node) { return simplify_below(node, StackFloor()); }

}  // namespace kestrune::relate
