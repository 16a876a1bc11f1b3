// What a validator's tables know of each schema node before any value is checked: whether its
// check can run user code, and which shapes of value it might admit.
//
// Quiet. A node is quiet when checking it runs no code of the user's, whatever the value:
// no predicate, no instance test or attribute read, no `==` of a class that defines its own,
// no comparison with a bound or `len()` that could reach a user's method. For a quiet node the
// walk may answer membership first and build violations afterwards, or answer a repeated
// question from memory, and nobody can tell: the only Python code such a check runs is the
// interpreter's own (type tests, string and number comparisons, dict lookups). Two calls are
// not counted, on purpose: the `repr` of values (and `str` of exceptions) written into the texts
// of violations, and the hash and `==` of a dict's keys during lookups; both belong to the
// value, not the schema, and answering first without building texts is the point.
//
// Bounds, divisors and lengths are quiet only where the base admits nothing but builtin
// numbers, texts or containers, with a bound of a builtin number type or of the standard
// library's `decimal.Decimal` or `fractions.Fraction`, whose comparisons are pure; a subclass
// value whose own comparison operators run user code is taken as one of its base's values.
//
// Shapes. See value_shape.h: a value whose shape lies outside a node's set is refused by the
// node's first type test, with nothing run. Complements, instances and objects may admit any
// shape; an intersection admits only the shapes every member admits, as far as its members are
// quiet (a refusal after user code ran is not free to skip).
//
// Outright refusals. A smaller set: the shapes a node refuses at the value itself and nowhere
// deeper, running nothing, so that a collecting union may hold such a member back until it knows
// whether any other member got deeper. A value outside an intersection's shapes may still be
// refused deep inside by a member before the one whose type test refuses it, so an intersection
// refuses outright only what its first member does.
//
// Every JSON. A node whose check admits every value a JSON document can parse to (a recursive
// "any JSON" type, `dict[str, Any]`) needs no walk of a document's objects, as long as the
// document is shallow enough that no limit can refuse it: at most `value_levels` walk levels
// per value, one recursion level per value.
//
// Monotone. A node with no complement below it answers "no" wherever a deeper or more
// recursive position would make a limit refuse more: limits only add refusals.
//
// Recursive. Whether a back edge lies below the node, where the walk remembers answers; and
// whether one lies among the checks at the value itself (`enters_at_value`), which with
// `value_levels` tells whether a check refused by its shape could meet a limit on the way to
// its type test (unions.cpp).
//
// Converts. Whether checking a JSON document's tree against the node may need Python objects of
// its arrays and objects.
//
// Classes. Three facts read a type of the user's: an instance node is quiet while its class's
// metaclass has no `__instancecheck__`, a literal while its constant's class has no comparison
// of its own, a bound while it is of a library number type. User code may change the first two
// later, and set the `__class__` of a class or constant; so each answer about a type that can
// change, yes or no, is recorded with what it read (`ClassFact`), which each call looks at first
// (precompute.h). A fact that needs the type's state and finds no version tag is taken as not
// holding: the node is not quiet, which is never wrong, only slower.
//
// Back edges take the facts of their definition; the definitions are solved together, from
// "quiet, admits nothing" downwards, until nothing changes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bindings/check/precompute.h"
#include "bindings/check/value_shape.h"
#include "bindings/ir/pool.h"
#include "core/ir/node.h"
#include "core/util/pointer_map.h"
#include "core/util/stack.h"

namespace kestrune {

struct NodeFacts {
    bool quiet = true;
    ShapeSet shapes = 0;
    // No complement below: a refusal forced by a limit can only turn "member" answers into
    // refusals, never the other way, so a refusal decided higher up holds further down.
    bool monotone = true;
    // The shapes of JSON value of which it admits every one, as deep as the limits allow.
    ShapeSet every_json = 0;
    // Walk levels spent at one value: the longest chain of checks that stay at the value
    // (unions, refinements, back edges ...) before one descends into its items (saturates).
    uint16_t value_levels = 1;
    // The shapes it refuses at the value itself, with a violation there and nothing run.
    ShapeSet outright = 0;
    // A back edge lies below: its check may enter recursion, where the walk remembers answers.
    bool recursive = false;
    // Its check may turn a JSON array or object into a Python object (an instance test, an
    // attribute read, a predicate or bound on a container): walking such a document's tree would
    // convert its containers one by one.
    bool converts = false;
    // A back edge lies among the checks it makes at the value itself, before any step into an
    // item: there the recursion limit may refuse it, whatever the value's shape.
    bool enters_at_value = false;

