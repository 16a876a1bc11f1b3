// Translation of schema nodes into descriptor tables, for the descriptor stage of a relation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/descr/record.h"
#include "core/descr/table.h"
#include "core/ir/node.h"
#include "core/relate/context.h"
#include "core/relate/oracle.h"
#include "core/relate/unroll.h"

namespace kestrune::relate {

// Every function here answers `std::nullopt` when it gives up: fuel, depth or the thread's
// stack ran out (a pattern parsed on the way may still throw `StackExhausted`, which
// `table_for_query` turns into a give-up too), a back
// edge or placeholder was met, the oracle could not describe a constant or class, a part of the
// schema has no exact table (a predicate, a bound on values of several kinds, a pattern on
// values that are not text, ...), or the descriptor algebra gave up. The caller answers
// "undecided" then.
using OptionalTable = std::optional<descr::DescrTable>;

// One side of a relation query: unrolled once when `definitions` is not empty and the node holds
// a back edge or placeholder (with cut branches widened or narrowed by `polarity`), then
// translated with `TRANSLATE_FUEL` and `TRANSLATE_DEPTH` inside a descriptor window of its own.
// The thread's descriptor budget is as it was afterwards.
OptionalTable table_for_query(const ir::SchemaNode& node, DefinitionsView definitions,
                              Polarity polarity, Oracle& oracle);

// The table of `node`. Spends one unit of `fuel` before looking at the node, then gives up at
// depth 0; children are translated with one level less and the same fuel. Spends the thread's
// descriptor budget through the algebra; opens no window.
OptionalTable translate_node(const ir::SchemaNode& node, Oracle& oracle, uint32_t& fuel,
                             uint32_t depth);

// The table of a literal constant: exactly the constant's value, of exactly its type.
OptionalTable literal_table(const ConstantInfo& info);

// What a record clause's key schema admits: literal keys, and key kind codes (0 None, 1 bool,
// 2 int, 3 float, 4 str, 5 bytes, 7 tuple, 9 frozenset, 255 other objects), both in member
// order with duplicates kept.
struct KeyKinds {
    std::vector<descr::RecordKey> literals;
    std::vector<uint8_t> kinds;
};

// Absent for a key schema that is not anything, nothing, None, bool, int, float, str, bytes, a
// None or bool literal, or a union of those. An int, str or bytes literal key is refused too: a
// dict cannot tell an instance of a subclass from the literal it equals, while the literal
// admits only its exact type.
std::optional<KeyKinds> record_key_kinds(const ir::SchemaNode& key, Oracle& oracle);

}  // namespace kestrune::relate
