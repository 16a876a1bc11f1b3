// The open and close rewrites of every record in a schema tree.
//
// What. `open` makes every record admit keys it does not declare, with any value; `close`
// makes every record admit only its declared keys. The undeclared keys of a record are governed
// by its clause list, so the rewrite works on clauses: the "rest clause" is the clause whose
// value is anything and whose key is exactly the complement of the keys of all the other
// clauses, i.e. the clause that admits every key nobody else speaks for. Close drops it; open
// drops it too and then adds the complement of the remaining keys, merging clauses that end up
// with equal values (so (str, anything) and (not str, anything) become the single catch-all).
// Typed clauses, such as (str, int) of `dict[str, int]`, are never removed.
//
// Declared fields. An optional field can say nothing the clauses do not already say: an
// optional key admitting nothing in a record with no clause, or an optional key admitting
// anything under the single catch-all clause. Such fields are dropped so that opening or
// closing twice is stable. Whether a field is redundant is judged against the clauses of the
// record as rewritten, never against the clauses it had before: closing `{"a?": Any}` with the
// catch-all clause must keep `a` (the catch-all is gone, so `a` now carries the only
// permission for the key), and opening a closed `{"a?": Never}` must keep `a` (the new
// catch-all would otherwise let the key in).
//
// Why this design. Trees are immutable and shared by reference count across validators, so
// the rewrite is copy-on-write: every function answers "unchanged" (a node of kind
// `Unchanged`) when nothing below it changed, and lists are copied only from the first changed
// element on. Unions, intersections and complements whose members changed are put back into
// normal form through the ordinary constructors, with an empty definitions view, so a back
// edge or an instance node counts as impure and no fold is made that depends on either.
//
// Limits. Back edges are not followed (the caller rewrites each definition), and records that
// sit as a clause key or value are left alone: a clause governs keys the record does not
// declare, and its value schema is a mapping's value type, not part of the record's shape.
// The rewrite has no failure of its own, apart from a tree too deep for the thread's stack
// (`StackExhausted` at the stack floor); size bounds are the finish step's business.
#include "core/ir/open_close.h"

#include "core/ir/interner.h"
#include "core/ir/normal_form.h"
#include "core/util/stack.h"

namespace kestrune::ir {

namespace {

SchemaNode unchanged() { return SchemaNode(NodeKind::Unchanged); }
bool is_unchanged(const SchemaNode& n) { return n.kind == NodeKind::Unchanged; }

// One rewrite: its mode, and the stack floor read when it started.
struct Rewrite {
    bool open;
    StackFloor floor;
};

SchemaNode rewrite_node(const SchemaNode& node, const Rewrite& r);
bool rewrite_slice(std::vector<SchemaNode>& out, std::span<const SchemaNode> nodes,
                   const Rewrite& r);

// The union normal form of the given keys, with no definitions to follow.
SchemaNode join_keys(std::span<const RecordClause> clauses, size_t skip) {
    ScratchNodes keys;
    for (size_t i = 0; i < clauses.size(); ++i)
        if (i != skip) keys->push_back(clauses[i].key);
    return join_nodes(std::move(*keys), {});
}

bool clause_lists_equal(const ClauseList& x, std::span<const RecordClause> y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < y.size(); ++i)
        if (!nodes_equal(x[i].key, y[i].key) || !nodes_equal(x[i].value, y[i].value)) return false;
    return true;
}

// A union or intersection whose members may change: the normal form over the new members.
SchemaNode rewrite_members(const SchemaNode& node, const Rewrite& r) {
    ScratchNodes out;
    if (!rewrite_slice(*out, node.member_nodes(), r)) return unchanged();
    return node.kind == NodeKind::Union ? join_nodes(std::move(*out), {})
                                        : meet_nodes(std::move(*out), {});
}

SchemaNode rewrite_sequence(const SchemaNode& node, const Rewrite& r) {
    ScratchNodes prefix;
    bool prefix_changed = rewrite_slice(*prefix, node.prefix(), r);
    SchemaNode tail = node.tail() ? rewrite_node(*node.tail(), r) : unchanged();
    if (!prefix_changed && is_unchanged(tail)) return unchanged();
    NodeList new_prefix = prefix_changed ? intern_node_slice(*prefix) : node.prefix_list();
    NodeRef new_tail = is_unchanged(tail) ? node.tail_ref() : intern_node(std::move(tail));
    return SchemaNode::sequence(node.flag, std::move(new_prefix), std::move(new_tail));
}

SchemaNode rewrite_single_child(const SchemaNode& node, const Rewrite& r) {
    SchemaNode child = rewrite_node(node.element(), r);
    if (is_unchanged(child)) return unchanged();
    switch (node.kind) {
        case NodeKind::Set:
            return SchemaNode::single_child(NodeKind::Set, node.flag,
                                            intern_node(std::move(child)));
        case NodeKind::Complement:
            return complement_of(std::move(child));
        default:  // refinement: the same constraints, not re-normalised
            return SchemaNode::refinement(intern_node(std::move(child)), node.constraint_list());
    }
}

// Rewrites the values of a field list; answers whether any changed, `out` then holding the
// whole new list with keys and required flags kept.
bool rewrite_field_values(std::vector<RecordField>& out, std::span<const RecordField> fields,
                          const Rewrite& r) {
    bool changed = false;
    for (size_t i = 0; i < fields.size(); ++i) {
        SchemaNode value = rewrite_node(fields[i].value, r);
        if (is_unchanged(value)) {
            if (changed) out.push_back(fields[i]);
            continue;
        }
        if (!changed) {
            changed = true;
            out.reserve(fields.size());
            for (size_t j = 0; j < i; ++j) out.push_back(fields[j]);
        }
        out.push_back(RecordField{std::move(value), fields[i].key, fields[i].required});
    }
    return changed;
}

SchemaNode rewrite_object(const SchemaNode& node, const Rewrite& r) {
    ScratchFields attrs;
    if (!rewrite_field_values(*attrs, node.attributes(), r)) return unchanged();
    return SchemaNode::object(intern_fields(*attrs));
}

ClauseList rewrite_clauses(std::span<const RecordClause> input, bool open) {
    if (input.empty()) return open ? open_clause_list() : empty_clause_list();
    std::vector<RecordClause> kept;
    kept.reserve(input.size() + 1);
    for (size_t i = 0; i < input.size(); ++i)
        if (!is_rest_clause(input, i)) kept.push_back(input[i]);
    if (open) {
        SchemaNode rest = complement_of(join_keys(kept, kept.size()));
        if (rest.kind != NodeKind::Nothing)
            kept.push_back(RecordClause{std::move(rest), SchemaNode::anything()});
        merge_clauses_by_value(kept);
    }
    return intern_clauses(kept);
}

SchemaNode rewrite_record(const SchemaNode& node, const Rewrite& r) {
    ClauseList clauses = rewrite_clauses(node.clauses(), r.open);

    ScratchFields rewritten;
    bool values_changed = rewrite_field_values(*rewritten, node.fields(), r);
    std::span<const RecordField> fields =
        values_changed ? std::span<const RecordField>(*rewritten) : node.fields();

    bool any_redundant = false;
    for (const auto& f : fields)
        if (field_is_redundant(f, clauses.span())) {
            any_redundant = true;
            break;
        }
    bool clauses_same = clauses.header() == node.b || clause_lists_equal(clauses, node.clauses());
    if (!any_redundant && !values_changed && clauses_same) return unchanged();

    FieldList field_list;
    if (any_redundant) {
        ScratchFields kept;
        for (const auto& f : fields)
            if (!field_is_redundant(f, clauses.span())) kept->push_back(f);
        sort_fields_by_key(*kept);
        field_list = intern_fields(*kept);
    } else if (values_changed) {
        field_list = intern_fields(*rewritten);
    } else {
        field_list = node.field_list();
    }
    return SchemaNode::record(std::move(field_list), std::move(clauses));
}

}  // namespace

