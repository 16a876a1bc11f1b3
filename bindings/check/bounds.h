// How deep below its value a check can report a violation, given the walk levels left to it.
//
// A union that no member admits reports the member that got deepest into the value. Near the
// nesting limit how deep a member gets depends on the exact room left, so a value reached along
// paths of different lengths has a report of its own at each walk level, and the members of a
// union there would each be collected down to where the limit cuts them: for a union whose
// members wrap the recursion in one node more or less, over a list nested some hundred levels,
// that is thousands of computations per value where `is_valid` needs a few. Most of them cannot
// change the report: a member that cannot reach the depth the best member so far reached loses,
// whatever it finds. So the union asks each member for an upper bound first, and skips, among
// the members after the first, those whose bound cannot beat (or, earlier in the union, tie) the
// best found so far.
//
// The bound depends on the schema only. A violation `d` segments below the value needs `d`
// nested checks that each step into a child (a list item, a record field, a clause's key or
// value, an attribute) and every check in between (unions, back edges, refinements ...) costs a
// level too; so the bound of a node with `levels` levels left is the most segments any path
// through the schema can step within them: 0 for a node that reports only at its value, one
// more than its children's bound (with one level fewer) for a node that steps into them, the
// largest of its children's for one that checks them at the same value, and 0 with no level
// left (the nesting limit then reports at the value). Limits, loops and the value's own shape
// only cut paths short, so the bound holds whatever the value and the recursion guard.
//
// Bounds are computed on demand and kept for the walk, keyed by node and levels; a recursive
// schema asks at most (its nodes) x (the levels left) of them. Past a budget, or on a thread
// whose stack runs short, a node is bounded by its levels alone, which is always true. A walk
// asks for them only once a limit has refused something: before that no union's members are
// cut by the room left. A skip on this bound narrows where the walk may reuse the union's report
// (a place with more room could let the member win), so a union makes one only where its best
// member met the nesting limit, and its report holds at that walk level alone anyway.
//
// The recursion levels left bound the depth in the same way, counting a level at each back edge
// reached a step below the last one: a second bound, for values without cycles (where a step
// always reaches another value), that a union uses where its best member met the recursion limit.
//
// The value bounds the depth too: no violation lies further below a list, tuple, dict or set
// than its deepest item (a dict's missing or unexpected key one segment down), and a str or a
// number reports at itself. A skipped member that the value bounds cannot beat the best at any
// place; one that only the levels bound could, where there is more room, so what the walk
// remembers about the union's value then holds only at places at least as deep (memo.h).
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "core/ir/node.h"
#include "core/util/interrupt.h"
#include "core/util/pointer_map.h"
#include "core/util/stack.h"

namespace kestrune {

class DepthBounds {
public:
    explicit DepthBounds(std::span<const ir::SchemaNode> definitions) : definitions_(definitions) {}

    // An upper bound of the path segments between the value and any violation that checking
    // `node` there can report when `levels` nested checks are left (the node's own included).
    uint32_t of(const ir::SchemaNode& node, int64_t levels);

    // The same bound from the recursion levels left: `recursion` back edges that open a level
    // (at a value other than the one the last open pair stands at; `fresh`: the value under
    // `node` is such a value). A value that holds itself can reach a back edge at the same value
    // after a step, where this bound counts a level: it holds for values without cycles only.
    uint32_t by_recursion(const ir::SchemaNode& node, int64_t recursion, bool fresh);

private:
    uint32_t compute(const ir::SchemaNode& node, int64_t levels);
    uint32_t children(const ir::SchemaNode& node, int64_t levels);
    uint32_t compute_recursion(const ir::SchemaNode& node, int64_t recursion, bool fresh);

    std::span<const ir::SchemaNode> definitions_;
    PointerMap<uint32_t> known_;
    PointerMap<uint32_t> known_recursion_;
    size_t computed_ = 0;
    StackFloor floor_;
};

// The greatest number of path segments below a Python value at which a check can report a
// violation: its items' and entries', plus one; kept per value for the walk.
class ValueHeights {
public:
    static constexpr uint32_t UNBOUNDED = UINT32_MAX;

    // UNBOUNDED for an object whose attributes a check may read, for a value that holds itself
    // and for one nested too deep to measure here; also when `poll` stops the walk (a pending
    // signal's handler raised) while a large value is measured.
    // Heights measured before the walk's latest call into user code (`user_calls` counts
    // them) are measured again: that code may have changed a value.
    uint32_t of(PyObject* value, InterruptPoll& poll, uint64_t user_calls);

private:
    uint32_t measure(PyObject* value, uint32_t room, InterruptPoll& poll);

    PointerMap<uint32_t> known_;
    PointerMap<bool> open_;  // values being measured: met again, they hold themselves
    uint64_t user_calls_ = 0;
    StackFloor floor_;
};

}  // namespace kestrune
