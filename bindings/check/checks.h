// The per-kind checks `check_node` dispatches to, their instantiation for every value adaptor,
// and the one rule by which a check may answer a child inline instead of calling `check_node`.
//
// Each check has the same shape: the node (it reads its own payload from it), the value under
// check and the walk's context; it answers membership and, in the collecting modes, appends the
// violations of a failure. A check re-enters the walk only through `check_node`, or through
// `check_node_inline`, which answers exactly as `check_node` would.
//
// Each check is a template defined in its own .cpp file, which ends with
// `KESTRUNE_INSTANTIATE_CHECK(check_xxx)` so that both walks (Python objects and the JSON tree)
// get their instantiation without the dispatch seeing the definition.
#pragma once

#include "bindings/check/precompute.h"
#include "bindings/check/walk.h"
#include "bindings/json/walk_value.h"

namespace kestrune {

// Literal: the pooled constant at node.word
template <class V>
bool check_literal(const ir::SchemaNode& node, V value, WalkContext& ctx);
// Set: node.element(), frozenset when node.flag is FLAG_FROZENSET
template <class V>
bool check_set(const ir::SchemaNode& node, V value, WalkContext& ctx);
// Record: node.fields(), node.clauses()
template <class V>
bool check_record(const ir::SchemaNode& node, V value, WalkContext& ctx);
// Union: node.member_nodes()
template <class V>
bool check_union(const ir::SchemaNode& node, V value, WalkContext& ctx);
// A list's or tuple's items that are all of one union of literals (`literal_items_fast`, in
// boolean mode where the items' checks would stand clear of every boundary level), decided by
// the union's sets in one loop: how many of `items` from the first the sets admit; the walk
// stops (interrupted) or `refused` is set where the loop ends short of `n` on a refusal.
bool literal_items_fast(const ir::SchemaNode& sequence, const WalkContext& ctx);
size_t literal_items(const ir::SchemaNode& union_node, PyObject* const* items, size_t n,
                     WalkContext& ctx, bool& refused);
// Intersection: node.member_nodes()
template <class V>
bool check_intersection(const ir::SchemaNode& node, V value, WalkContext& ctx);
// Complement: node.inner()
template <class V>
bool check_complement(const ir::SchemaNode& node, V value, WalkContext& ctx);
// Instance: the pooled class at node.word
template <class V>
bool check_instance(const ir::SchemaNode& node, V value, WalkContext& ctx);
// Object: node.attributes()
template <class V>
bool check_object(const ir::SchemaNode& node, V value, WalkContext& ctx);
// Refinement: node.base(), node.constraints()
template <class V>
bool check_refinement(const ir::SchemaNode& node, V value, WalkContext& ctx);
// BackEdge: the definition at node.word
template <class V>
bool check_back_edge(const ir::SchemaNode& node, V value, WalkContext& ctx);

// Whether a sequence of `n` items fits the node's length: its prefix exactly, or more with a
// tail.
inline bool length_fits(const ir::SchemaNode& node, size_t n) {
    const size_t p = node.prefix().size();
    return node.tail() ? n >= p : n == p;
}

// Whether a sequence node admits its items whatever they are (`list`, `tuple[Any, ...]`): only
// the nesting limit can refuse one.
inline bool admits_any_items(const ir::SchemaNode& node) {
    for (const ir::SchemaNode& item : node.prefix())
        if (item.kind != ir::NodeKind::Anything) return false;
    return !node.tail() || node.tail()->kind == ir::NodeKind::Anything;
}

// ---------------------------------------------------------------------------------------------
// Answering a child inline
//
// Most children are scalars (`int`, `str`, ...) or string tags, and a nested `check_node` for
// them costs more than the test itself. A check may answer such a child in place, but only
// where `check_node` would do nothing but dispatch: the walk is not stopped (a stopped walk
// answers false), the level is neither a boundary of 32 levels (where `check_node` passes the
// interpreter's recursion check, which can raise) nor within the last 32 levels before the
// nesting limit (where `check_node` counts every level for the memo and the limit refuses),
// and the thread's stack is not used up. (`check_node` also counts a step towards looking at
// pending signals; an answer given in place does not, which only moves that look a little.)

// Whether `check_node` called now would go straight to the dispatch.
inline bool in_fast_lane(const WalkShared& shared) {
    return !shared.stop && (shared.depth & 31) != 0 && shared.depth < EXACT_PEAK_DEPTH &&
           !shared.stack_floor.reached();
}

// Whether `check_node(node, ...)` called now would answer with the scalar test alone.
inline bool scalar_inline(const ir::SchemaNode& node, const WalkShared& shared) {
    return node.kind <= ir::NodeKind::Bytes && in_fast_lane(shared);
}

// Types whose `==` is reflexive, so an identical object is equal without asking.
inline bool reflexive_type(PyTypeObject* type) {
    return type == &PyLong_Type || type == &PyUnicode_Type || type == &PyBool_Type ||
           type == &PyBytes_Type || type == Py_TYPE(Py_None);
}

// A literal node against a Python value, where the answer needs no Python code: the literal
// check demands the constant's exact type, answers identity for the reflexive builtins, and two
// exact `str` compare equal exactly when their texts do. Undecided: `check_literal` decides.
inline Shortcut literal_shortcut(const ir::SchemaNode& node, PyObject* value,
                                 const ConstantPool& pool) {
    if (node.word >= pool.size()) return Shortcut::Undecided;
    PyObject* constant = pool[node.word];
    PyTypeObject* type = Py_TYPE(constant);
    if (Py_TYPE(value) != type) return Shortcut::Refused;
    if (type == &PyUnicode_Type)
        return exact_str_equal(value, constant) ? Shortcut::Admitted : Shortcut::Refused;
    if (value == constant && reflexive_type(type)) return Shortcut::Admitted;
    return Shortcut::Undecided;
}

// A literal node against a JSON value, read on the tree: the value would become None, a bool, an
// int, a float, a str, a list or a dict, and a literal admits only its constant's exact type.
// Undecided (a big integer, or a list or dict constant): `check_literal` decides.
inline Shortcut json_literal_shortcut(const ir::SchemaNode& node, const JsonValue& value,
                                      const ConstantPool& pool) {
    if (node.word >= pool.size()) return Shortcut::Undecided;
    PyObject* constant = pool[node.word];
    PyTypeObject* type = Py_TYPE(constant);
    auto answer = [](bool admitted) { return admitted ? Shortcut::Admitted : Shortcut::Refused; };
    switch (value.kind()) {
        case json::Kind::null:
            return answer(constant == Py_None);
        case json::Kind::boolean:
            return answer(type == &PyBool_Type && (constant == Py_True) == value.boolean());
        case json::Kind::int64: {
            if (type != &PyLong_Type) return Shortcut::Refused;
            int overflow = 0;
            const long long c = PyLong_AsLongLongAndOverflow(constant, &overflow);
            return answer(!overflow && c == value.int64());
        }
        case json::Kind::big_int:
            return type == &PyLong_Type ? Shortcut::Undecided : Shortcut::Refused;
        case json::Kind::float64:
            return answer(type == &PyFloat_Type && PyFloat_AS_DOUBLE(constant) == value.float64());
        case json::Kind::string: {
            if (type != &PyUnicode_Type) return Shortcut::Refused;
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(constant, &size);
            if (!utf8) {
                PyErr_Clear();  // a lone surrogate: no JSON string has one
                return Shortcut::Refused;
            }
            return answer(std::string_view(utf8, static_cast<size_t>(size)) == value.text());
        }
        case json::Kind::array:
            return type == &PyList_Type ? Shortcut::Undecided : Shortcut::Refused;
        case json::Kind::object:
            return type == &PyDict_Type ? Shortcut::Undecided : Shortcut::Refused;
    }
    return Shortcut::Undecided;
}

// `check_node(node, value, ctx)`, with scalar nodes and literals that need no Python code
// answered in place when the walk is in its fast lane. A refusal in a collecting mode still goes
// through `check_node` (scalars excepted), which builds the violation.
template <class V>
[[gnu::always_inline]] inline bool check_node_inline(const ir::SchemaNode& node, V value,
                                                     WalkContext& ctx) {
    if (scalar_inline(node, ctx.shared)) {
        if (scalar_ok(node.kind, value)) return true;
        push_kind_mismatch(ctx, node, value);
        return false;
    }
    if (node.kind == ir::NodeKind::Literal && in_fast_lane(ctx.shared)) {
        Shortcut answer;
        if constexpr (V::is_python)
            answer = literal_shortcut(node, value.object(), ctx.shared.pool);
        else
            answer = json_literal_shortcut(node, value, ctx.shared.pool);
        if (answer == Shortcut::Admitted) return true;
        if (answer == Shortcut::Refused && ctx.boolean()) return false;
    }
    return check_node(node, value, ctx);
}

// `check_node_inline` of a child that its holder hands the walk (a list's or tuple's item, a
// dict's value, a set's element, an attribute), read from it with `holds` references the walk
// knows of. A Python child that something else holds too is checked with the walk marked below
// it (`WalkShared::below_shared`), out of line: the frames between two levels of a plain walk
// stay as they are.
template <class V>
[[gnu::noinline]] bool check_shared_child(const ir::SchemaNode& node, V child, WalkContext& ctx) {
    ctx.shared.below_shared = true;
    const bool ok = check_node(node, child, ctx);
    ctx.shared.below_shared = false;
    return ok;
}

template <class V>
[[gnu::always_inline]] inline bool check_child(const ir::SchemaNode& node, V child,
                                               [[maybe_unused]] Py_ssize_t holds,
                                               WalkContext& ctx) {
    if constexpr (V::is_python) {
        WalkShared& shared = ctx.shared;
        PyObject* o = child.object();
        // Ints, strings and `None` hold nothing below them (and are often held everywhere).
        if (shared.judges_sharing && !shared.below_shared && Py_REFCNT(o) > holds &&
            !Py_IS_TYPE(o, &PyLong_Type) && !Py_IS_TYPE(o, &PyUnicode_Type) && o != Py_None)
            [[unlikely]]
            if (held_elsewhere(shared, o, holds)) return check_shared_child(node, child, ctx);
    }
    return check_node_inline(node, child, ctx);
}

}  // namespace kestrune

#define KESTRUNE_INSTANTIATE_CHECK_FOR(FN, V) \
    template bool FN<V>(const ::kestrune::ir::SchemaNode&, V, ::kestrune::WalkContext&);

#define KESTRUNE_INSTANTIATE_CHECK(FN)                      \
    KESTRUNE_INSTANTIATE_CHECK_FOR(FN, ::kestrune::PyValue) \
    KESTRUNE_INSTANTIATE_CHECK_FOR(FN, ::kestrune::JsonValue)
