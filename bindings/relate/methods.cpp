// Relation methods: is_empty, is_subtype_of, relation_to and is_equivalent.
//
// Each call builds everything it needs on its own frame: the other operand is compiled into a
// copy of this validator's pool and definitions, one `PoolOracle` over them and one
// `WorkBudget`. The operand meets the compiler's node bound, as a validator's schema does, so
// an operand written with shared subtrees is refused before it costs exponential time; the
// finish step does not run (no pruning, no depth or definition bound, no placeholder test),
// so back edges of both sides index one definitions vector and deep operands still compare.
// The structural procedure answers first; what it leaves undecided goes to the descriptor
// stage, unless it met the thread's stack floor, which ends the query with "undecided"
// (core/relate/context.h). Python exceptions raised by the calls a decision makes never leave
// the method, apart from a request to stop (an exception that is not an `Exception`), which is
// raised once the decision is over.
#include <utility>

#include "bindings/compile/compile.h"
#include "bindings/py/args.h"
#include "bindings/relate/pool_oracle.h"
#include "bindings/validator.h"
#include "core/relate/fallback.h"

namespace kestrune::methods {

using ir::SchemaNode;
using relate::Decision;

namespace {

// This validator's root and the compiled other operand over one shared pool and definitions.
struct Operands {
    BuildState state;
    SchemaNode rhs;
};

void compile_operand(ValidatorObject* self, PyObject* other, Operands& out) {
    out.state.context = index_constant_pool(self->payload.pool);
    out.state.definitions = self->payload.definitions;
    out.rhs = compile_spec(out.state, other);
}

bool any_placeholder(const SchemaNode& a, const SchemaNode* b, const ir::Definitions& defs) {
    if (holds_placeholder(a) || (b && holds_placeholder(*b))) return true;
    for (const auto& d : defs)
        if (holds_placeholder(d)) return true;
    return false;
}

// Decides `self` within `other` (and the reverse for an equivalence).
Decision decide_operands(ValidatorObject* self, PyObject* other, bool both_ways) {
    Operands ops;
    compile_operand(self, other, ops);
    const SchemaNode& lhs = self->payload.root;
    PoolOracle oracle(ops.state.context.pool, ops.state.definitions);
    oracle.set_unresolved(any_placeholder(lhs, &ops.rhs, ops.state.definitions));
    relate::WorkBudget budget;
    relate::RelationContext ctx{oracle, ops.state.definitions, budget};
    Decision d = relate::decide_inclusion(lhs, ops.rhs, ctx);
    if (both_ways && d == Decision::proved) d = relate::decide_inclusion(ops.rhs, lhs, ctx);
    oracle.raise_kept();
    return d;
}

PyObject* boolean(bool b) { return py::Ref::borrow(b ? Py_True : Py_False).release(); }

}  // namespace

PyObject* is_empty(ValidatorObject* self) {
    const ValidatorPayload& p = self->payload;
    PoolOracle oracle(p.pool, p.definitions);
    oracle.set_unresolved(any_placeholder(p.root, nullptr, p.definitions));
    bool empty = relate::decide_is_empty(p.root, oracle, p.definitions);
    oracle.raise_kept();
    return boolean(empty);
}

PyObject* is_subtype_of(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    py::expect_positional("is_subtype_of", args, nargsf, kwnames, 1);
    return boolean(decide_operands(self, args[0], false) == Decision::proved);
}

PyObject* relation_to(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) {
    py::expect_positional("relation_to", args, nargsf, kwnames, 1);
    const char* answer;
    switch (decide_operands(self, args[0], false)) {
        case Decision::proved:
            answer = "subset";
            break;
        case Decision::refuted:
            answer = "not_subset";
            break;
        default:
            answer = "undecided";
            break;
    }
    return py::Ref::check(PyUnicode_FromString(answer)).release();
}

PyObject* is_equivalent(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    py::expect_positional("is_equivalent", args, nargsf, kwnames, 1);
    return boolean(decide_operands(self, args[0], true) == Decision::proved);
}

}  // namespace kestrune::methods
