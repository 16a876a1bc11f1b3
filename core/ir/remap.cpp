// Copy-on-write remapping of pool and back-edge indices.
//
// Each step answers "unchanged" (a node of kind 255) until something below it changes; only
// then are the earlier siblings copied into a new vector and the parent rebuilt. A tree with
// no pooled constant and no back edge therefore costs one read-only walk and no allocation, and
// a remap that maps every index to itself costs no walk at all. Rebuilt lists and children are
// interned again, except a refinement's base and constraint list, which stay private to the new
// node: the constraint list was never interned and is rebuilt in its old order.
//
// Depth. The rewrite follows the tree's nesting, and an embedded schema can be as deep as a
// finished validator under as many compile levels as the compiler allows; each step keeps the
// stack floor (core/util/stack.h) and throws `StackExhausted` below it.
#include "core/ir/remap.h"

#include "core/ir/interner.h"
#include "core/util/stack.h"

namespace kestrune::ir {

namespace {

bool is_unchanged(const SchemaNode& n) { return n.kind == NodeKind::Unchanged; }

SchemaNode unchanged() { return SchemaNode(NodeKind::Unchanged); }

bool constraint_has_pool_index(ConstraintKind v) {
    switch (v) {
        case ConstraintKind::Ge:
        case ConstraintKind::Gt:
        case ConstraintKind::Le:
        case ConstraintKind::Lt:
        case ConstraintKind::MultipleOf:
        case ConstraintKind::Predicate:
            return true;
        default:
            return false;
    }
}

// One rewrite: the remap and the stack floor read when it started.
class Remapper {
public:
    explicit Remapper(const PoolRemap& remap) : remap_(remap) {}

    SchemaNode node(const SchemaNode& n);
    bool node_slice(std::vector<SchemaNode>& out, std::span<const SchemaNode> list);
    FieldList fields(std::span<const RecordField> fields);
    NodeList members(std::span<const SchemaNode> members);

private:
    SchemaNode refinement(const SchemaNode& n);
    SchemaNode sequence(const SchemaNode& n);
    SchemaNode record(const SchemaNode& n);

