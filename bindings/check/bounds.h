// How deep below its value a check can report a violation: bounds a union uses to skip members
// that cannot be the one it reports.
//
// A union that no member admits reports the member that got deepest into the value. Near the
// nesting limit how deep a member gets depends on the exact room left, so a value reached along
// paths of different lengths has a report of its own at each walk level, and the members of a
// union there would each be collected down to where the limit cuts them: for a union whose
// members wrap the recursion in one node more or less, over a list nested some hundred levels,
// that is thousands of computations per value where `is_valid` needs a few. Most of them cannot
// change the report: a member that cannot reach the depth the best member so far reached loses,
// whatever it finds. So the union asks each member for an upper bound first, and skips, among
// the members after the first, those whose bound cannot beat the best found so far (unions.cpp).
//
// Two bounds, each an upper bound of the path segments between the value and any violation the
// member's check can report:
//
// By the value (`SchemaHeights`). The check of a node reads the value along the node: a list's
// items against the item nodes, a dict's declared entries against their fields and the others
// against the clauses, a set's elements, a union's members at the same value. The report finds
// a field by looking its name up in the dict, which compares by the keys' own hash and `==`, so
// an entry whose key is of a class of the user's (a str subclass too) may stand for any field:
// it is read against every field as well as the clauses. Following exactly
// that, as deep as it goes and whatever the room, gives how deep a violation can lie: one more
// segment per item, entry (or missing or unexpected key) stepped into, none for a set's elements
// or a check at the same value, and none below a node that reports only at its value. Limits
// and loops only cut the walk's paths short, so the bound holds wherever the walk stands. It reads
// nothing the member's own check would not read, runs no Python code (an object node, whose
// attributes only the user's code can give, is unbounded), and is measured at most once per
// (node, value) while no code of the user's runs; a value that holds itself along the way is
// unbounded. A height is a fact about the value as it stands: a predicate (or any call into the
// user's code) may change a list, dict or set anywhere below in place, keeping every length, and
// a union that skipped a member on a height measured before would then report one member read
// before the change beside another read after it. So what is measured is forgotten whenever
// the walk has called into the user's code since (a JSON tree never changes).
//
// By the walk levels left (`DepthBounds`). The bound depends on the schema only. A violation `d`
// segments below the value needs `d` nested checks that each step into a child (a list item, a
// record field, a clause's key or value, an attribute) and every check in between (unions, back
// edges, refinements ...) costs a level too; so the bound of a node with `levels` levels left is
// the most segments any path through the schema can step within them: 0 for a node that reports
// only at its value, one more than its children's bound (with one level fewer) for a node that
// steps into them, the largest of its children's for one that checks them at the same value, and
// 0 with no level left (the nesting limit then reports at the value). It holds at the walk level
// it was asked for only, so a union skips on it only where its best member met the nesting limit,
// where the report is remembered for that walk level alone anyway (memo.h).
//
// Both are computed on demand and kept for the walk. Past a budget, or on a thread whose stack
// runs short, `DepthBounds` answers with the levels alone and `SchemaHeights` with "unbounded",
// which are always true.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "bindings/py/ref.h"
#include "core/ir/node.h"
#include "core/util/pointer_map.h"
#include "core/util/probe_table.h"
#include "core/util/stack.h"

namespace kestrune {

class DepthBounds {
public:
    explicit DepthBounds(std::span<const ir::SchemaNode> definitions) : definitions_(definitions) {}

    // An upper bound of the path segments between the value and any violation that checking
    // `node` there can report when `levels` nested checks are left (the node's own included).
    uint32_t of(const ir::SchemaNode& node, int64_t levels);

private:
    uint32_t compute(const ir::SchemaNode& node, int64_t levels);

    std::span<const ir::SchemaNode> definitions_;
    PointerMap<uint32_t> known_;
    size_t computed_ = 0;
    StackFloor floor_;
};

struct WalkShared;

// The greatest number of path segments below a value at which checking a node there can report a
// violation, whatever the room; kept per (node, value) for the walk.
class SchemaHeights {
public:
    static constexpr uint32_t UNBOUNDED = UINT32_MAX;

    explicit SchemaHeights(std::span<const ir::SchemaNode> definitions)
        : definitions_(definitions) {}

    // UNBOUNDED for a node that reads an object's attributes, for a value that holds itself
    // along the node, for one nested too deep to measure here, and when a pending signal's
    // handler stops the walk (stashed in `shared`) while a large value is measured.
    template <class V>
    uint32_t of(const ir::SchemaNode& node, V value, WalkShared& shared);
    // The references held to `value` (the walk weighs what else holds a value).
    Py_ssize_t references_to(PyObject* value) const {
        return held_.contains(reinterpret_cast<uintptr_t>(value)) ? 1 : 0;
    }

    // Lets the values measured go, each reference through `drop(ref)`, before it is dropped
    // itself.
    template <class Drop>
    void drop_values(Drop&& drop) {
        for (py::Ref& value : values_) drop(value);
        values_.clear();
        held_.clear();
    }

private:
    template <class V>
    uint32_t measure(const ir::SchemaNode& node, V value, uint32_t room, WalkShared& shared);
    template <class V>
    uint32_t kept(const ir::SchemaNode& node, V value, uint32_t room, WalkShared& shared);
    template <class V>
    uint32_t step_in(const ir::SchemaNode& node, V value, uint32_t room, WalkShared& shared);

    struct Slot {
        uintptr_t node = 0;  // 0: free
        uintptr_t value = 0;
        uint32_t height = 0;
        bool used() const { return node != 0; }
        uint64_t hash() const { return hash_of(node, value); }
    };
    static uint64_t hash_of(uintptr_t node, uintptr_t value);

    std::span<const ir::SchemaNode> definitions_;
    ProbeTable<Slot> known_;
    // The walk's count of calls into user code when `known_` was filled (WalkShared::user_calls).
    uint64_t measured_at_ = 0;
    // The values measured, kept alive (each once) so that an address names one value for the
    // whole walk.
    std::vector<py::Ref> values_;
    PointerMap<bool> held_;
};

}  // namespace kestrune