bool is_rest_clause(std::span<const RecordClause> clauses, size_t index) {
    const RecordClause& c = clauses[index];
    if (c.value.kind != NodeKind::Anything) return false;
    SchemaNode others = complement_of(join_keys(clauses, index));
    return nodes_equal(c.key, others);
}

bool field_is_redundant(const RecordField& field, std::span<const RecordClause> clauses) {
    if (field.required) return false;
    if (clauses.empty()) return field.value.kind == NodeKind::Nothing;
    if (clauses.size() == 1 && clauses[0].key.kind == NodeKind::Anything &&
        clauses[0].value.kind == NodeKind::Anything)
        return field.value.kind == NodeKind::Anything;
    return false;
}

void merge_clauses_by_value(std::vector<RecordClause>& clauses) {
    std::vector<RecordClause> merged;
    merged.reserve(clauses.size());
    for (auto& c : clauses) {
        RecordClause* same = nullptr;
        for (auto& m : merged)
            if (nodes_equal(m.value, c.value)) {
                same = &m;
                break;
            }
        if (!same) {
            merged.push_back(std::move(c));
            continue;
        }
        std::vector<SchemaNode> keys;
        keys.reserve(2);
        keys.push_back(std::move(same->key));
        keys.push_back(std::move(c.key));
        same->key = join_nodes(std::move(keys), {});
    }
    clauses = std::move(merged);
}

void sort_fields_by_key(std::vector<RecordField>& fields) {
    stable_sort_small(fields, [](const RecordField& x, const RecordField& y) {
        return cmp_key_text(x.key_view(), y.key_view()) < 0;
    });
}

namespace {

bool rewrite_slice(std::vector<SchemaNode>& out, std::span<const SchemaNode> nodes,
                   const Rewrite& r) {
    bool changed = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
        SchemaNode n = rewrite_node(nodes[i], r);
        if (is_unchanged(n)) {
            if (changed) out.push_back(nodes[i]);
            continue;
        }
        if (!changed) {
            changed = true;
            out.reserve(nodes.size());
            for (size_t j = 0; j < i; ++j) out.push_back(nodes[j]);
        }
        out.push_back(std::move(n));
    }
    return changed;
}

SchemaNode rewrite_node(const SchemaNode& node, const Rewrite& r) {
    r.floor.check();
    switch (node.kind) {
        case NodeKind::Sequence:
            return rewrite_sequence(node, r);
        case NodeKind::Set:
        case NodeKind::Complement:
        case NodeKind::Refinement:
            return rewrite_single_child(node, r);
        case NodeKind::Record:
            return rewrite_record(node, r);
        case NodeKind::Union:
        case NodeKind::Intersection:
            return rewrite_members(node, r);
        case NodeKind::Object:
            return rewrite_object(node, r);
        default:  // leaves, instances, back edges, placeholders
            return unchanged();
    }
}

}  // namespace

bool open_close_node_slice(std::vector<SchemaNode>& out, std::span<const SchemaNode> nodes,
                           bool open) {
    return rewrite_slice(out, nodes, Rewrite{open, StackFloor()});
}

SchemaNode open_close_node(const SchemaNode& node, bool open) {
    return rewrite_node(node, Rewrite{open, StackFloor()});
}

SchemaNode open_close(const SchemaNode& node, bool open) {
    SchemaNode out = open_close_node(node, open);
    if (is_unchanged(out)) return node;
    return out;
}

}  // namespace kestrune::ir