    // Whether checking it again may cost what a memory saves: it calls user code, which a retry
    // must not call again, or it enters recursion, whose answers a retry replays. A node that does
    // neither costs a retry only its own plain checks.
    bool retry_sensitive() const { return !quiet || recursive; }

    bool operator==(const NodeFacts&) const = default;
};

// The shapes a parsed JSON document can have.
inline constexpr ShapeSet JSON_SHAPES =
    shape::NONE | shape::BOOL | shape::INT | shape::FLOAT | shape::STR | shape::LIST | shape::DICT;

// Whether `==` between two objects of this exact type runs only the interpreter's own code.
bool builtin_equality(PyTypeObject* type);
// Whether the classes of `metaclass` test instances with `type`'s own `__instancecheck__`
// (`type` itself, or a metaclass that does not define one, as every Enum class's): their
// instance test runs no code of the user's.
bool plain_instance_metaclass(PyTypeObject* metaclass);
// The shape of a Python object (its builtin base).
ShapeSet python_shape(PyObject* o);

class SchemaFacts {
public:
    SchemaFacts(const ConstantPool& pool, std::span<const ir::SchemaNode> definitions);

    NodeFacts of(const ir::SchemaNode& node) { return compute(node); }
    // The answers about classes that the facts found so far rest on.
    std::vector<ClassFact> take_reliances() { return std::move(relied_); }
    const NodeFacts& of_definition(uint64_t index) const { return definitions_[index]; }
    // The most walk levels any node of the schema spends at one value (see NodeFacts).
    uint32_t max_value_levels() const { return max_value_levels_; }
    // A field whose check reads the value's type and compares at most a constant: a scalar, a
    // quiet literal, or a union of those.
    bool cheap(const ir::SchemaNode& node) const;

private:
    // Whether `fact` holds of the type of the schema's `object`, recorded where that type can
    // change; no where it needs a version tag the type lacks (see "Classes" above).
    bool type_fact(PyObject* object, ClassFact::Reads reads, bool (*fact)(PyTypeObject*));
    NodeFacts compute(const ir::SchemaNode& node);
    NodeFacts compute_kind(const ir::SchemaNode& node);
    bool every_json_object(const ir::SchemaNode& node);
    NodeFacts child(const ir::SharedHeader* h);
    NodeFacts members(const ir::SchemaNode& node);
    template <class T, class F>
    NodeFacts all_of(const ir::SharedHeader* h, ir::NodeKind role, std::span<const T> items,
                     F&& each);
    bool constraints_quiet(const ir::SchemaNode& node, ShapeSet base_shapes);
    bool constraints_convert(const ir::SchemaNode& node, ShapeSet base_shapes);
    const NodeFacts* remembered(const ir::SharedHeader* h, ir::NodeKind kind) const;
    void remember(const ir::SharedHeader* h, ir::NodeKind kind, NodeFacts facts);

    const ConstantPool& pool_;
    std::span<const ir::SchemaNode> nodes_;
    std::vector<NodeFacts> definitions_;
    // By shared allocation and the role it plays (a node kind); cleared per round, since a
    // back edge's facts may still change between rounds.
    PointerMap<NodeFacts> memo_;
    std::vector<ClassFact> relied_;
    PointerMap<bool> noted_;  // by object and what is read of its type, those in `relied_`
    uint32_t max_value_levels_ = 1;
    // The facts of a node are computed from its children's, as deep as the schema nests.
    StackFloor floor_;
};

}  // namespace kestrune
