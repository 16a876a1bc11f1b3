// Copy-on-write remapping of pool and back-edge indices.
#include <gtest/gtest.h>

#include "core/ir/interner.h"
#include "core/ir/normal_form.h"
#include "core/ir/remap.h"

using namespace kestrune;
using namespace kestrune::ir;

namespace {

SchemaNode I() { return SchemaNode::leaf(NodeKind::Int); }
SchemaNode S() { return SchemaNode::leaf(NodeKind::Str); }
SchemaNode lit(uint64_t i) { return SchemaNode::literal(i); }
SchemaNode lst(SchemaNode e) { return make_sequence(0, ir::list_of(std::move(e))); }

// A table remap sends pool index i to t[i] when i is inside the table and leaves it alone
// otherwise; definition_offset is added to back-edge indices.
PoolRemap table(std::vector<uint64_t> t, uint64_t def_offset = 0) {
    PoolRemap r;
    r.table = std::move(t);
    r.definition_offset = def_offset;
    return r;
}
// An offset remap adds pool to every pool index and defs to every back-edge index.
PoolRemap offset(uint64_t pool, uint64_t defs) {
    PoolRemap r;
    r.offset = pool;
    r.definition_offset = defs;
    return r;
}

// The sample touches each kind of index: pool 0 in the listed literal, pool 1 in the instance and
// the complemented literal, pool 2 as the MultipleOf operand, back edge 0 in the clause, plus a
// length count of 2 and a pattern that must not move.
SchemaNode sample() {
    std::vector<RecordField> fields;
    fields.push_back(RecordField{lst(lit(0)), make_key_text("a"), 1});
    fields.push_back(RecordField{SchemaNode::instance(1), make_key_text("b"), 0});
    SchemaNode rec = make_record(std::move(fields), {RecordClause{S(), SchemaNode::back_edge(0)}});
    std::vector<Constraint> cs{Constraint::of_word(ConstraintKind::MinLength, 2),
                               Constraint::of_word(ConstraintKind::MultipleOf, 2),
                               Constraint::of_pattern("x")};
    SchemaNode refined = build_refinement(I(), std::move(cs));
    return join_nodes({rec, refined, complement_of(lit(1))}, {});
}

// Offset zero, the identity table and the empty table all leave every index where it is, so the
// result is the Unchanged marker rather than a copy.
TEST(Remap, IdentityRemapAnswersUnchanged) {
    SchemaNode s = sample();
    EXPECT_EQ(remap_pool_indices(s, offset(0, 0)).kind, NodeKind::Unchanged);
    EXPECT_EQ(remap_pool_indices(s, table({0, 1, 2})).kind, NodeKind::Unchanged);
    EXPECT_EQ(remap_pool_indices(s, table({})).kind, NodeKind::Unchanged);
}

TEST(Remap, ShortTableLeavesLaterIndicesAlone) {
    // Index 0 moves to 5; 1 and 2 are past the table.
    SchemaNode out = remap_pool_indices(sample(), table({5}));
    ASSERT_EQ(out.kind, NodeKind::Union);
    SchemaNode expected = join_nodes(
        {[] {
             std::vector<RecordField> fields;
             fields.push_back(RecordField{lst(lit(5)), make_key_text("a"), 1});
             fields.push_back(RecordField{SchemaNode::instance(1), make_key_text("b"), 0});
             return make_record(std::move(fields), {RecordClause{S(), SchemaNode::back_edge(0)}});
         }(),
         build_refinement(I(), {Constraint::of_word(ConstraintKind::MinLength, 2),
                                Constraint::of_word(ConstraintKind::MultipleOf, 2),
                                Constraint::of_pattern("x")}),
         complement_of(lit(1))},
        {});
    EXPECT_TRUE(nodes_equal(out, expected));
}

// With offsets 10 and 3: literal 0 becomes 10, pool 1 becomes 11 in both the instance and the
// complement, MultipleOf's 2 becomes 12, back edge 0 becomes 3, and MinLength keeps 2.
TEST(Remap, OffsetsMovePoolAndBackEdgeIndicesButNotCounts) {
    SchemaNode src = sample();
    SchemaNode out = remap_pool_indices(src, offset(10, 3));
    ASSERT_EQ(out.kind, NodeKind::Union);
    auto m = out.member_nodes();
    ASSERT_EQ(m.size(), 3u);
    const SchemaNode& rec = m[0];
    EXPECT_EQ(rec.fields()[0].value.tail()->word, 10u);
    EXPECT_EQ(rec.fields()[1].value.word, 11u);
    EXPECT_EQ(rec.clauses()[0].value.word, 3u);
    EXPECT_EQ(rec.fields()[0].key.header(), src.member_nodes()[0].fields()[0].key.header());
    const SchemaNode& c = m[1];
    ASSERT_EQ(c.kind, NodeKind::Complement);
    EXPECT_EQ(c.inner().word, 11u);
    const SchemaNode& r = m[2];
    ASSERT_EQ(r.kind, NodeKind::Refinement);
    auto cs = r.constraints();
    EXPECT_EQ(cs[0].word, 2u);   // min_length: a count, not an index
    EXPECT_EQ(cs[1].word, 12u);  // multiple_of: a pool index
    EXPECT_EQ(cs[2].pattern, "x");
    EXPECT_EQ(r.a, src.member_nodes()[2].a);  // the unchanged base is shared
}

// big holds no pool index, so remapping leaves it untouched and the result reuses its allocation;
// only the literal in the tuple prefix moves, from 0 to 1.
TEST(Remap, UnchangedSiblingsAreShared) {
    SchemaNode big = lst(lst(join_nodes({I(), S()}, {})));
    SchemaNode t = make_sequence(FLAG_TUPLE, sequence_parts_with_tail({big, lit(0)}, big));
    SchemaNode out = remap_pool_indices(t, offset(1, 0));
    ASSERT_EQ(out.kind, NodeKind::Sequence);
    EXPECT_EQ(out.prefix()[1].word, 1u);
    EXPECT_EQ(out.prefix()[0].b, t.prefix()[0].b);
    EXPECT_EQ(out.b, t.b);  // the tail did not change: the same allocation
    // remap_or_copy with an identity remap gives back a node sharing the source's storage instead
    // of the Unchanged marker.
    EXPECT_EQ(remap_or_copy(t, offset(0, 0)).a, t.a);
}

// Literals 0, 1 and 2 through the table {7, 3, 3} become 7, 3 and 3; the two 3s merge and the
// union is sorted again to 3, 7.
TEST(Remap, MembersAreSortedAgainAfterMapping) {
    SchemaNode u = join_nodes({lit(0), lit(1), lit(2)}, {});
    SchemaNode out = remap_pool_indices(u, table({7, 3, 3}));
    ASSERT_EQ(out.kind, NodeKind::Union);
    auto m = out.member_nodes();
    ASSERT_EQ(m.size(), 2u);  // 1 and 2 both map to 3
    EXPECT_EQ(m[0].word, 3u);
    EXPECT_EQ(m[1].word, 7u);
}

}  // namespace
