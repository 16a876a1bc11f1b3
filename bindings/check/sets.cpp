// Sets and frozensets in the membership walk.
//
// A set has no order, and its iteration order depends on hashes and history, so the violations
// of its elements are not reported in iteration order: each failing element's violations are
// kept apart and the groups are sorted by the text of their first violation (value text, a
// space, the code). Two equal sets therefore report the same violations in the same order.
// Elements stand at the set's own path, since an element has no key to be named by.
//
// A set node demands `set` or a subclass, a frozenset node `frozenset` or a subclass: the two
// builtin types are kept apart. The elements are read through the builtin iterator, never a
// subclass's `__iter__`. A predicate that changes the set's size makes the iterator raise;
// the check then drops what it collected and reports `mutated_during_validation` only.
//
// In boolean mode scalar element schemas (`set[int]` and the like) are tested inline, without
// a nested dispatch, except at the very last nesting level, where the nested check would hit
// the nesting limit and so must run to answer the same.
#include <algorithm>

#include "bindings/check/checks.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;

namespace {

struct FailedElement {
    std::string key;
    std::vector<Violation> violations;
};

// A failure of the builtin iterator: the set changed size (or a subclass misbehaved).
bool iteration_failed(PyObject* set, WalkContext& ctx) {
    fold_current_error(ctx.shared);
    push_mutated_violation(ctx, PyValue{set});
    return false;
}

bool check_elements_boolean(const SchemaNode& element, PyObject* set, WalkContext& ctx) {
    py::Ref it = py::Ref::steal(builtin_iter(set));
    if (!it) return iteration_failed(set, ctx);
    const bool inline_scalar = element.kind <= NodeKind::Bytes && ctx.shared.depth < MAX_WALK_DEPTH;
    while (PyObject* next = PyIter_Next(it.get())) {
        py::Ref item = py::Ref::steal(next);
        bool ok = inline_scalar ? scalar_ok(element.kind, PyValue{next}) : check_node(element, PyValue{next}, ctx);
        if (!ok) return false;
    }
    if (PyErr_Occurred()) return iteration_failed(set, ctx);
    return true;
}

[[gnu::noinline]] bool check_elements_collecting(const SchemaNode& element, PyObject* set, WalkContext& ctx) {
    py::Ref it = py::Ref::steal(builtin_iter(set));
    if (!it) return iteration_failed(set, ctx);
    std::vector<FailedElement> failed;
    std::vector<Violation> own;
    while (PyObject* next = PyIter_Next(it.get())) {
        py::Ref item = py::Ref::steal(next);
        if (ctx.stopped()) return false;
        WalkContext element_ctx = ctx.with_violations(own, ctx.mode);
        if (check_node(element, PyValue{next}, element_ctx)) {
            own.clear();
            continue;
        }
        FailedElement entry;
        if (!own.empty()) {
            entry.key = own.front().value;
            entry.key += ' ';
            entry.key += own.front().code;
        }
        entry.violations = std::move(own);
        own.clear();
        failed.push_back(std::move(entry));
    }
    if (PyErr_Occurred()) return iteration_failed(set, ctx);
    if (failed.empty()) return true;
    std::stable_sort(failed.begin(), failed.end(),
                     [](const FailedElement& x, const FailedElement& y) { return x.key < y.key; });
    const size_t groups = ctx.mode == CheckMode::Collect ? failed.size() : 1;
    for (size_t i = 0; i < groups; ++i)
        for (Violation& v : failed[i].violations) ctx.violations.push_back(std::move(v));
    return false;
}

}  // namespace

template <class V>
bool check_set(const SchemaNode& node, V value, WalkContext& ctx) {
    const bool frozen = node.flag == ir::FLAG_FROZENSET;
    if constexpr (V::is_python) {
        PyObject* o = value.object();
        if (frozen ? PyFrozenSet_Check(o) : PySet_Check(o)) {
            return ctx.boolean() ? check_elements_boolean(node.element(), o, ctx)
                                 : check_elements_collecting(node.element(), o, ctx);
        }
    }
    // JSON has no sets.
    if (frozen)
        push_type_violation(ctx, "frozen_set_type", "frozenset", value);
    else
        push_type_violation(ctx, "set_type", "set", value);
    return false;
}

KESTRUNE_INSTANTIATE_CHECK(check_set)

}  // namespace kestrune
