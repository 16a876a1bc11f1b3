// Type aliases (`type X = ...`): compiled through placeholders tied into new definitions.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "core/ir/node.h"

namespace kestrune {
struct BuildState;
}

namespace kestrune::compile {

// The node of a `typing.TypeAliasType` value. An alias met again while its own value compiles
// becomes a placeholder; an alias that named itself is tied into one new definition (or an
// equal one already in the build) after the contractiveness check. Throws py::ErrorAlreadySet
// with the exception of `__value__`, of the value's compile, or the non-contractive ValueError.
ir::SchemaNode compile_type_alias(BuildState& state, PyObject* alias);

// The per-thread stack of aliases whose values are being compiled (exposed for tests of the
// stack discipline): the placeholder id of `alias` when it is on the stack, marking it used.
std::optional<uint64_t> find_open_alias(PyObject* alias);
// The placeholder id of the innermost open alias whose `__name__` is `name` (a `str`), marking
// it used; none when no open alias has that name. Throws py::ErrorAlreadySet when reading a
// name raises.
std::optional<uint64_t> find_open_alias_named(PyObject* name);
// The number of aliases open on this thread.
size_t open_alias_count();

}  // namespace kestrune::compile
