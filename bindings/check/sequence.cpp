// Lists and tuples in the membership walk.
//
// A sequence node has a prefix of item nodes and an optional tail node for the items beyond
// it. The check reads Python containers from their own storage, never through a subclass's
// `__len__`, `__iter__` or `__getitem__`, so a subclass cannot make a bad value look good.
//
// Lists can change while they are checked (a predicate, an `__eq__` or another thread may
// append to them), so the length is compared before each item and after the last one, and
// each item is held by a strong reference while it is checked. Tuples cannot change, but a
// tuple subclass may override `__len__`; its items are then copied out of its storage through
// the builtin `tuple.__len__` into a plain tuple first.
//
// Boolean fast path: in boolean mode a sequence of scalars (`list[int]` and the like) is tested
// item by item inline, without a nested `check_node`, which is most of the cost of such
// values. It applies only where `check_node` would answer an item by the scalar test alone
// (`scalar_inline`), so it answers exactly as the general path.
#include <algorithm>

#include "bindings/check/checks.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;

namespace {

// The scalar test of every item read by `item(i)`, with the test hoisted out of the loop, in
// chunks between which pending signals are looked at.
template <class Item>
inline bool all_scalars(NodeKind kind, size_t n, Item&& item, WalkShared& shared) {
    switch (kind) {
        case NodeKind::Anything:
            return true;
        case NodeKind::Nothing:
            return n == 0;
        default:
            for (size_t start = 0; start < n; start += INTERRUPT_POLL_STEPS) {
                const size_t end = std::min<size_t>(n, start + INTERRUPT_POLL_STEPS);
                for (size_t i = start; i < end; ++i)
                    if (!scalar_ok(kind, item(i))) return false;
                if (interrupted(shared, static_cast<uint32_t>(end - start))) return false;
            }
            return true;
    }
}

// What the walk decided about an item it is done with, where the only check open that may retry
// is the outermost one: no retry but that check's next member can meet the item again, and that
// member, going through the whole sequence once more, decides the item afresh at the cost of
// deciding it the first time. Dropping those answers there keeps one item's at a time, however
// long the sequence; they are kept wherever a check that may retry is open below the outermost
// one, so no retry costs more than the outermost check's members each going through the
// sequence once. The answers of user code are kept: the next member may ask the same. So are the
// answers about values held at other places too, which a later item may hold again (memo.h,
// "Values met again").
//
// The report of such an item was made of those answers, and may hold far more nodes than
// violations (a report decided anew at each walk level near the limits): it is compacted, so
// that a long sequence keeps the violations of its items, not the answers they were made of.
// An item's report made of its own items' compacted reports is compacted as it stands
// (`compact_report`), so a sequence nested in sequences compacts each report once.
inline void done_with_item(WalkContext& ctx, size_t mark) {
    WalkShared& shared = ctx.shared;
    if (shared.retrying != 1 || !shared.holds_memories) return;
    // The answers go first: a violation only they hold needs no text.
    drop_answers(shared);
    // A stopped walk's report is never read, and its texts are left unwritten.
    if (ctx.collecting() && ctx.found.size() > mark && !shared.stop) {
        write_pending_texts(shared);
        // A fatal exception while the texts were written leaves later leaves without theirs; the
        // walk stops and its report is never written, so there is nothing to compact.
        if (!shared.stop) ctx.found.back() = compact_report(ctx.found.back());
    }
}

// check_item, inlined into the loops so that a nesting level costs one frame fewer. `holds`: the
// references to a Python item the walk knows of (`check_child`).
template <class V>
[[gnu::always_inline]] inline bool item_step(std::span<const SchemaNode> prefix, const SchemaNode* tail, uint64_t index,
                      V item, Py_ssize_t holds, WalkContext& ctx) {
    const SchemaNode* node = index < prefix.size() ? &prefix[index] : tail;
    if (!node) return false;
    if (ctx.boolean()) {
        const bool ok = check_child(*node, item, holds, ctx);
        done_with_item(ctx, 0);
        return ok;
    }
    if (scalar_inline(*node, ctx.shared) && scalar_ok(node->kind, item)) return true;
    const size_t mark = ctx.found.size();
    const bool ok = check_under(
        ctx, [&] { return PathSegment::of_position(index); },
        [&] { return check_child(*node, item, holds, ctx); });
    done_with_item(ctx, mark);
    return ok;
}

// "{kind} of length {n}" or "{kind} of length at least {n}".
template <class V>
[[gnu::cold, gnu::noinline]] void push_length_violation(WalkContext& ctx, const SchemaNode& node,
                                                        bool tuple, V value) {
    if (!ctx.collecting()) return;
    std::string expected = tuple ? "tuple" : "list";
    expected += node.tail() ? " of length at least " : " of length ";
    expected += std::to_string(node.prefix().size());
    push_violation(ctx, tuple ? ViolationCode::TupleLength : ViolationCode::ListLength,
                   std::move(expected), value);
}

// What a sequence of `n` items (`item(i)`) answers before its items are checked one by one:
// refused by its length; admitted whatever the items are, past the length rule (they need no look
// in any mode, and nothing that runs could change a list), unless they stand at the nesting
// limit, which refuses each; or decided by the scalar test of each item on the boolean fast path.
// Undecided where the items' checks must run.
template <class V, class Item>
[[gnu::always_inline]] inline Shortcut before_items(const SchemaNode& node, size_t n, bool tuple,
                                                    V value, Item&& item, WalkContext& ctx) {
    if (!length_fits(node, n)) {
        push_length_violation(ctx, node, tuple, value);
        return Shortcut::Refused;
    }
    if (admits_any_items(node) && ctx.shared.depth < MAX_WALK_DEPTH) {
        // The items' checks are skipped: the walk's peak moves as theirs would have.
        as_if_checked_below(ctx.shared);
        return Shortcut::Admitted;
    }
    // The boolean fast path. The scalar tests run no Python code, so a list cannot change under
    // this loop and its items need no reference of their own.
    const SchemaNode* tail = node.tail();
    if (!ctx.boolean() || !node.prefix().empty() || !tail || !scalar_inline(*tail, ctx.shared))
        return Shortcut::Undecided;
    return all_scalars(tail->kind, n, item, ctx.shared) ? Shortcut::Admitted : Shortcut::Refused;
}

// The items from `first` on (`item(i)`) of a sequence that cannot change while they are checked.
template <class Item>
[[gnu::always_inline]] inline bool fixed_items(const SchemaNode& node, size_t first, size_t n,
                                               Py_ssize_t holds, Item&& item, WalkContext& ctx) {
    std::span<const SchemaNode> prefix = node.prefix();
    const SchemaNode* tail = node.tail();
    bool all = true;
    for (size_t i = first; i < n; ++i) {
        if (ctx.stopped() || interrupted(ctx.shared)) return false;
        if (!item_step(prefix, tail, i, item(i), holds, ctx)) {
            all = false;
            if (ctx.mode != CheckMode::Collect) return false;
        }
    }
    return all;
}

// The leading items a union of literals admits by its sets (`literal_items`), or -1 where the
// sequence is refused or the walk stopped; 0 where the sets do not apply.
inline Py_ssize_t literal_items_first(const SchemaNode& node, PyObject* const* items,
                                      Py_ssize_t n, WalkContext& ctx) {
    const SchemaNode* tail = node.tail();
    if (!tail || tail->kind != NodeKind::Union || !literal_items_fast(node, ctx)) return 0;
    bool refused = false;
    const size_t first = literal_items(*tail, items, static_cast<size_t>(n), ctx, refused);
    if (refused || ctx.stopped()) return -1;
    return static_cast<Py_ssize_t>(first);
}

[[gnu::noinline]] bool check_list(const SchemaNode& node, PyObject* list, WalkContext& ctx) {
    if (!ctx.boolean()) texts_before_container(ctx.shared);
    const Py_ssize_t n = PyList_GET_SIZE(list);
    const Shortcut early = before_items(
        node, static_cast<size_t>(n), false, PyValue{list},
        [&](size_t i) { return PyValue{PyList_GET_ITEM(list, i)}; }, ctx);
    if (early != Shortcut::Undecided) return early == Shortcut::Admitted;
    // Items of a union of literals that its sets decide run no Python code either; the loop
    // below goes on from the first item they leave undecided.
    const Py_ssize_t first = literal_items_first(node, PySequence_Fast_ITEMS(list), n, ctx);
    if (first < 0) return false;
    std::span<const SchemaNode> prefix = node.prefix();
    const SchemaNode* tail = node.tail();
    bool all = true;
    for (Py_ssize_t i = first; i < n; ++i) {
        if (ctx.stopped() || interrupted(ctx.shared)) return false;
        if (PyList_GET_SIZE(list) != n) {
            push_mutated_violation(ctx, PyValue{list});
            return false;
        }
        py::Ref item = py::Ref::borrow(PyList_GET_ITEM(list, i));
        // The list's reference and the walk's own.
        if (!item_step(prefix, tail, static_cast<uint64_t>(i), PyValue{item.get()}, 2, ctx)) {
            all = false;
            if (ctx.mode != CheckMode::Collect) return false;
        }
    }
    if (ctx.stopped()) return false;
    if (PyList_GET_SIZE(list) != n) {
        push_mutated_violation(ctx, PyValue{list});
        return false;
    }
    return all;
}

// `items` is an exact tuple (the value itself or a copy of a subclass's storage); violations
// about the whole sequence name `reported`, the value as the caller gave it.
[[gnu::noinline]] bool check_tuple_items(const SchemaNode& node, PyObject* items,
                                         PyObject* reported, WalkContext& ctx) {
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    auto item = [&](size_t i) { return PyValue{PyTuple_GET_ITEM(items, i)}; };
    const Shortcut early =
        before_items(node, static_cast<size_t>(n), true, PyValue{reported}, item, ctx);
    if (early != Shortcut::Undecided) return early == Shortcut::Admitted;
    const Py_ssize_t first = literal_items_first(node, PySequence_Fast_ITEMS(items), n, ctx);
    if (first < 0) return false;
    // The tuple's reference, and the copy's of a subclass's storage.
    return fixed_items(node, static_cast<size_t>(first), static_cast<size_t>(n),
                       items == reported ? 1 : 2, item, ctx);
}

// A tuple subclass with its own `__len__`: its stored items, read through the builtins.
[[gnu::noinline]] bool check_tuple_subclass(const SchemaNode& node, PyObject* value,
                                            WalkContext& ctx) {
    Py_ssize_t n = builtin_length(value, BuiltinContainer::Tuple);
    if (n < 0 || n > PyTuple_GET_SIZE(value)) {
        // An ordinary exception from the length reads as a changed tuple; a fatal one stops the
        // walk and propagates.
        fold_current_error(ctx.shared);
        if (!ctx.stopped()) push_mutated_violation(ctx, PyValue{value});
        return false;
    }
    // A plain tuple of the stored items: slicing reads the storage, whatever the subclass.
    const py::Ref copy = py::Ref::steal(PyTuple_GetSlice(value, 0, n));
    if (!copy) {
        stash_fatal_error(ctx.shared);
        return false;
    }
    return check_tuple_items(node, copy.get(), value, ctx);
}

}  // namespace

