// The contractiveness check: is a recursive reference reachable without a structural guard?
//
// What. A recursive definition X = F(X) denotes a set only when every way from X back to
// itself passes through a constructor that consumes part of the value (a list or tuple item, a
// set element, a dict or record entry, an object attribute): membership of a value then
// depends on membership of strictly smaller parts, and the fixpoint is unique. `X = X | int`
// or `X = not X` has no such guard and is refused.
//
// How. A depth-first walk from the body that stops at every structural node (everything below
// one is guarded, so nothing there can count) and steps through back edges into the
// definitions they name. The question is plain reachability of the target through unguarded
// edges, so each definition is entered at most once per check: a definition already entered
// either led to the target (and the walk has answered) or did not, and entering it again from
// another path cannot change that. This keeps the check linear in the trees it reads, where a
// per-path visited set would be exponential in the worst case (many definitions referring to
// each other through unions), and gives the same answer.
//
// Limits. The walk keeps an explicit stack, so neither deep trees nor long chains of
// definitions touch the native stack. It reads nodes only and never fails.
#include "bindings/compile/contractive.h"

#include <vector>

namespace kestrune::compile {

using ir::NodeKind;
using ir::SchemaNode;

namespace {

bool is_structural(NodeKind k) {
    return k == NodeKind::Sequence || k == NodeKind::Set || k == NodeKind::Record ||
           k == NodeKind::Object;
}

}  // namespace

bool has_unguarded_reference(const SchemaNode& node, uint64_t target,
                             std::span<const SchemaNode> definitions, uint64_t definition_count) {
    uint64_t followable = std::min<uint64_t>(definition_count, definitions.size());
    std::vector<bool> entered(followable, false);
    std::vector<const SchemaNode*> stack{&node};
    while (!stack.empty()) {
        const SchemaNode* n = stack.back();
        stack.pop_back();
        if (is_structural(n->kind)) continue;
        if (n->kind == NodeKind::BackEdge) {
            uint64_t e = n->word;
            if (e == target) return true;
            if (e >= followable || entered[e]) continue;
            entered[e] = true;
            stack.push_back(&definitions[e]);
            continue;
        }
        ir::push_children(*n, stack);
    }
    return false;
}

}  // namespace kestrune::compile
