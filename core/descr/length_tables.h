// The small tables the translation builds for length bounds and attribute fields.
//
// A length bound narrows one slot: texts by their code points (str) or bytes (bytes), lists and
// tuples by their item count; every other slot of the table is empty, since the bound is met with
// the base's own table by the caller. An attribute field narrows every kind at once, so its table
// holds each kind's full atom under one refinement that names the attribute.
//
// Absent results are the algebra's give-up: an unsupported kind, a count past 4096 items, an
// automaton past its cap, or a table operation that gave up.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/descr/dfa.h"
#include "core/descr/table.h"

namespace kestrune::descr {

// The str (kind 4) or bytes (kind 5) values of at most / at least `n` units.
std::optional<DescrTable> text_length_table(uint64_t n, uint8_t kind, LengthBound direction);

// The list (kind 6) or tuple (kind 7) values of at most / at least `n` items.
std::optional<DescrTable> sequence_length_table(uint64_t n, uint8_t kind, LengthBound direction);

// Every value whose attribute `name` lies in `value` (or, when `optional`, that lacks it).
DescrTable attribute_table(std::string_view name, const DescrTable& value, bool optional);

}  // namespace kestrune::descr
