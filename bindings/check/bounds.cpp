// Depth bounds of checks, by node and levels left and by node and value, computed on demand for
// one walk.
#include "bindings/check/bounds.h"

#include <algorithm>

#include "bindings/check/checks.h"
#include "bindings/check/precompute.h"
#include "bindings/check/walk.h"
#include "bindings/json/walk_value.h"
#include "bindings/py/ref.h"
#include "core/util/hash.h"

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

uint32_t DepthBounds::compute(const SchemaNode& node, int64_t levels) {
    // The most segments below the value among the children, each checked one level down.
    uint32_t most = 0;
    auto take = [&](const SchemaNode& child) { most = std::max(most, of(child, levels - 1)); };
    switch (node.kind) {
        case NodeKind::Sequence:
            // An item's violations stand one segment down; a sequence without items reports
            // its length at the value.
            if (node.prefix().empty() && !node.tail()) return 0;
            for (const SchemaNode& item : node.prefix()) take(item);
            if (const SchemaNode* tail = node.tail()) take(*tail);
            return 1 + most;
        case NodeKind::Record:
            // A missing or unexpected key, or attribute, stands one segment down even where no
            // level is left to check its value.
            for (const ir::RecordField& f : node.fields()) take(f.value);
            for (const ir::RecordClause& c : node.clauses()) {
                take(c.key);
                take(c.value);
            }
            return 1 + most;
        case NodeKind::Object:
            for (const ir::RecordField& a : node.attributes()) take(a.value);
            return 1 + most;
        case NodeKind::Set:
            return of(node.element(), levels - 1);
        case NodeKind::Union:
        case NodeKind::Intersection:
            for (const SchemaNode& m : node.member_nodes()) take(m);
            return most;
        case NodeKind::Refinement:
            return of(node.base(), levels - 1);
        case NodeKind::BackEdge:
            if (node.word >= definitions_.size()) break;
            return of(definitions_[node.word], levels - 1);
        default:
            break;
    }
    return static_cast<uint32_t>(std::min<int64_t>(levels, 1023));
}

// ---------------------------------------------------------------------------------------------
// Heights of a node's check in a value

namespace {

// Deeper than any walk goes: a value this deep is bounded by the levels anyway.
constexpr uint32_t MEASURED_LEVELS = 1024;
constexpr uint32_t COMPUTING = SchemaHeights::UNBOUNDED - 1;  // asked for while being measured

// One more segment below `h`, unbounded staying unbounded.
inline uint32_t below(uint32_t h) { return h >= COMPUTING ? SchemaHeights::UNBOUNDED : h + 1; }

// The index of the declared field of a record named by the text `key`, or -1.
int64_t declared_field(const SchemaNode& node, const WalkShared& shared, std::string_view key) {
    if (shared.lookups)
        if (const RecordKeys* entry = shared.lookups->record(SchemaNode::ident(node.a));
            entry && !entry->index.empty()) {
            const uint32_t* i = entry->index.find(key);
            return i ? static_cast<int64_t>(*i) : -1;
        }
    std::span<const ir::RecordField> fields = node.fields();
    for (size_t i = fields.size(); i-- > 0;)
        if (fields[i].key_view() == key) return static_cast<int64_t>(i);
    return -1;
}

const SchemaNode* item_node(const SchemaNode& node, size_t i) {
    return i < node.prefix().size() ? &node.prefix()[i] : node.tail();
}

// Nodes at which one value can be met again: back edges, unions and intersections, which the
// schema may share between paths, and containers, which a value shared between places of the
// value shows to several checks.
bool kept_kind(NodeKind kind) {
    return kind == NodeKind::BackEdge || kind == NodeKind::Union ||
           kind == NodeKind::Intersection || kind == NodeKind::Sequence || kind == NodeKind::Set ||
           kind == NodeKind::Record;
}

}  // namespace

uint64_t SchemaHeights::hash_of(uintptr_t node, uintptr_t value) {
    MulRotHash h;
    h.add(node);
    h.add(value);
    return h.finish();
}

