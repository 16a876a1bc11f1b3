// Depth bounds of checks, by node and levels left, computed on demand for one walk.
#include "bindings/check/bounds.h"

#include <algorithm>

#include "bindings/check/walk.h"
#include "bindings/py/ref.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;

namespace {

// The bounds one walk keeps before it answers with the levels alone.
constexpr size_t MAX_BOUNDS = size_t{1} << 18;

// A node that reports only at its value (its children, if any, are asked in boolean mode).
bool reports_at_its_value(NodeKind kind) {
    return kind <= NodeKind::Bytes || kind == NodeKind::Literal || kind == NodeKind::Instance ||
           kind == NodeKind::Complement || kind == NodeKind::Placeholder;
}

}  // namespace

uint32_t DepthBounds::of(const SchemaNode& node, int64_t levels) {
    if (levels <= 0 || reports_at_its_value(node.kind)) return 0;
    const auto capped = static_cast<uint64_t>(std::min<int64_t>(levels, 1023));
    const uintptr_t key = (reinterpret_cast<uintptr_t>(&node) << 10) | capped;
    if (const uint32_t* known = known_.find(key)) return *known;
    // Past the budget, or where the stack runs short: the levels bound every path.
    if (computed_ >= MAX_BOUNDS || floor_.reached()) return static_cast<uint32_t>(capped);
    const uint32_t bound = compute(node, levels);
    ++computed_;
    known_.insert(key, bound);
    return bound;
}

// The most segments below the value among the children of `node`, each checked one level down.
uint32_t DepthBounds::children(const SchemaNode& node, int64_t levels) {
    uint32_t most = 0;
    auto take = [&](const SchemaNode& child) { most = std::max(most, of(child, levels - 1)); };
    switch (node.kind) {
        case NodeKind::Sequence:
            for (const SchemaNode& item : node.prefix()) take(item);
            if (const SchemaNode* tail = node.tail()) take(*tail);
            break;
        case NodeKind::Record:
            for (const ir::RecordField& f : node.fields()) take(f.value);
            for (const ir::RecordClause& c : node.clauses()) {
                take(c.key);
                take(c.value);
            }
            break;
        case NodeKind::Object:
            for (const ir::RecordField& a : node.attributes()) take(a.value);
            break;
        case NodeKind::Set:
            take(node.element());
            break;
        case NodeKind::Union:
        case NodeKind::Intersection:
            for (const SchemaNode& m : node.member_nodes()) take(m);
            break;
        case NodeKind::Refinement:
            take(node.base());
            break;
        default:
            break;
    }
    return most;
}

uint32_t DepthBounds::compute(const SchemaNode& node, int64_t levels) {
    switch (node.kind) {
        case NodeKind::Sequence:
            // An item's violations stand one segment down; a sequence without items reports
            // its length at the value.
            if (node.prefix().empty() && !node.tail()) return 0;
            return 1 + children(node, levels);
        case NodeKind::Record:
        case NodeKind::Object:
            // A missing or unexpected key, or attribute, stands one segment down even where no
            // level is left to check its value.
            return 1 + children(node, levels);
        case NodeKind::Set:
        case NodeKind::Union:
        case NodeKind::Intersection:
        case NodeKind::Refinement:
            return children(node, levels);
        case NodeKind::BackEdge:
            if (node.word >= definitions_.size()) break;
            return of(definitions_[node.word], levels - 1);
        default:
            break;
    }
    return static_cast<uint32_t>(std::min<int64_t>(levels, 1023));
}

namespace {

constexpr uint32_t COMPUTING = UINT32_MAX - 1;  // a bound asked for while it is being computed

}  // namespace

uint32_t DepthBounds::by_recursion(const SchemaNode& node, int64_t recursion, bool fresh) {
    if (reports_at_its_value(node.kind)) return 0;
    const auto capped = static_cast<uint64_t>(std::clamp<int64_t>(recursion, 0, 255));
    const uintptr_t key =
        (reinterpret_cast<uintptr_t>(&node) << 9) | (capped << 1) | (fresh ? 1 : 0);
    if (const uint32_t* known = known_recursion_.find(key))
        return *known == COMPUTING ? UINT32_MAX : *known;
    if (computed_ >= MAX_BOUNDS || floor_.reached()) return UINT32_MAX;
    known_recursion_.insert(key, COMPUTING);
    const uint32_t bound = compute_recursion(node, recursion, fresh);
    ++computed_;
    known_recursion_.insert_or_assign(key, bound);
    return bound;
}