template <class V>
bool check_item(std::span<const SchemaNode> prefix, const SchemaNode* tail, uint64_t index, V item,
                WalkContext& ctx) {
    // What holds the item besides its sequence is the caller's to know: it is not weighed.
    return item_step(prefix, tail, index, item, PY_SSIZE_T_MAX, ctx);
}

template <class V>
bool check_sequence(const SchemaNode& node, V value, WalkContext& ctx) {
    const bool tuple = node.flag == ir::FLAG_TUPLE;
    if constexpr (V::is_python) {
        PyObject* o = value.object();
        if (!tuple && PyList_Check(o)) return check_list(node, o, ctx);
        if (tuple && PyTuple_Check(o)) {
            if (Py_IS_TYPE(o, &PyTuple_Type) || keeps_builtin_dunder(o, BuiltinContainer::Tuple))
                return check_tuple_items(node, o, o, ctx);
            return check_tuple_subclass(node, o, ctx);
        }
    } else if (!tuple && value.is_array()) {
        const size_t n = value.array_size();
        auto item = [&](size_t i) { return value.array_item(i); };
        const Shortcut early = before_items(node, n, false, value, item, ctx);
        if (early != Shortcut::Undecided) return early == Shortcut::Admitted;
        return fixed_items(node, 0, n, 0, item, ctx);
    }
    // JSON has arrays only: a tuple node admits no JSON value.
    push_type_violation(ctx, tuple ? ViolationCode::TupleType : ViolationCode::ListType,
                        tuple ? "tuple" : "list", value);
    return false;
}

template bool check_item<PyValue>(std::span<const SchemaNode>, const SchemaNode*, uint64_t, PyValue,
                                  WalkContext&);
KESTRUNE_INSTANTIATE_CHECK(check_sequence)
template bool check_item<JsonValue>(std::span<const SchemaNode>, const SchemaNode*, uint64_t,
                                    JsonValue, WalkContext&);

}  // namespace kestrune