template <class V>
uint32_t SchemaHeights::of(const SchemaNode& node, V value, WalkShared& shared) {
    if constexpr (V::is_python) {
        if (measured_at_ != shared.user_calls) {
            known_.clear();
            measured_at_ = shared.user_calls;
        }
    }
    const uint32_t h = step_in(node, value, MEASURED_LEVELS, shared);
    return h >= COMPUTING ? UNBOUNDED : h;
}

template <class V>
uint32_t SchemaHeights::step_in(const SchemaNode& node, V value, uint32_t room,
                                WalkShared& shared) {
    // Only containers are worth keeping: anything else is measured at once.
    bool container;
    if constexpr (V::is_python) {
        const unsigned long flags = PyType_GetFlags(Py_TYPE(value.object()));
        container = (flags & (Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS |
                              Py_TPFLAGS_DICT_SUBCLASS)) ||
                    PyAnySet_Check(value.object());
    } else {
        container = value.is_array() || value.is_object();
    }
    return container && kept_kind(node.kind) ? kept(node, value, room, shared)
                                             : measure(node, value, room, shared);
}

// The nodes of `kept_kind` keep what they measured.
template <class V>
uint32_t SchemaHeights::kept(const SchemaNode& node, V value, uint32_t room, WalkShared& shared) {
    const auto key = reinterpret_cast<uintptr_t>(&node);
    const uintptr_t identity = value.identity();
    const uint64_t h = hash_of(key, identity);
    auto same = [&](const Slot& s) { return s.node == key && s.value == identity; };
    auto [slot, fresh] = known_.place(h, same);
    if (!fresh) return slot->height >= COMPUTING ? UNBOUNDED : slot->height;
    *slot = {key, identity, COMPUTING};
    if constexpr (V::is_python)
        if (held_.insert(identity, true).second) values_.push_back(py::Ref::borrow(value.object()));
    const uint32_t height = measure(node, value, room, shared);
    known_.place(h, same).first->height = height;
    return height;
}

