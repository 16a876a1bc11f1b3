// Bounded unrolling: a recursive schema as a finite one that over- or under-approximates it.
//
// Descriptor tables describe finite schemas only, so before a recursive operand is translated
// its back edges are followed a fixed number of times per path and whatever lies beyond is cut:
// replaced by `anything` where the result must contain the schema's set (the left side of an
// inclusion, the schema whose emptiness is tested) and by `nothing` where it must lie within it
// (the right side). A complement turns the one into the other, so the polarity flips below it;
// every other constructor is monotone in its children, so cutting with the current polarity
// keeps the direction of the approximation at every level.
//
// The count travels down by value: siblings start from their parent's count, and following a
// back edge lowers it for everything below, so two sibling references are each followed once.
//
// Design. The walk answers "unchanged" for a subtree without back edges or placeholders and
// hands it back shared, so only the paths down to a back edge are rebuilt; rebuilt lists are
// interned, so equal lists of one query share storage. What a composite node unrolls to depends
// only on the node, the count left and the polarity, and is remembered for the walk by the
// node's address: a definition named from many places, or a large subtree an operand repeats
// by sharing, is unrolled once and the result referenced from each place, so the work stays
// linear in the distinct nodes instead of growing with every path to them. Union and
// intersection members are sorted and de-duplicated after unrolling (members cut to the same
// node collapse) but not folded further.
//
// Limits. Recursion follows the schema's nesting, which the finish step and the compiler's
// nesting limit bound; a definition is entered at most `count` times per path. The walk keeps
// the thread's stack floor and throws `StackExhausted` there.
#include "core/relate/unroll.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/ir/interner.h"
#include "core/util/pointer_map.h"
#include "core/util/stack.h"

namespace kestrune::relate {

using ir::NodeKind;
using ir::SchemaNode;

bool contains_back_edge(const SchemaNode& node) {
    // Shared subtrees are looked at once: an operand that repeats a large embedded schema stays
    // linear here.
    PointerMap<uint8_t> seen;
    std::vector<const SchemaNode*> stack{&node};
    while (!stack.empty()) {
        const SchemaNode* n = stack.back();
        stack.pop_back();
        if (n->kind == NodeKind::BackEdge || n->kind == NodeKind::Placeholder) return true;
        if (!seen.insert(reinterpret_cast<uintptr_t>(n), 1).second) continue;
        ir::push_children(*n, stack);
    }
    return false;
}

namespace {

Polarity flipped(Polarity p) { return p == Polarity::widen ? Polarity::narrow : Polarity::widen; }

SchemaNode cut(Polarity p) {
    // `anything` without the flag that marks a written `Any`: the cut is no `Any` of the user's.
    return p == Polarity::narrow ? SchemaNode::nothing() : SchemaNode::anything();
}

class Unroller {
public:
    explicit Unroller(DefinitionsView definitions) : definitions_(definitions) {}

    // The unrolled node, or absent when nothing below it needed unrolling.
    std::optional<SchemaNode> unroll(const SchemaNode& node, uint32_t count, Polarity p);

    // The unrolled node, a copy of the input when it is unchanged.
    SchemaNode unroll_or_same(const SchemaNode& node, uint32_t count, Polarity p) {
        std::optional<SchemaNode> out = unroll(node, count, p);
        return out ? std::move(*out) : node;
    }

private:
    std::optional<SchemaNode> unroll_composite(const SchemaNode& node, uint32_t count, Polarity p);
    std::optional<ir::NodeList> unroll_node_list(std::span<const SchemaNode> items, uint32_t count,
                                                 Polarity p, bool members);
    std::optional<ir::FieldList> unroll_field_list(std::span<const ir::RecordField> fields,
                                                   uint32_t count, Polarity p);

