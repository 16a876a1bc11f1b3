// Normal-form constructors: flattening, absorption, sorting, deduplication, complementary pairs.
//
// Unions and intersections are built in one pass over the members (absorbing elements end it,
// neutral ones are dropped, nested members of the same kind are spliced one level), then a
// stable sort by the canonical order and removal of adjacent equal nodes. The complementary-pair
// fold (X with not-X) is only sound when X's meaning cannot vary with the value under test in
// ways the tree does not show: a predicate, an instance check that a metaclass may override, an
// open placeholder or a dangling back edge make X impure, and the fold is then not made. The
// test looks for X only among the members of X's kind.
//
// The vector a union or intersection is collected in is borrowed from the thread's scratch pool,
// so building many of them allocates once per thread rather than once per call.
#include "core/ir/normal_form.h"

#include <algorithm>

#include "core/ir/interner.h"

namespace kestrune::ir {

namespace {

bool node_less(const SchemaNode& x, const SchemaNode& y) { return node_order(x, y) < 0; }

void sort_members(std::vector<SchemaNode>& v) {
    stable_sort_small(v, node_less);
    dedup_nodes(v);
}

// `members` are sorted by the canonical order, which orders by kind first: only the run of
// x's kind can hold a node equal to it, and it is found by bisection, so a meet of many
// complements of literals costs n log n rather than n squared.
bool contains_equal(std::span<const SchemaNode> members, const SchemaNode& x) {
    auto run =
        std::equal_range(members.begin(), members.end(), x,
                         [](const SchemaNode& a, const SchemaNode& b) { return a.kind < b.kind; });
    for (auto it = run.first; it != run.second; ++it)
        if (nodes_equal(*it, x)) return true;
    return false;
}

bool has_predicate(const SchemaNode& refinement) {
    for (const auto& c : refinement.constraints())
        if (c.variant == ConstraintKind::Predicate) return true;
    return false;
}

}  // namespace

void extend_nodes(std::vector<SchemaNode>& out, std::span<const SchemaNode> run) {
    out.reserve(out.size() + run.size());
    for (const auto& n : run) out.push_back(n);
}

bool is_pure(const SchemaNode& x, InstanceQuestion question, DefinitionsView defs) {
    std::vector<const SchemaNode*> stack;
    std::vector<uint64_t> entered;
    stack.push_back(&x);
    while (!stack.empty()) {
        const SchemaNode* n = stack.back();
        stack.pop_back();
        switch (n->kind) {
            case NodeKind::Instance:
                if (question(*n) != relate::OracleAnswer::yes) return false;
                break;
            case NodeKind::Refinement:
                if (has_predicate(*n)) return false;
                break;
            case NodeKind::Placeholder:
                return false;
            case NodeKind::BackEdge:
                if (n->word >= defs.size()) return false;
                if (std::find(entered.begin(), entered.end(), n->word) == entered.end()) {
                    entered.push_back(n->word);
                    stack.push_back(&defs[n->word]);
                }
                break;
            default:
                break;
        }
        push_children(*n, stack);
    }
    return true;
}

bool has_complementary_pair(std::span<const SchemaNode> members, InstanceQuestion question,
                            DefinitionsView defs) {
    for (const auto& m : members) {
        if (m.kind != NodeKind::Complement) continue;
        const SchemaNode& x = m.inner();
        if (contains_equal(members, x) && is_pure(x, question, defs)) return true;
    }
    return false;
}

SchemaNode join_nodes(std::vector<SchemaNode> members, DefinitionsView defs) {
    ScratchNodes scratch;
    std::vector<SchemaNode>& v = *scratch;
    for (auto& m : members) {
        switch (m.kind) {
            case NodeKind::Anything:
                return std::move(m);
            case NodeKind::Nothing:
                break;
            case NodeKind::Union:
                extend_nodes(v, m.member_nodes());
                break;
            default:
                v.push_back(std::move(m));
        }
    }
    sort_members(v);
    for (const auto& m : v) {
        if (m.kind != NodeKind::Complement) continue;
        const SchemaNode& x = m.inner();
        if (contains_equal(v, x) && is_pure(x, relate::declining_question(), defs))
            return SchemaNode::anything();
    }
    if (v.empty()) return SchemaNode::nothing();
    if (v.size() == 1) return std::move(v[0]);
    return SchemaNode::members(NodeKind::Union, intern_node_slice(v));
}

SchemaNode meet_nodes(std::vector<SchemaNode> members, DefinitionsView defs) {
    ScratchNodes scratch;
    std::vector<SchemaNode>& v = *scratch;
    for (auto& m : members) {
        switch (m.kind) {
            case NodeKind::Anything:
                break;
            case NodeKind::Nothing:
                return SchemaNode::nothing();
            case NodeKind::Intersection:
                extend_nodes(v, m.member_nodes());
                break;
            default:
                v.push_back(std::move(m));
        }
    }
    sort_members(v);
    if (has_complementary_pair(v, relate::declining_question(), defs)) return SchemaNode::nothing();
    if (v.empty()) return SchemaNode::anything();
    if (v.size() == 1) return std::move(v[0]);
    return SchemaNode::members(NodeKind::Intersection, intern_node_slice(v));
}

SchemaNode meet_pair(SchemaNode a, SchemaNode b, DefinitionsView defs) {
    std::vector<SchemaNode> two;
    two.reserve(2);
    two.push_back(std::move(a));
    two.push_back(std::move(b));
    return meet_nodes(std::move(two), defs);
}

SchemaNode complement_of(SchemaNode node) {
    switch (node.kind) {
        case NodeKind::Anything:
            return SchemaNode::nothing();
        case NodeKind::Nothing:
            return SchemaNode::anything();
        case NodeKind::Complement: {
            // Moving the inner node out is only safe when nobody else can reach the allocation:
            // one strong reference (ours) and no interner slot holding a weak one, since a slot
            // on another thread could otherwise upgrade it and find a gutted node.
            SharedHeader* h = node.a;
            if (h->strong.load(std::memory_order_acquire) == 1 &&
                h->weak.load(std::memory_order_acquire) == 1)
                return std::move(*static_cast<SchemaNode*>(h->data()));
            return node.inner();
        }
        default:
            return SchemaNode::single_child(NodeKind::Complement, 0, intern_node(std::move(node)));
    }
}

SchemaNode make_record(std::vector<RecordField> fields, std::vector<RecordClause> clauses) {
    if (clauses.size() >= 2) {
        stable_sort_small(clauses, [](const RecordClause& x, const RecordClause& y) {
            int c = node_order(x.key, y.key);
            if (c == 0) c = node_order(x.value, y.value);
            return c < 0;
        });
        size_t kept = 1;
        for (size_t i = 1; i < clauses.size(); ++i) {
            const RecordClause& last = clauses[kept - 1];
            if (nodes_equal(clauses[i].key, last.key) && nodes_equal(clauses[i].value, last.value))
                continue;
            if (i != kept) clauses[kept] = std::move(clauses[i]);
            ++kept;
        }
        clauses.resize(kept);
    }
    if (fields.size() >= 2)
        stable_sort_small(fields, [](const RecordField& x, const RecordField& y) {
            return cmp_key_text(x.key_view(), y.key_view()) < 0;
        });
    FieldList field_list = intern_fields(fields);
    ClauseList clause_list = intern_clauses(clauses);
    return SchemaNode::record(std::move(field_list), std::move(clause_list));
}

SequenceParts sequence_parts(std::vector<SchemaNode> prefix) {
    return SequenceParts{intern_node_slice(prefix), {}};
}

SequenceParts sequence_parts_with_tail(std::vector<SchemaNode> prefix, SchemaNode tail) {
    NodeList list = intern_node_slice(prefix);
    return SequenceParts{std::move(list), intern_node(std::move(tail))};
}

SequenceParts list_of(SchemaNode element) {
    return SequenceParts{empty_node_list(), intern_node(std::move(element))};
}

SchemaNode make_sequence(uint8_t flag, SequenceParts parts) {
    return SchemaNode::sequence(flag, std::move(parts.prefix), std::move(parts.tail));
}

SchemaNode make_set(uint8_t flag, SchemaNode element) {
    return SchemaNode::single_child(NodeKind::Set, flag, intern_node(std::move(element)));
}

void dedup_constraints(std::vector<Constraint>& v) {
    if (v.size() < 2) return;
    size_t kept = 1;
    for (size_t i = 1; i < v.size(); ++i) {
        if (constraint_eq(v[i], v[kept - 1])) continue;
        if (i != kept) v[kept] = std::move(v[i]);
        ++kept;
    }
    v.resize(kept);
}

SchemaNode build_refinement(SchemaNode base, std::vector<Constraint> constraints) {
    if (constraints.empty()) return base;
    stable_sort_small(constraints, [](const Constraint& x, const Constraint& y) {
        return cmp_constraint(x, y) < 0;
    });
    dedup_constraints(constraints);
    NodeRef base_ref = intern_node(std::move(base));
    return SchemaNode::refinement(std::move(base_ref),
                                  make_constraint_list(std::move(constraints)));
}

// ---------------------------------------------------------------------------------------------
// Base tests

namespace {

// Looks through refinements and folds unions; `leaf` answers for any other kind. The fold is
// 0 when some leaf answers 0, 1 when every leaf answers 1 (an empty union has none), 2
// otherwise, so the leaves are visited from an explicit stack: unions and refinements may
// alternate as deep as the schema.
template <class Leaf>
uint8_t base_test(const SchemaNode& base, Leaf leaf) {
    const SchemaNode* n = &base;
    while (n->kind == NodeKind::Refinement) n = &n->base();
    if (n->kind != NodeKind::Union) return leaf(*n);
    std::vector<const SchemaNode*> pending{n};
    bool all_lack = true;
    while (!pending.empty()) {
        n = pending.back();
        pending.pop_back();
        while (n->kind == NodeKind::Refinement) n = &n->base();
        if (n->kind == NodeKind::Union) {
            for (const auto& m : n->member_nodes()) pending.push_back(&m);
            continue;
        }
        uint8_t a = leaf(*n);
        if (a == 0) return 0;
        if (a != 1) all_lack = false;
    }
    return all_lack ? 1 : 2;
}

enum class Property { Length, Text, Number };

uint8_t lacks(const SchemaNode& n, Property p) {
    switch (n.kind) {
        case NodeKind::None:
            return 1;
        case NodeKind::Bool:
        case NodeKind::Int:
        case NodeKind::Float:
            return p == Property::Number ? 0 : 1;
        case NodeKind::Str:
            return p == Property::Number ? 1 : 0;
        case NodeKind::Bytes:
            return p == Property::Length ? 0 : 1;
        case NodeKind::Sequence:
        case NodeKind::Set:
        case NodeKind::Record:
            return p == Property::Length ? 0 : 1;
        default:
            return 2;
    }
}

}  // namespace

uint8_t base_lacks_length(const SchemaNode& base) {
    return base_test(base, [](const SchemaNode& n) { return lacks(n, Property::Length); });
}
uint8_t base_lacks_text(const SchemaNode& base) {
    return base_test(base, [](const SchemaNode& n) { return lacks(n, Property::Text); });
}
uint8_t base_lacks_number(const SchemaNode& base) {
    return base_test(base, [](const SchemaNode& n) { return lacks(n, Property::Number); });
}

uint8_t base_lacks_order(const SchemaNode& base, uint8_t order_class) {
    return base_test(base, [order_class](const SchemaNode& n) -> uint8_t {
        uint8_t own;
        switch (n.kind) {
            case NodeKind::Bool:
            case NodeKind::Int:
            case NodeKind::Float:
                own = ORDER_NUMBERS;
                break;
            case NodeKind::Str:
                own = ORDER_STR;
                break;
            case NodeKind::Bytes:
                own = ORDER_BYTES;
                break;
            case NodeKind::Sequence:
                own = n.flag == FLAG_TUPLE ? ORDER_TUPLE : ORDER_LIST;
                break;
            case NodeKind::Set:
                own = ORDER_SET;
                break;
            case NodeKind::None:
            case NodeKind::Record:
                return 1;
            default:
                return 2;
        }
        return (order_class == ORDER_NONE || order_class != own) ? 1 : 0;
    });
}

}  // namespace kestrune::ir
