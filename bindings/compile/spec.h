// Internal interfaces shared by the compiler's files: class specs, generic forms, literals,
// embedded validators, and the small helpers their messages and keys need.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "bindings/compile/compile.h"
#include "bindings/compile/typing_names.h"
#include "core/util/interrupt.h"

namespace kestrune::compile {

// Classes (builtins, object, TypedDict, enums, dataclasses, named tuples, protocols).
ir::SchemaNode compile_class(BuildState& state, PyObject* cls);
// A typing form with an origin: containers, tuples, qualifiers, unions, Literal, Callable.
ir::SchemaNode compile_generic(BuildState& state, PyObject* spec, PyObject* origin, PyObject* args);
ir::SchemaNode compile_list_literal(BuildState& state, PyObject* list);
ir::SchemaNode compile_dict_literal(BuildState& state, PyObject* dict);
ir::SchemaNode embed_validator(BuildState& state, const ValidatorObject* v);

// Raises `exc` with `message`; never returns.
[[noreturn]] void raise(PyObject* exc, const std::string& message);
[[noreturn]] inline void not_implemented(const std::string& message) {
    raise(PyExc_NotImplementedError, message);
}

// The UTF-8 text of a record key or field name; ValueError (lone surrogate) otherwise.
std::string_view record_key_text(PyObject* str);
// A shared key text, reusing the allocation of a recent equal key on this thread.
ir::KeyText key_text_of(std::string_view text);

// `isinstance(obj, typing.ForwardRef)`; false where typing has none.
bool is_forward_ref(PyObject* obj);
// `obj is ...`.
bool is_ellipsis(PyObject* obj);
// The interrupt poll of the build whose `compile_spec` call is innermost on this thread: work
// inside one spec that can be long (a pattern's automaton) counts its steps on it. Once it has
// said stop, the handler's exception is set and must leave the compile.
InterruptPoll& compile_interrupt_poll();
// Refuses a map-key schema that narrows the keys it governs.
void check_map_key_schema(const ir::SchemaNode& key, PyObject* key_spec);
bool has_narrowing(const ir::SchemaNode& node);

// The forward-reference refusal, naming `obj`.
[[noreturn]] void raise_forward_reference(PyObject* obj);

// `typing.get_origin(spec)` and `typing.get_args(spec)` (the latter checked to be a tuple).
py::Ref get_origin(PyObject* spec);
py::Ref get_args(PyObject* spec);

// Whether `cls` is `issubclass`-related, with errors thrown.
bool is_subclass(PyObject* cls, PyObject* base);

}  // namespace kestrune::compile
