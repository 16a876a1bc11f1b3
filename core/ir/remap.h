// Copy-on-write renumbering of pool indices and back-edge indices in schema trees.
//
// When a finished schema is brought into another build (an embedded validator), its literal,
// instance and constraint pool indices move to the new pool's numbering and its back edges move
// past the definitions already there. The rewrite copies only the paths that change; an
// unchanged tree answers a node of kind `NodeKind::Unchanged`, so callers can keep sharing it.
// Every function here throws `StackExhausted` (core/util/stack.h) on a tree too deep for what
// is left of the thread's stack.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ir/node.h"

namespace kestrune::ir {

// Where old pool indices go. With a table, index i below its length maps to table[i] and every
// index at or past its end stays; without one, `offset` is added to every pool index. The
// definition offset is added to every back-edge index.
struct PoolRemap {
    std::optional<std::vector<uint64_t>> table;
    uint64_t offset = 0;
    uint64_t definition_offset = 0;

    uint64_t map_pool(uint64_t index) const {
        if (table) return index < table->size() ? (*table)[index] : index;
        return index + offset;
    }

    // Whether every index stays where it is, so that no tree changes.
    bool is_identity() const {
        if (definition_offset != 0) return false;
        if (!table) return offset == 0;
        for (uint64_t i = 0; i < table->size(); ++i)
            if ((*table)[i] != i) return false;
        return true;
    }
};

// The rewritten tree, or a node of kind `NodeKind::Unchanged` when nothing in it changes.
SchemaNode remap_pool_indices(const SchemaNode& node, const PoolRemap& remap);
// Like `remap_pool_indices`, but answers a copy (sharing children) for an unchanged tree.
SchemaNode remap_or_copy(const SchemaNode& node, const PoolRemap& remap);

// A new interned field list, or a null list when no value changes.
FieldList remap_fields(std::span<const RecordField> fields, const PoolRemap& remap);
// A new interned member list, re-sorted and deduplicated, or a null list when nothing changes.
NodeList remap_members(std::span<const SchemaNode> members, const PoolRemap& remap);
// Fills `out` (expected empty) and answers true when something changed; else leaves it empty.
bool remap_node_slice(std::vector<SchemaNode>& out, std::span<const SchemaNode> list,
                      const PoolRemap& remap);
std::vector<RecordClause> clone_clause_prefix(std::span<const RecordClause> clauses, size_t n);
void reserve_constraints(std::vector<Constraint>& constraints, size_t n);

}  // namespace kestrune::ir
