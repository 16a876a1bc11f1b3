// Normal-form constructors of composite nodes, and the tests that a constraint can apply to a base.
//
// Every builder makes unions, intersections, complements, records, sequences and refinements
// through these functions, never by hand, so that equal schemas become equal nodes as often as
// cheap syntactic rules allow. Their guarantees: union and intersection member lists hold at
// least two members, sorted by `node_order` and free of `nodes_equal` duplicates, with nested
// members of the same kind spliced in; anything and nothing are absorbed; a double complement
// unwraps; a pure schema met with (or joined to) its own complement folds; record clauses are
// sorted and deduplicated and record fields stably sorted by key; refinement constraints are
// sorted and deduplicated. All children are interned (interner.h). Nothing here reasons about
// constants or classes: that belongs to simplification and the relation procedures.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/ir/node.h"
#include "core/relate/oracle.h"

namespace kestrune::ir {

// A borrowed view of the definitions back edges address; used only to follow back edges in the
// purity test.
using DefinitionsView = std::span<const SchemaNode>;
using relate::InstanceQuestion;

SchemaNode join_nodes(std::vector<SchemaNode> members, DefinitionsView defs);
SchemaNode meet_nodes(std::vector<SchemaNode> members, DefinitionsView defs);
SchemaNode meet_pair(SchemaNode a, SchemaNode b, DefinitionsView defs);
SchemaNode complement_of(SchemaNode node);

// Whether `x` is pure: a walk below it (following back edges into their definitions once) meets
// no instance node that `question` does not answer 1 for, no refinement with a predicate, no
// placeholder and no back edge past the end of `defs`.
bool is_pure(const SchemaNode& x, InstanceQuestion question, DefinitionsView defs);
// Whether some member is the complement of a pure member (members sorted and deduplicated).
bool has_complementary_pair(std::span<const SchemaNode> members, InstanceQuestion question,
                            DefinitionsView defs);

SchemaNode make_record(std::vector<RecordField> fields, std::vector<RecordClause> clauses);

// The payload of a kind-9 node; `make_sequence` assembles the node with its flag (0 list, 1 tuple).
struct SequenceParts {
    NodeList prefix;
    NodeRef tail;  // null for a fixed-length sequence
};
SequenceParts sequence_parts(std::vector<SchemaNode> prefix);
SequenceParts sequence_parts_with_tail(std::vector<SchemaNode> prefix, SchemaNode tail);
SequenceParts list_of(SchemaNode element);
SchemaNode make_sequence(uint8_t flag, SequenceParts parts);

// A set (flag 0) or frozenset (flag 1) node over the interned element.
SchemaNode make_set(uint8_t flag, SchemaNode element);

// A refinement over the interned base with the sorted, deduplicated constraints, or the base
// itself when no constraint is given. The constraint list is never interned.
SchemaNode build_refinement(SchemaNode base, std::vector<Constraint> constraints);

void extend_nodes(std::vector<SchemaNode>& out, std::span<const SchemaNode> run);
void dedup_constraints(std::vector<Constraint>& sorted);

// Whether a constraint needing a property can hold for some value of `base`: 1 no value of the
// base has it, 0 some values have it, 2 it depends on values these tests do not look at.
// Order classes of a bound: 0 numbers, 1 str, 2 bytes, 3 list, 4 tuple, 5 set, 255 none.
inline constexpr uint8_t ORDER_NUMBERS = 0, ORDER_STR = 1, ORDER_BYTES = 2, ORDER_LIST = 3,
                         ORDER_TUPLE = 4, ORDER_SET = 5, ORDER_NONE = 255;
uint8_t base_lacks_order(const SchemaNode& base, uint8_t order_class);
uint8_t base_lacks_length(const SchemaNode& base);
uint8_t base_lacks_text(const SchemaNode& base);
uint8_t base_lacks_number(const SchemaNode& base);

}  // namespace kestrune::ir
