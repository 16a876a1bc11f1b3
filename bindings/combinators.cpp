// Schema combinators and rewrite methods: union, intersection, complement, recursive, open, close, simplify.
//
// Every entry ends like `Validator(schema)`: the parts are compiled into one build state (one
// pool, one definitions vector, so equal constants share an index and an embedded validator's
// definitions are gathered once), combined with the normal-form constructors, and handed to
// the finish step, which prunes, bounds and wraps.
//
// `recursive` ties a fixpoint. The builder receives a one-node validator holding a fresh
// placeholder id, which is open on this thread while the builder runs, so schemas the builder
// finishes around the placeholder pass the finish step. The body it returns is compiled, every
// placeholder of the id becomes a back edge to a new definition, and the body must be
// contractive. The id is popped before the body is compiled, so this call's own placeholder is
// no longer open when its result is finished: a placeholder that survives substitution (kept
// by the builder and smuggled out) is refused as unresolved.
#include <vector>

#include "bindings/compile/compile.h"
#include "bindings/compile/contractive.h"
#include "bindings/py/args.h"
#include "bindings/validator.h"
#include "core/ir/finish.h"
#include "core/ir/normal_form.h"
#include "core/ir/open_close.h"
#include "core/relate/simplify.h"
#include "core/util/fault.h"

namespace kestrune::methods {

using ir::SchemaNode;

namespace {

const char NOT_CONTRACTIVE[] =
    "recursive schema is not contractive: the recursive reference must occur under a structural "
    "constructor (a "
    "list, tuple, set, dict, record, or object)";

const char SIMPLIFY_DEPRECATED[] =
    "Validator.simplify is deprecated and is removed in the next minor version: a schema is built "
    "in the lattice "
    "normal form, so `repr` already shows it, and `is_empty`/`is_subtype_of`/`is_equivalent` "
    "decide what this folds "
    "and more.";

enum class Combine { Union, Intersection };

py::Ref combine(Combine how, PyObject* const* args, Py_ssize_t nargsf) {
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    BuildState state;
    std::vector<SchemaNode> nodes;
    nodes.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) nodes.push_back(compile_spec(state, args[i]));
    SchemaNode root = how == Combine::Union ? ir::join_nodes(std::move(nodes), state.definitions)
                                            : ir::meet_nodes(std::move(nodes), state.definitions);
    return finish_and_wrap(std::move(root), std::move(state.context.pool),
                           std::move(state.definitions));
}

py::Ref rewrite_records(const ValidatorObject* self, bool open) {
    const ValidatorPayload& p = self->payload;
    SchemaNode root = ir::open_close(p.root, open);
    ConstantPool pool = p.pool;  // a new reference to each pooled object, same order
    ir::Definitions definitions;
    definitions.reserve(p.definitions.size());
    for (const auto& d : p.definitions) definitions.push_back(ir::open_close(d, open));
    return finish_and_wrap(std::move(root), std::move(pool), std::move(definitions));
}

}  // namespace

PyObject* union_(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    py::expect_no_keywords("union", kwnames);
    return combine(Combine::Union, args, nargsf).release();
}

PyObject* intersection(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    py::expect_no_keywords("intersection", kwnames);
    return combine(Combine::Intersection, args, nargsf).release();
}

PyObject* complement(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    py::expect_positional("complement", args, nargsf, kwnames, 1);
    BuildState state;
    SchemaNode root = ir::complement_of(compile_spec(state, args[0]));
    return finish_and_wrap(std::move(root), std::move(state.context.pool),
                           std::move(state.definitions))
        .release();
}

PyObject* recursive(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    py::expect_positional("recursive", args, nargsf, kwnames, 1);
    PyObject* builder = args[0];
    uint64_t id = ir::next_placeholder_id();
    py::Ref placeholder = validator_of_node(SchemaNode::placeholder(id));

    py::Ref body;
    {
        ir::PlaceholderScope open(id);
        // A builder that is not callable fails here with the interpreter's own TypeError.
        body = py::Ref::steal(PyObject_CallOneArg(builder, placeholder.get()));
        placeholder.reset();
    }
    if (!body) throw py::ErrorAlreadySet{};

    BuildState state;
    SchemaNode compiled = compile_spec(state, body.get());
    body.reset();

    ir::Definitions& defs = state.definitions;
    uint64_t n = defs.size();
    for (auto& d : defs) d = ir::substitute_placeholder(d, id, n);
    SchemaNode tied = ir::substitute_placeholder(compiled, id, n);
    if (compile::has_unguarded_reference(tied, n, defs, n)) {
        PyErr_SetString(PyExc_ValueError, NOT_CONTRACTIVE);
        throw py::ErrorAlreadySet{};
    }
    defs.push_back(std::move(tied));
    return finish_and_wrap(SchemaNode::back_edge(n), std::move(state.context.pool), std::move(defs))
        .release();
}

PyObject* open(ValidatorObject* self) { return rewrite_records(self, ir::MODE_OPEN).release(); }

PyObject* close(ValidatorObject* self) { return rewrite_records(self, ir::MODE_CLOSE).release(); }

PyObject* simplify(ValidatorObject* self) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, SIMPLIFY_DEPRECATED, 1) < 0)
        throw py::ErrorAlreadySet{};
    const ValidatorPayload& p = self->payload;
    SchemaNode root = relate::simplify_node(p.root);
    ir::Definitions definitions;
    definitions.reserve(p.definitions.size());
    for (const auto& d : p.definitions) definitions.push_back(relate::simplify_node(d));
    ConstantPool pool = p.pool;  // a new reference to each pooled object, same order
    return finish_and_wrap(std::move(root), std::move(pool), std::move(definitions)).release();
}

}  // namespace kestrune::methods