uint32_t DepthBounds::compute_recursion(const SchemaNode& node, int64_t recursion, bool fresh) {
    uint32_t most = 0;
    // A child at the same value, and one a step down (a different value: its back edge opens a
    // level); the second counts the step.
    auto same = [&](const SchemaNode& child) {
        most = std::max(most, by_recursion(child, recursion, fresh));
    };
    auto below = [&](const SchemaNode& child) {
        const uint32_t b = by_recursion(child, recursion, true);
        most = std::max(most, b == UINT32_MAX ? b : b + 1);
    };
    switch (node.kind) {
        case NodeKind::Sequence:
            for (const SchemaNode& item : node.prefix()) below(item);
            if (const SchemaNode* tail = node.tail()) below(*tail);
            return most;
        case NodeKind::Record:
            most = 1;  // a missing or unexpected key
            for (const ir::RecordField& f : node.fields()) below(f.value);
            for (const ir::RecordClause& c : node.clauses()) {
                below(c.key);
                below(c.value);
            }
            return most;
        case NodeKind::Object:
            most = 1;  // a missing attribute
            for (const ir::RecordField& a : node.attributes()) below(a.value);
            return most;
        case NodeKind::Set:
            // Elements are values of their own at the set's own path.
            return by_recursion(node.element(), recursion, true);
        case NodeKind::Union:
        case NodeKind::Intersection:
            for (const SchemaNode& m : node.member_nodes()) same(m);
            return most;
        case NodeKind::Refinement:
            same(node.base());
            return most;
        case NodeKind::BackEdge:
            if (node.word >= definitions_.size()) return UINT32_MAX;
            if (!fresh) return by_recursion(definitions_[node.word], recursion, false);
            if (recursion <= 0) return 0;  // the recursion limit reports at the value
            return by_recursion(definitions_[node.word], recursion - 1, false);
        default:
            return UINT32_MAX;
    }
}

// ---------------------------------------------------------------------------------------------
// Value heights

namespace {

// Deeper than any walk goes: a value this deep is bounded by the levels anyway.
constexpr uint32_t MEASURED_LEVELS = 1024;

}  // namespace

uint32_t ValueHeights::of(PyObject* value, InterruptPoll& poll, uint64_t user_calls) {
    if (user_calls != user_calls_) {
        known_ = PointerMap<uint32_t>();
        user_calls_ = user_calls;
    }
    return measure(value, MEASURED_LEVELS, poll);
}

uint32_t ValueHeights::measure(PyObject* value, uint32_t room, InterruptPoll& poll) {
    PyTypeObject* type = Py_TYPE(value);
    const unsigned long flags = PyType_GetFlags(type);
    const bool sequence = (flags & (Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS)) != 0;
    const bool dict = (flags & Py_TPFLAGS_DICT_SUBCLASS) != 0;
    const bool set = PyAnySet_Check(value);
    if (!sequence && !dict && !set) {
        // Numbers, texts and None report at themselves; any other object may have attributes.
        const bool plain = value == Py_None ||
                           (flags & (Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_UNICODE_SUBCLASS |
                                     Py_TPFLAGS_BYTES_SUBCLASS)) ||
                           PyFloat_Check(value);
        return plain ? 0 : UNBOUNDED;
    }
    const auto key = reinterpret_cast<uintptr_t>(value);
    if (const uint32_t* known = known_.find(key)) return *known;
    if (const bool* open = open_.find(key); open && *open) return UNBOUNDED;
    if (room == 0 || floor_.reached()) return UNBOUNDED;
    open_.insert_or_assign(key, true);
    // The items as the checks read them: a container's own storage.
    uint32_t deepest = 0;
    auto take = [&](PyObject* item) {
        if (deepest == UNBOUNDED) return;
        if (poll.step()) {
            deepest = UNBOUNDED;
            return;
        }
        const uint32_t h = measure(item, room - 1, poll);
        deepest = h == UNBOUNDED ? UNBOUNDED : std::max(deepest, h + 1);
    };
    if (sequence) {
        const bool list = PyList_Check(value);
        const Py_ssize_t n = list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
        for (Py_ssize_t i = 0; i < n; ++i)
            take(list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i));
    } else if (dict) {
        deepest = 1;  // a missing or unexpected key
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(value, &pos, &k, &v)) {
            take(k);
            take(v);
        }
    } else {
        // Elements stand at the set's own path; they are read as the set check reads them.
        py::Ref it = py::Ref::steal(builtin_iter(value));
        if (!it) {
            PyErr_Clear();
            deepest = UNBOUNDED;
        }
        while (deepest != UNBOUNDED) {
            py::Ref element = py::Ref::steal(PyIter_Next(it.get()));
            if (!element) {
                if (PyErr_Occurred()) {
                    PyErr_Clear();
                    deepest = UNBOUNDED;
                }
                break;
            }
            const uint32_t h = poll.step() ? UNBOUNDED : measure(element.get(), room - 1, poll);
            deepest = h == UNBOUNDED ? UNBOUNDED : std::max(deepest, h);
        }
    }
    // A value met again while it is measured holds itself: its bound is not kept, as it may
    // stand for an unfinished measure.
    open_.insert_or_assign(key, false);
    if (deepest != UNBOUNDED) known_.insert_or_assign(key, deepest);
    return deepest;
}

}  // namespace kestrune