    DefinitionsView definitions_;
    // What each composite node (by address: the input and the definitions live through the
    // walk) unrolled to, per count and polarity: an index into `results_`. Few counts occur in
    // one walk, so the maps are found by a linear scan.
    struct Remembered {
        uint32_t count;
        Polarity polarity;
        PointerMap<uint32_t> results;
    };
    PointerMap<uint32_t>& remembered(uint32_t count, Polarity p);
    std::vector<Remembered> remembered_;
    std::vector<std::optional<SchemaNode>> results_;
    StackFloor floor_;
};

PointerMap<uint32_t>& Unroller::remembered(uint32_t count, Polarity p) {
    for (Remembered& r : remembered_)
        if (r.count == count && r.polarity == p) return r.results;
    remembered_.push_back(Remembered{count, p, {}});
    return remembered_.back().results;
}

std::optional<SchemaNode> Unroller::unroll(const SchemaNode& node, uint32_t count, Polarity p) {
    floor_.check();
    switch (node.kind) {
        case NodeKind::BackEdge:
            if (count == 0 || node.word >= definitions_.size()) return cut(p);
            return unroll_or_same(definitions_[node.word], count - 1, p);
        case NodeKind::Placeholder:
            return cut(p);
        case NodeKind::Sequence:
        case NodeKind::Set:
        case NodeKind::Record:
        case NodeKind::Union:
        case NodeKind::Intersection:
        case NodeKind::Complement:
        case NodeKind::Object:
        case NodeKind::Refinement:
            break;
        default:  // leaves, literals and instances hold no back edge
            return std::nullopt;
    }
    auto key = reinterpret_cast<uintptr_t>(&node);
    if (const uint32_t* at = remembered(count, p).find(key)) return results_[*at];
    std::optional<SchemaNode> out;
    if (node.kind == NodeKind::Complement) {
        // Built as it stands: a complement of `anything` stays a complement node.
        if (std::optional<SchemaNode> inner = unroll(node.inner(), count, flipped(p)))
            out = SchemaNode::single_child(NodeKind::Complement, 0,
                                           ir::intern_node(std::move(*inner)));
    } else {
        out = unroll_composite(node, count, p);
    }
    remembered(count, p).insert(key, static_cast<uint32_t>(results_.size()));
    results_.push_back(out);
    return out;
}

std::optional<SchemaNode> Unroller::unroll_composite(const SchemaNode& node, uint32_t count,
                                                     Polarity p) {
    switch (node.kind) {
        case NodeKind::Sequence: {
            std::optional<ir::NodeList> prefix = unroll_node_list(node.prefix(), count, p, false);
            std::optional<SchemaNode> tail;
            if (node.tail()) tail = unroll(*node.tail(), count, p);
            if (!prefix && !tail) return std::nullopt;
            return SchemaNode::sequence(node.flag, prefix ? std::move(*prefix) : node.prefix_list(),
                                        tail ? ir::intern_node(std::move(*tail)) : node.tail_ref());
        }
        case NodeKind::Set: {
            std::optional<SchemaNode> element = unroll(node.element(), count, p);
            if (!element) return std::nullopt;
            return SchemaNode::single_child(NodeKind::Set, node.flag,
                                            ir::intern_node(std::move(*element)));
        }
        case NodeKind::Record: {
            std::optional<ir::FieldList> fields = unroll_field_list(node.fields(), count, p);
            std::optional<ir::ClauseList> clauses;
            std::span<const ir::RecordClause> old = node.clauses();
            for (size_t i = 0; i < old.size(); ++i) {
                std::optional<SchemaNode> key = unroll(old[i].key, count, p);
                std::optional<SchemaNode> value = unroll(old[i].value, count, p);
                if (!key && !value) continue;
                // The first changed clause: rebuild the list from the start.
                std::vector<ir::RecordClause> rebuilt(old.begin(), old.begin() + i);
                rebuilt.reserve(old.size());
                rebuilt.push_back(ir::RecordClause{key ? std::move(*key) : old[i].key,
                                                   value ? std::move(*value) : old[i].value});
                for (size_t j = i + 1; j < old.size(); ++j)
                    rebuilt.push_back(ir::RecordClause{unroll_or_same(old[j].key, count, p),
                                                       unroll_or_same(old[j].value, count, p)});
                clauses = ir::intern_clauses(rebuilt);
                break;
            }
            if (!fields && !clauses) return std::nullopt;
            return SchemaNode::record(fields ? std::move(*fields) : node.field_list(),
                                      clauses ? std::move(*clauses) : node.clause_list());
        }
        case NodeKind::Union:
        case NodeKind::Intersection: {
            std::optional<ir::NodeList> members =
                unroll_node_list(node.member_nodes(), count, p, true);
            if (!members) return std::nullopt;
            return SchemaNode::members(node.kind, std::move(*members));
        }
        case NodeKind::Object: {
            std::optional<ir::FieldList> attributes =
                unroll_field_list(node.attributes(), count, p);
            if (!attributes) return std::nullopt;
            return SchemaNode::object(std::move(*attributes));
        }
        case NodeKind::Refinement: {
            std::optional<SchemaNode> base = unroll(node.base(), count, p);
            if (!base) return std::nullopt;
            return SchemaNode::refinement(ir::intern_node(std::move(*base)),
                                          node.constraint_list());
        }
        default:  // leaves, literals and instances hold no back edge
            return std::nullopt;
    }
}

// The items unrolled in order, as a new interned list; absent when none changed. Members of a
// union or intersection (`members`) are then sorted and de-duplicated, so members cut alike
// collapse; no other fold.
std::optional<ir::NodeList> Unroller::unroll_node_list(std::span<const SchemaNode> items,
                                                       uint32_t count, Polarity p, bool members) {
    for (size_t i = 0; i < items.size(); ++i) {
        std::optional<SchemaNode> first = unroll(items[i], count, p);
        if (!first) continue;
        ir::ScratchNodes scratch;
        std::vector<SchemaNode>& out = *scratch;
        out.assign(items.begin(), items.begin() + i);
        out.push_back(std::move(*first));
        for (size_t j = i + 1; j < items.size(); ++j)
            out.push_back(unroll_or_same(items[j], count, p));
        if (members) {
            ir::stable_sort_small(out, [](const SchemaNode& x, const SchemaNode& y) {
                return ir::node_order(x, y) < 0;
            });
            ir::dedup_nodes(out);
        }
        return ir::intern_node_slice(out);
    }
    return std::nullopt;
}

std::optional<ir::FieldList> Unroller::unroll_field_list(std::span<const ir::RecordField> fields,
                                                         uint32_t count, Polarity p) {
    for (size_t i = 0; i < fields.size(); ++i) {
        std::optional<SchemaNode> first = unroll(fields[i].value, count, p);
        if (!first) continue;
        ir::ScratchFields scratch;
        std::vector<ir::RecordField>& out = *scratch;
        out.assign(fields.begin(), fields.begin() + i);
        out.push_back(ir::RecordField{std::move(*first), fields[i].key, fields[i].required});
        for (size_t j = i + 1; j < fields.size(); ++j)
            out.push_back(ir::RecordField{unroll_or_same(fields[j].value, count, p), fields[j].key,
                                          fields[j].required});
        return ir::intern_fields(out);
    }
    return std::nullopt;
}

}  // namespace

SchemaNode unroll_back_edges(const SchemaNode& node, DefinitionsView definitions, uint32_t count,
                             Polarity polarity) {
    Unroller unroller(definitions);
    return unroller.unroll_or_same(node, count, polarity);
}

}  // namespace kestrune::relate
