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
// subclass's `__iter__`. A predicate that changes the set (its size, or its table while the
// size stays) stops the iteration; the check then drops what it collected and reports
// `mutated_during_validation` only.
//
// In boolean mode scalar element schemas (`set[int]` and the like) are tested inline, without
// a nested dispatch, wherever `check_node` would answer them by the scalar test alone.
#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>

#include "bindings/check/checks.h"
#include "core/util/polled_sort.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;

namespace {

// The elements of a set or frozenset (or subclass), each as a new reference. With the
// interpreter lock the set's own table is read in place, as the builtin iterator does, so a
// boolean check creates no iterator object; free-threaded builds go through the iterator,
// which takes the set's lock.
class SetElements {
public:
    explicit SetElements(PyObject* set) : set_(set) {
#ifndef Py_GIL_DISABLED
        auto* so = reinterpret_cast<PySetObject*>(set);
        size_ = PySet_GET_SIZE(set);
        table_ = so->table;
        mask_ = so->mask;
        fill_ = so->fill;
#else
        it_ = py::Ref::steal(builtin_iter(set));
#endif
    }
    // 1 with a new reference in `out`, 0 at the end, -1 when the set changed under the check
    // (or the iterator failed, its error still set).
    int next(py::Ref& out) {
#ifndef Py_GIL_DISABLED
        // A check that grows the set and shrinks it back, or clears and refills it, leaves its
        // size as it was but moves the elements to a new table, where this position would skip
        // or repeat some: the table, its mask and its count of used slots must stay too. (An
        // added key always takes a fresh slot, so an add that a removal balances shows in the
        // count of used slots.)
        auto* so = reinterpret_cast<PySetObject*>(set_);
        if (PySet_GET_SIZE(set_) != size_ || so->table != table_ || so->mask != mask_ ||
            so->fill != fill_)
            return -1;
        while (pos_ <= so->mask) {
            const setentry& entry = so->table[pos_++];
            // Free slots hold no key; deleted ones hold the dummy key with hash -1, a value
            // no live entry can have.
            if (entry.key && entry.hash != -1) {
                out = py::Ref::borrow(entry.key);
                return 1;
            }
        }
        return 0;
#else
        if (!it_) return -1;
        PyObject* key = PyIter_Next(it_.get());
        if (!key) return PyErr_Occurred() ? -1 : 0;
        out = py::Ref::steal(key);
        return 1;
#endif
    }

private:
    PyObject* set_;
#ifndef Py_GIL_DISABLED
    Py_ssize_t size_ = 0;
    Py_ssize_t pos_ = 0;
    const setentry* table_ = nullptr;
    Py_ssize_t mask_ = 0;
    Py_ssize_t fill_ = 0;
#else
    py::Ref it_;
#endif
};

// A failing element: its sort key, keys[key, key_end), and its findings, reports[first, end).
// The keys and the findings of all of them lie in two buffers, so a million failing elements cost
// two allocations, not two million made and freed one by one.
struct FailedElement {
    size_t key, key_end;
    size_t first, end;
};

// The set changed size under the check (or its iterator failed).
bool iteration_failed(PyObject* set, WalkContext& ctx) {
    if (PyErr_Occurred()) fold_current_error(ctx.shared);
    push_mutated_violation(ctx, PyValue{set});
    return false;
}

bool check_elements_boolean(const SchemaNode& element, PyObject* set, WalkContext& ctx) {
    SetElements elements(set);
    // Scalar tests run no Python code, so the walk's state cannot change between two of them.
    const bool inline_scalar = scalar_inline(element, ctx.shared);
    py::Ref item;
    int step;
    while ((step = elements.next(item)) == 1) {
        // The set's reference and this one.
        bool ok = inline_scalar ? scalar_ok(element.kind, PyValue{item.get()})
                                : check_child(element, PyValue{item.get()}, 2, ctx);
        if (!ok || interrupted(ctx.shared)) return false;
    }
    if (step < 0) return iteration_failed(set, ctx);
    return true;
}

[[gnu::noinline]] bool check_elements_collecting(const SchemaNode& element, PyObject* set,
                                                 WalkContext& ctx) {
    texts_before_container(ctx.shared);
    SetElements elements(set);
    std::vector<FailedElement> failed;
    std::string keys;
    Findings reports;
    Findings own;
    py::Ref item;
    int step;
    while ((step = elements.next(item)) == 1) {
        if (ctx.stopped() || interrupted(ctx.shared)) return false;
        WalkContext element_ctx = ctx.with_findings(own, ctx.mode);
        // Each element's list is one of its own, whose first violation is real and orders it
        // (report.h), unless the set reports into a list that has a real one already.
        const bool had_real = ctx.shared.has_real;
        // The set's reference and this one.
        const bool ok = check_child(element, PyValue{item.get()}, 2, element_ctx);
        ctx.shared.has_real = had_real;
        if (!ok) {
            FailedElement& entry = failed.emplace_back();
            entry.key = keys.size();
            if (!own.empty() && own.front()->count() != 0) {
                const ReportLeaf& first = first_leaf(own.front());
                keys += leaf_text(first, ctx.shared);
                keys += ' ';
                keys += code_text(first.code);
            }
            entry.key_end = keys.size();
            entry.first = reports.size();
            for (Report& r : own) reports.push_back(std::move(r));
            entry.end = reports.size();
        }
        own.clear();
    }
    if (step < 0) return iteration_failed(set, ctx);
    if (failed.empty()) return true;
    // A million failing elements take most of a second to sort: the sort looks at pending
    // signals as the walk does.
    auto key = [&](size_t i) {
        return std::string_view(keys).substr(failed[i].key, failed[i].key_end - failed[i].key);
    };
    std::vector<size_t> order(failed.size());
    std::iota(order.begin(), order.end(), size_t{0});
    if (!polled_stable_sort(
            order, [&](size_t x, size_t y) { return key(x) < key(y); },
            [&](uint32_t steps) { return interrupted(ctx.shared, steps); }))
        return false;
    const size_t groups = ctx.mode == CheckMode::Collect ? failed.size() : 1;
    if (groups > 1) ctx.shared.overlapping = true;
    for (size_t i = 0; i < groups; ++i) {
        if (interrupted(ctx.shared)) return false;
        const FailedElement& group = failed[order[i]];
        for (size_t r = group.first; r < group.end; ++r) {
            if (reports[r]->count() != 0) ctx.shared.has_real = true;
            ctx.found.push_back(std::move(reports[r]));
        }
    }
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
    push_type_violation(ctx, frozen ? ViolationCode::FrozenSetType : ViolationCode::SetType,
                        frozen ? "frozenset" : "set", value);
    return false;
}

KESTRUNE_INSTANTIATE_CHECK(check_set)

}  // namespace kestrune