template <class V>
uint32_t SchemaHeights::measure(const SchemaNode& node, V value, uint32_t room,
                                WalkShared& shared) {
    if (shared.stop) return UNBOUNDED;
    if (shared.poll.step()) {
        stash_fatal_error(shared);
        return UNBOUNDED;
    }
    if (shared.stack_floor.reached()) return UNBOUNDED;
    switch (node.kind) {
        case NodeKind::BackEdge:
            if (node.word >= definitions_.size()) return UNBOUNDED;
            return step_in(definitions_[node.word], value, room, shared);
        case NodeKind::Union:
        case NodeKind::Intersection: {
            uint32_t most = 0;
            for (const SchemaNode& m : node.member_nodes()) {
                const uint32_t h = step_in(m, value, room, shared);
                if (h >= COMPUTING) return UNBOUNDED;
                most = std::max(most, h);
            }
            return most;
        }
        case NodeKind::Refinement:
            return step_in(node.base(), value, room, shared);
        case NodeKind::Object:
            // Only the user's code can say what its attributes hold.
            return UNBOUNDED;
        case NodeKind::Sequence:
        case NodeKind::Set:
        case NodeKind::Record:
            break;
        default:
            // Scalars, literals, instances, complements: a report at the value at most.
            return 0;
    }
    if (room == 0) return UNBOUNDED;
    uint32_t most = 0;
    // A child one segment down (`step`), or one at the same path (a set's element). Any child
    // may report at itself, if only because the nesting limit refuses it there.
    auto take = [&](const SchemaNode& child, V item, bool step) {
        if (most == UNBOUNDED) return;
        const uint32_t h =
            child.kind == NodeKind::Anything ? 0 : step_in(child, item, room - 1, shared);
        most = std::max(most, step ? below(h) : (h >= COMPUTING ? UNBOUNDED : h));
    };
    // A dict's entry: read against the field its key declares (`field`), else the clauses.
    auto take_entry = [&](int64_t field, V key, V item) {
        if (field >= 0)
            take(node.fields()[static_cast<size_t>(field)].value, item, true);
        else
            for (const ir::RecordClause& c : node.clauses()) {
                take(c.key, key, true);
                take(c.value, item, true);
            }
    };
    if constexpr (V::is_python) {
        PyObject* o = value.object();
        switch (node.kind) {
            case NodeKind::Sequence: {
                const bool tuple = node.flag == ir::FLAG_TUPLE;
                if (tuple ? !PyTuple_Check(o) : !PyList_Check(o)) return 0;
                const Py_ssize_t n = tuple ? PyTuple_GET_SIZE(o) : PyList_GET_SIZE(o);
                if (!length_fits(node, static_cast<size_t>(n))) return 0;
                if (admits_any_items(node)) return n > 0 ? 1 : 0;
                for (Py_ssize_t i = 0; i < n && most != UNBOUNDED; ++i) {
                    py::Ref item =
                        py::Ref::borrow(tuple ? PyTuple_GET_ITEM(o, i) : PyList_GET_ITEM(o, i));
                    take(*item_node(node, static_cast<size_t>(i)), PyValue{item.get()}, true);
                }
                return most;
            }
            case NodeKind::Set: {
                const bool frozen = node.flag == ir::FLAG_FROZENSET;
                if (frozen ? !PyFrozenSet_Check(o) : !PySet_Check(o)) return 0;
                py::Ref it = py::Ref::steal(builtin_iter(o));
                if (!it) {
                    PyErr_Clear();
                    return UNBOUNDED;
                }
                while (most != UNBOUNDED) {
                    py::Ref element = py::Ref::steal(PyIter_Next(it.get()));
                    if (!element) {
                        if (PyErr_Occurred()) {
                            PyErr_Clear();
                            return UNBOUNDED;
                        }
                        break;
                    }
                    take(node.element(), PyValue{element.get()}, false);
                }
                return most;
            }
            default: {
                if (!PyDict_Check(o)) return 0;
                most = 1;  // a missing or unexpected key
                Py_ssize_t pos = 0;
                PyObject *k, *v;
                while (most != UNBOUNDED && PyDict_Next(o, &pos, &k, &v)) {
                    py::Ref key = py::Ref::borrow(k), item = py::Ref::borrow(v);
                    int64_t field = -1;
                    if (PyUnicode_CheckExact(k)) {
                        Py_ssize_t size = 0;
                        const char* utf8 = PyUnicode_AsUTF8AndSize(k, &size);
                        if (utf8)
                            field = declared_field(
                                node, shared, std::string_view(utf8, static_cast<size_t>(size)));
                        else
                            PyErr_Clear();
                    } else if (!of_builtin_type(k)) {
                        // The report looks each field up in the dict, and a lookup compares by
                        // the key's own hash and `==`: a key of a class of the user's (a str
                        // subclass among them) may be found under any field's name, whatever
                        // its type or text. The builtin types other than str never equal a str.
                        for (const ir::RecordField& f : node.fields())
                            take(f.value, PyValue{item.get()}, true);
                    }
                    take_entry(field, PyValue{key.get()}, PyValue{item.get()});
                }
                return most;
            }
        }
    } else {
        switch (node.kind) {
            case NodeKind::Sequence: {
                if (node.flag == ir::FLAG_TUPLE || !value.is_array()) return 0;
                const size_t n = value.array_size();
                if (!length_fits(node, n)) return 0;
                if (admits_any_items(node)) return n > 0 ? 1 : 0;
                for (size_t i = 0; i < n && most != UNBOUNDED; ++i)
                    take(*item_node(node, i), value.array_item(i), true);
                return most;
            }
            case NodeKind::Set:
                return 0;  // JSON has no sets
            default: {
                if (!value.is_object()) return 0;
                most = 1;  // a missing or unexpected key
                for (size_t i = 0; i < value.object_size() && most != UNBOUNDED; ++i)
                    take_entry(declared_field(node, shared, value.member_key(i)),
                               value.member_key_value(i), value.member_value(i));
                return most;
            }
        }
    }
}

template uint32_t SchemaHeights::of<PyValue>(const SchemaNode&, PyValue, WalkShared&);
template uint32_t SchemaHeights::of<JsonValue>(const SchemaNode&, JsonValue, WalkShared&);

}  // namespace kestrune