    const PoolRemap& remap_;
    StackFloor floor_;
};

SchemaNode Remapper::refinement(const SchemaNode& n) {
    SchemaNode base = node(n.base());
    std::vector<Constraint> fresh;
    bool changed = false;
    auto cs = n.constraints();
    for (size_t i = 0; i < cs.size(); ++i) {
        const Constraint& c = cs[i];
        bool moves = constraint_has_pool_index(c.variant) && remap_.map_pool(c.word) != c.word;
        if (moves && !changed) {
            changed = true;
            reserve_constraints(fresh, cs.size());
            for (size_t j = 0; j < i; ++j) fresh.push_back(cs[j]);
        }
        if (!changed) continue;
        Constraint copy = c;
        if (moves) copy.word = remap_.map_pool(c.word);
        fresh.push_back(std::move(copy));
    }
    if (is_unchanged(base) && !changed) return unchanged();
    NodeRef base_ref = is_unchanged(base) ? n.child_ref() : make_node_ref(std::move(base));
    ConstraintList list = changed ? make_constraint_list(std::move(fresh)) : n.constraint_list();
    return SchemaNode::refinement(std::move(base_ref), std::move(list));
}

SchemaNode Remapper::sequence(const SchemaNode& n) {
    NodeList prefix;
    {
        ScratchNodes scratch;
        if (node_slice(*scratch, n.prefix())) prefix = intern_node_slice(*scratch);
    }
    NodeRef tail;
    bool tail_changed = false;
    if (n.b) {
        SchemaNode t = node(*n.tail());
        if (!is_unchanged(t)) {
            tail = intern_node(std::move(t));
            tail_changed = true;
        }
    }
    if (!prefix && !tail_changed) return unchanged();
    if (!prefix) prefix = n.prefix_list();
    if (!tail_changed) tail = n.tail_ref();
    return SchemaNode::sequence(n.flag, std::move(prefix), std::move(tail));
}

SchemaNode Remapper::record(const SchemaNode& n) {
    FieldList field_list = fields(n.fields());
    auto clauses = n.clauses();
    std::vector<RecordClause> fresh;
    bool changed = false;
    for (size_t i = 0; i < clauses.size(); ++i) {
        SchemaNode k = node(clauses[i].key);
        SchemaNode v = node(clauses[i].value);
        bool moves = !is_unchanged(k) || !is_unchanged(v);
        if (moves && !changed) {
            changed = true;
            fresh = clone_clause_prefix(clauses, i);
        }
        if (!changed) continue;
        RecordClause c;
        c.key = is_unchanged(k) ? clauses[i].key : std::move(k);
        c.value = is_unchanged(v) ? clauses[i].value : std::move(v);
        fresh.push_back(std::move(c));
    }
    if (!field_list && !changed) return unchanged();
    if (!field_list) field_list = n.field_list();
    ClauseList clause_list = changed ? intern_clauses(fresh) : n.clause_list();
    return SchemaNode::record(std::move(field_list), std::move(clause_list));
}

bool Remapper::node_slice(std::vector<SchemaNode>& out, std::span<const SchemaNode> list) {
    bool changed = false;
    for (size_t i = 0; i < list.size(); ++i) {
        SchemaNode r = node(list[i]);
        if (!is_unchanged(r) && !changed) {
            changed = true;
            out.reserve(list.size());
            for (size_t j = 0; j < i; ++j) out.push_back(list[j]);
        }
        if (!changed) continue;
        out.push_back(is_unchanged(r) ? list[i] : std::move(r));
    }
    return changed;
}

FieldList Remapper::fields(std::span<const RecordField> fields) {
    ScratchFields scratch;
    std::vector<RecordField>& out = *scratch;
    bool changed = false;
    for (size_t i = 0; i < fields.size(); ++i) {
        SchemaNode r = node(fields[i].value);
        if (!is_unchanged(r) && !changed) {
            changed = true;
            out.reserve(fields.size());
            for (size_t j = 0; j < i; ++j) out.push_back(fields[j]);
        }
        if (!changed) continue;
        if (is_unchanged(r))
            out.push_back(fields[i]);
        else
            out.push_back(RecordField{std::move(r), fields[i].key, fields[i].required});
    }
    if (!changed) return {};
    return intern_fields(out);
}

NodeList Remapper::members(std::span<const SchemaNode> members) {
    ScratchNodes scratch;
    std::vector<SchemaNode>& out = *scratch;
    if (!node_slice(out, members)) return {};
    stable_sort_small(
        out, [](const SchemaNode& x, const SchemaNode& y) { return node_order(x, y) < 0; });
    dedup_nodes(out);
    return intern_node_slice(out);
}

SchemaNode Remapper::node(const SchemaNode& n) {
    floor_.check();
    switch (n.kind) {
        case NodeKind::Literal:
        case NodeKind::Instance: {
            uint64_t moved = remap_.map_pool(n.word);
            if (moved == n.word) return unchanged();
            return SchemaNode::with_word(n.kind, moved);
        }
        case NodeKind::BackEdge:
            if (remap_.definition_offset == 0) return unchanged();
            return SchemaNode::back_edge(n.word + remap_.definition_offset);
        case NodeKind::Refinement:
            return refinement(n);
        case NodeKind::Sequence:
            return sequence(n);
        case NodeKind::Set:
        case NodeKind::Complement: {
            SchemaNode inner = node(n.element());
            if (is_unchanged(inner)) return unchanged();
            return SchemaNode::single_child(n.kind, n.kind == NodeKind::Set ? n.flag : 0,
                                            intern_node(std::move(inner)));
        }
        case NodeKind::Record:
            return record(n);
        case NodeKind::Object: {
            FieldList attrs = fields(n.attributes());
            if (!attrs) return unchanged();
            return SchemaNode::object(std::move(attrs));
        }
        case NodeKind::Union:
        case NodeKind::Intersection: {
            NodeList list = members(n.member_nodes());
            if (!list) return unchanged();
            return SchemaNode::members(n.kind, std::move(list));
        }
        default:
            return unchanged();
    }
}

}  // namespace

void reserve_constraints(std::vector<Constraint>& constraints, size_t n) {
    constraints.reserve(constraints.size() + n);
}

std::vector<RecordClause> clone_clause_prefix(std::span<const RecordClause> clauses, size_t n) {
    std::vector<RecordClause> out;
    out.reserve(clauses.size());
    for (size_t i = 0; i < n; ++i) out.push_back(clauses[i]);
    return out;
}

bool remap_node_slice(std::vector<SchemaNode>& out, std::span<const SchemaNode> list,
                      const PoolRemap& remap) {
    return Remapper(remap).node_slice(out, list);
}

FieldList remap_fields(std::span<const RecordField> fields, const PoolRemap& remap) {
    return Remapper(remap).fields(fields);
}

NodeList remap_members(std::span<const SchemaNode> members, const PoolRemap& remap) {
    return Remapper(remap).members(members);
}

SchemaNode remap_pool_indices(const SchemaNode& n, const PoolRemap& remap) {
    // Nothing to walk: a validator embedded without constants or definitions to move, however
    // deep, costs no descent.
    if (remap.is_identity()) return unchanged();
    return Remapper(remap).node(n);
}

SchemaNode remap_or_copy(const SchemaNode& node, const PoolRemap& remap) {
    SchemaNode r = remap_pool_indices(node, remap);
    return is_unchanged(r) ? node : r;
}

}  // namespace kestrune::ir
