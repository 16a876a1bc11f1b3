// The spec compiler's entry points: the Validator object's construction roads and the one
// dispatcher every builder (combinators, type aliases, Annotated constraints) compiles through.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "bindings/ir/pool.h"
#include "bindings/py/ref.h"
#include "bindings/validator.h"
#include "core/ir/finish.h"
#include "core/ir/node.h"
#include "core/util/interrupt.h"
#include "core/util/stack.h"

namespace kestrune {

// The state of one construction: the constant pool with its literal index (`BuildContext`),
// and the definitions back edges address. All operands of one construction (every argument of
// `union`, both sides of `|`) compile into one state, so equal constants share one pool index
// and an embedded validator's definitions are appended once.
struct BuildState {
    BuildContext context;
    ir::Definitions definitions;
    // The definition each recursive type alias was tied to in this build, so that every later
    // reference to the alias shares it instead of adding a copy.
    std::vector<std::pair<py::Ref, uint64_t>> alias_definitions;
    // Every nested `compile_spec` call keeps this floor, read when the build started: a thread's
    // stack may end long before the nesting limit.
    StackFloor stack_floor{};
    // The pending-signal countdown of this build alone. A build runs Python code (a constraint
    // group's iterator, a signal handler) that may start a build of its own; an interrupt that
    // stops that one and is handled there must not leave this one stopped without an exception.
    InterruptPoll poll;
};

// Compiles any Python object offered as a schema spec into a node over `state`. Throws
// py::ErrorAlreadySet with the Python exception set (the compiler's NotImplementedError,
// ValueError or TypeError, or whatever a spec's own code raised); on error, entries already
// added to the pool stay there and the caller drops the state. Counts towards the thread's
// compile nesting limit (129 active calls). Every build, the relation methods' operand
// included, refuses a compiled spec spanning more than MAX_SCHEMA_NODES nodes written out with
// the finish step's node-bound ValueError as soon as it is built: a spec made of shared
// subtrees (`S = tuple[S, S]` forty times) would otherwise take exponential time and memory.
// A handler's exception for a pending signal stops the compile too (looked for on
// `state.poll`), and `StackExhausted` (which the entry frame raises as `RecursionError`) when the
// thread's stack is nearly used up.
ir::SchemaNode compile_spec(BuildState& state, PyObject* spec);

// A type argument of a generic form or a class annotation: a `str` or `typing.ForwardRef`
// is refused as a forward reference; anything else goes to `compile_spec`.
ir::SchemaNode compile_type_argument(BuildState& state, PyObject* arg);

// `Validator(schema)`: compile, finish, wrap. Throws py::ErrorAlreadySet.
py::Ref build_validator(PyObject* schema);
// `v | other` and `other | v`: compile `other` into a copy of v's pool and definitions and join.
py::Ref join_with_operand(ValidatorObject* v, PyObject* other, bool validator_first);

}  // namespace kestrune
