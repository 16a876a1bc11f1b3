// The finish step: pruning unreachable definitions, the size bounds, placeholder substitution.
//
// Every construction that yields a validator ends here. The root and the definitions go in by
// value; what comes out is either the pruned, renumbered schema or the text of the `ValueError`
// the binding raises (the pool is the binding's: it drops it on failure). The rewrites here
// throw `StackExhausted` (core/util/stack.h) on a tree too deep for the thread's stack.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/ir/node.h"

namespace kestrune::ir {

// The nodes back edges address: a back edge with index i stands for `definitions[i]`. A plain
// vector owned by the build and then by the validator; its nodes share their children.
using Definitions = std::vector<SchemaNode>;

inline constexpr uint64_t MAX_SCHEMA_DEPTH = 128;
inline constexpr uint64_t MAX_DEFINITIONS = 128;
inline constexpr uint64_t MAX_SCHEMA_NODES = 100000;

struct SchemaMetrics {
    uint64_t depth = 0;  // levels, the root being level 1
    uint64_t nodes = 0;  // as written out: shared subtrees count once per occurrence (saturating)
    bool unresolved = false;  // holds a placeholder not open on this thread
};

// The count a single node adds: 1, or 1 plus its constraints for a refinement.
uint64_t node_weight(const SchemaNode& node);
// The metrics of the tree below `node`, back edges not followed. The cost is the number of
// distinct shared nodes per level, not the written-out size, so a tree that doubles by sharing
// is measured in time linear in its depth.
SchemaMetrics schema_metrics(const SchemaNode& node);

// The four refusals, in the order they are checked.
std::string depth_bound_message(uint64_t depth);
std::string definitions_bound_message(uint64_t count);
std::string node_bound_message(uint64_t nodes);
std::string unresolved_placeholder_message();

struct FinishResult {
    SchemaNode root;
    Definitions definitions;
    std::string
        error;  // empty on success; otherwise the ValueError text, and root/definitions are dropped

    bool ok() const { return error.empty(); }
};

FinishResult finish_schema(SchemaNode root, Definitions definitions);

// Back-edge renumbering after pruning.
struct RenumberEntry {
    uint64_t kept = 0;
    uint64_t new_index = 0;
};
using RenumberMap = std::vector<RenumberEntry>;

SchemaNode renumber_back_edges(const SchemaNode& node, const RenumberMap& map);
NodeList renumber_prefix(std::span<const SchemaNode> prefix, const RenumberMap& map);
FieldList renumber_fields(std::span<const RecordField> fields, const RenumberMap& map);
NodeList renumber_members(std::span<const SchemaNode> members, const RenumberMap& map);
NodeList renumber_node_slice(std::span<const SchemaNode> nodes, const RenumberMap& map);

// Placeholder substitution: every placeholder `id` becomes a back edge to `def_index`.
SchemaNode substitute_placeholder(const SchemaNode& node, uint64_t id, uint64_t def_index);
FieldList substitute_placeholder_fields(std::span<const RecordField> fields, uint64_t id,
                                        uint64_t def_index);
NodeList substitute_placeholder_slice(std::span<const SchemaNode> nodes, uint64_t id,
                                      uint64_t def_index);
NodeList substitute_placeholder_members(std::span<const SchemaNode> members, uint64_t id,
                                        uint64_t def_index);

// The per-thread stack of open placeholder ids (pushed while a `recursive` builder runs).
void push_placeholder(uint64_t id);
// Removes `id`, the entry its own push made, so a builder can never close another's placeholder.
void pop_placeholder(uint64_t id);
bool is_placeholder_open(uint64_t id);
// A fresh id from the process-wide counter shared by `recursive` and type aliases.
uint64_t next_placeholder_id();

class PlaceholderScope {
public:
    explicit PlaceholderScope(uint64_t id) : id_(id) { push_placeholder(id); }
    ~PlaceholderScope() {
        try {
            pop_placeholder(id_);
        } catch (...) {
            // Only thread teardown can get here; the stack is gone with the thread.
        }
    }
    PlaceholderScope(const PlaceholderScope&) = delete;
    PlaceholderScope& operator=(const PlaceholderScope&) = delete;

private:
    uint64_t id_;
};

}  // namespace kestrune::ir
