// The Validator object: one compiled schema (pool, definitions, root) and its lazily built tables.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>

#include "bindings/ir/pool.h"
#include "bindings/py/once.h"
#include "bindings/py/ref.h"
#include "core/ir/finish.h"
#include "core/ir/node.h"

namespace kestrune {

struct Precompute;  // the lookup tables of a validator (check/precompute.h)
struct ValidatorObject;
// Frees the validator's tables.
void destroy_tables(ValidatorObject* v) noexcept;
int traverse_precompute(const Precompute* tables, visitproc visit, void* arg);

// What a validator is made of; the finish step hands one over.
struct ValidatorPayload {
    ConstantPool pool;
    ir::Definitions definitions;
    ir::SchemaNode root;
};

struct ValidatorObject {
    PyObject_HEAD ValidatorPayload payload;
    // The first tables, valid once `cell` is built and kept until the validator goes.
    std::atomic<Precompute*> tables;
    py::OnceFlag cell;
    PyObject* weakreflist;
    // The latest tables made because facts about classes that the first rest on no longer held
    // (precompute.h), or null; read and replaced under a lock that no Python code runs under.
    std::shared_ptr<const Precompute> latest;
};

// The first tables once built (their facts about classes may no longer hold: see `call_tables`),
// or null. What rests on no class (`Lookups`) holds whatever they say.
inline const Precompute* built_tables(const ValidatorObject* v) {
    return v->cell.is_ready() ? v->tables.load(std::memory_order_acquire) : nullptr;
}

// The process-wide Validator class (created on first use).
PyTypeObject* validator_type();
inline bool is_validator(PyObject* o) { return Py_IS_TYPE(o, validator_type()); }
inline ValidatorObject* as_validator(PyObject* o) { return reinterpret_cast<ValidatorObject*>(o); }

// Wraps a finished payload in a new Validator object.
py::Ref make_validator(ValidatorPayload&& payload);
// A validator with an empty pool, no definitions and `node` as root; skips the finish step.
py::Ref validator_of_node(ir::SchemaNode node);
// A new payload sharing the pooled objects (new references) and the nodes' children.
ValidatorPayload clone_validator_payload(const ValidatorObject* v);

// Runs the finish step over a built schema and wraps it; raises ValueError for a crossed bound.
py::Ref finish_and_wrap(ir::SchemaNode root, ConstantPool&& pool, ir::Definitions&& definitions);

// Method bodies defined beside the subsystems that own them. Each runs inside the entry
// frame set up by the method table and may throw py::ErrorAlreadySet.
namespace methods {
PyObject* validate(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames);
PyObject* is_valid(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames);
PyObject* ensure(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                 PyObject* kwnames);
int contains(ValidatorObject* self, PyObject* value);
PyObject* validate_json(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames);
PyObject* load(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* is_valid_json(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames);
PyObject* is_empty(ValidatorObject* self);
PyObject* is_subtype_of(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames);
PyObject* relation_to(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames);
PyObject* is_equivalent(ValidatorObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames);
PyObject* open(ValidatorObject* self);
PyObject* close(ValidatorObject* self);
PyObject* simplify(ValidatorObject* self);
// Module functions.
PyObject* union_(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* intersection(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames);
PyObject* complement(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* recursive(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
}  // namespace methods

}  // namespace kestrune
