// The open and close rewrites: every record of a tree made to admit, or to refuse, undeclared keys.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/ir/node.h"

namespace kestrune::ir {

// Mode of the rewrite, passed down unchanged through the whole tree.
inline constexpr bool MODE_OPEN = true;
inline constexpr bool MODE_CLOSE = false;

// The rewritten tree; a copy of `node` (children shared) when nothing changed. Back edges are
// not followed: the caller rewrites each definition itself. The rewrites throw `StackExhausted`
// (core/util/stack.h) on a tree too deep for the thread's stack.
SchemaNode open_close(const SchemaNode& node, bool open);

// The rewritten node, or a node of kind `Unchanged` when nothing below it changed.
SchemaNode open_close_node(const SchemaNode& node, bool open);

// Rewrites each node of `nodes`; answers whether any changed. When one did, `out` holds the
// whole new list (unchanged nodes copied); otherwise `out` is left as it was given (empty).
bool open_close_node_slice(std::vector<SchemaNode>& out, std::span<const SchemaNode> nodes,
                           bool open);

// Whether a rest clause exists: a clause admitting every key no other clause names, with any value.
// `index` selects the clause tested against all the others.
bool is_rest_clause(std::span<const RecordClause> clauses, size_t index);

// Whether dropping an optional field leaves the record admitting the same dicts, judged against
// `clauses`, the clause list of the record the field ends up in: with no clause an optional field
// that admits nothing says nothing; under the single catch-all clause an optional field that
// admits anything says nothing. A required field is never redundant.
bool field_is_redundant(const RecordField& field, std::span<const RecordClause> clauses);

// Merges, in place, clauses whose values are equal: the first one's key becomes the union of
// both keys and stays at its position.
void merge_clauses_by_value(std::vector<RecordClause>& clauses);

// Stable sort of record fields by key text (byte-wise, the shorter key first on a tie).
void sort_fields_by_key(std::vector<RecordField>& fields);

}  // namespace kestrune::ir
