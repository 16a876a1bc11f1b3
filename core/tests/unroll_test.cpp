// Bounded unrolling: where back edges are found, what a cut becomes, and what is shared.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/ir/interner.h"
#include "core/relate/unroll.h"
#include "core/tests/relate_nodes.h"

using namespace kestrune;
using namespace kestrune::testing;
using relate::contains_back_edge;
using relate::Polarity;
using relate::unroll_back_edges;

namespace {

// Builds a placeholder node with the given id; the tables below treat it like a back edge:
// `contains_back_edge` finds it, and unrolling always cuts it, even with no definitions.
SchemaNode Hole(uint64_t id) { return SchemaNode::placeholder(id); }

// One row of the search table; the node is built by a function so each test run constructs its
// own, and `found` is the expected answer of `contains_back_edge`.
struct FindCase {
    const char* name;
    std::function<SchemaNode()> node;
    bool found;
};

// Each row hides an edge or placeholder in a different position (record value, clause key, tuple
// tail, complement, refinement base, object attribute, set element, nested union) so every child a
// search must visit is exercised.
const FindCase FIND_CASES[] = {
    {"leaf", Int, false},
    {"containers_without_one",
     [] { return Record({Field("a", List(Str()))}, {Clause(Str(), Set(Int()))}); }, false},
    {"back_edge_itself", [] { return Edge(0); }, true},
    // Placeholder ids start at 0; the id is not a "none" marker.
    {"placeholder_with_id_0_in_a_dict_value", [] { return Record({Field("a", Hole(0))}); }, true},
    {"in_a_clause_key", [] { return Record({}, {Clause(Edge(3), Int())}); }, true},
    {"in_a_tuple_tail", [] { return TupleOf({Int()}, Edge(0)); }, true},
    {"under_a_complement", [] { return Not(Edge(0)); }, true},
    {"in_a_refinement_base", [] { return Refine(List(Edge(0)), {MinLen(1)}); }, true},
    {"in_an_object_attribute", [] { return Object({Field("x", Edge(0))}); }, true},
    {"in_a_frozenset_element", [] { return FrozenSet(Hole(7)); }, true},
    {"deep_in_a_union", [] { return Or({Int(), And({Str(), Not(Set(Edge(1)))})}); }, true},
};

class FindTable : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindTable, FindsBackEdgesAndPlaceholders) {
    // The node is built fresh on each call of `node()`, so nothing is shared between test runs.
    EXPECT_EQ(contains_back_edge(GetParam().node()), GetParam().found);
}

// The row's name becomes the test's name, so the names must stay valid identifiers and unique.
INSTANTIATE_TEST_SUITE_P(Unroll, FindTable, ::testing::ValuesIn(FIND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// One unrolling row: edge `i` stands for `definitions()[i]`, `count` bounds how many replacements
// one path may take, and a cut becomes `Anything` under widen and `Nothing` under narrow.
struct UnrollCase {
    const char* name;
    std::function<std::vector<SchemaNode>()> definitions;
    std::function<SchemaNode()> node;
    // A replacement of an edge by a definition that is itself an edge still uses one of the count:
    // `Edge(0)` to `Edge(1)` to `Str` needs count 2, and count 1 leaves `Nothing`.
    uint32_t count;
    // Each complement on the path flips this, so `Not(Edge(0))` widened with count 0 cuts to
    // `Nothing`.
    Polarity polarity;
    std::function<SchemaNode()> expected;
};

// Definition 0 is a list of itself: `List(Edge(0))` with count 1 replaces the edge once, giving
// `List(List(Edge(0)))`, and the inner edge is cut, giving `List(List(Anything()))` when widened.
std::vector<SchemaNode> recursive_list() { return {List(Edge(0))}; }
std::vector<SchemaNode> no_definitions() { return {}; }

// An edge whose id is past the end of the definitions is cut at once, whatever the count.
const UnrollCase UNROLL_CASES[] = {
    {"recursive_list_widened", recursive_list, [] { return List(Edge(0)); }, 1, Polarity::widen,
     [] { return List(List(Anything())); }},
    {"recursive_list_narrowed", recursive_list, [] { return List(Edge(0)); }, 1, Polarity::narrow,
     [] { return List(List(Nothing())); }},
    {"a_complement_flips_the_cut", recursive_list, [] { return Not(Edge(0)); }, 0, Polarity::widen,
     [] { return Not(Nothing()); }},
    {"a_double_complement_flips_back", recursive_list, [] { return Not(Not(Edge(0))); }, 0,
     Polarity::widen, [] { return Not(Not(Anything())); }},
    {"the_count_is_per_path", recursive_list, [] { return Tuple({Edge(0), Edge(0)}); }, 1,
     Polarity::widen, [] { return Tuple({List(Anything()), List(Anything())}); }},
    {"an_edge_beyond_the_definitions", recursive_list, [] { return Set(Edge(1)); }, 5,
     Polarity::narrow, [] { return Set(Nothing()); }},
    {"a_placeholder_is_cut_widened", no_definitions, [] { return Record({Field("a", Hole(0))}); },
     1, Polarity::widen, [] { return Record({Field("a", Anything())}); }},
    {"a_placeholder_is_cut_narrowed", no_definitions, [] { return Record({Field("a", Hole(0))}); },
     1, Polarity::narrow, [] { return Record({Field("a", Nothing())}); }},
    {"members_cut_alike_collapse_but_stay_a_union", recursive_list,
     [] { return Or({List(Edge(0)), List(Anything())}); }, 0, Polarity::widen,
     [] { return Or({List(Anything())}); }},
    {"a_definition_that_is_a_back_edge", [] { return std::vector{Edge(1), Str()}; },
     [] { return Edge(0); }, 2, Polarity::narrow, Str},
    {"a_chain_of_edges_beyond_the_count", [] { return std::vector{Edge(1), Str()}; },
     [] { return Edge(0); }, 1, Polarity::narrow, Nothing},
    // Clauses keep their order: the rebuilt list is not sorted again.
    {"clause_keys_and_values", recursive_list,
     [] { return Record({Field("a", Int())}, {Clause(Str(), Int()), Clause(Edge(0), Edge(0))}); },
     0, Polarity::widen,
     [] {
         std::vector<ir::RecordField> fields{Field("a", Int())};
         std::vector<ir::RecordClause> clauses{Clause(Str(), Int()),
                                               Clause(Anything(), Anything())};
         // Interned straight from these vectors in this order, so `nodes_equal` also checks that
         // the cut clause stays second.
         return SchemaNode::record(ir::intern_fields(fields), ir::intern_clauses(clauses));
     }},
    {"object_attributes_keep_keys_and_flags", recursive_list,
     [] { return Object({Field("x", Int(), false), Field("y", Edge(0))}); }, 0, Polarity::narrow,
     [] { return Object({Field("x", Int(), false), Field("y", Nothing())}); }},
    {"refinement_keeps_its_constraints", recursive_list,
     [] { return Refine(Edge(0), {MinLen(2)}); }, 1, Polarity::widen,
     [] { return Refine(List(Anything()), {MinLen(2)}); }},
    {"nothing_to_unroll", recursive_list, [] { return Record({Field("a", List(Int()))}); }, 1,
     Polarity::widen, [] { return Record({Field("a", List(Int()))}); }},
};

class UnrollTable : public ::testing::TestWithParam<UnrollCase> {};

TEST_P(UnrollTable, ReplacesBackEdgesOnceAndCutsTheRest) {
    const UnrollCase& c = GetParam();
    std::vector<SchemaNode> defs = c.definitions();
    // The definitions are held in a local so they live as long as the call that reads them.
    SchemaNode got = unroll_back_edges(c.node(), defs, c.count, c.polarity);
    // Besides matching the expected node, no edge or placeholder may survive anywhere in the
    // result.
    EXPECT_TRUE(ir::nodes_equal(got, c.expected()));
    EXPECT_FALSE(contains_back_edge(got));
    // A cut to `anything` is no `Any` the user wrote.
    if (got.kind == ir::NodeKind::Anything) {
        EXPECT_EQ(got.flag, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Unroll, UnrollTable, ::testing::ValuesIn(UNROLL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A subtree with no back edge comes back as the same storage, not a rebuilt copy.
TEST(Unroll, SharesWhatHoldsNoBackEdge) {
    std::vector<SchemaNode> defs = recursive_list();
    SchemaNode untouched = Record({Field("b", List(Int()))});
    SchemaNode node = Tuple({untouched, Edge(0)});
    SchemaNode got = unroll_back_edges(node, defs, 1, Polarity::widen);
    ASSERT_EQ(got.prefix().size(), 2u);
    // Equal `a` and `b` fields mean the first tuple item points at the original record's storage.
    EXPECT_EQ(got.prefix()[0].a, untouched.a);
    EXPECT_EQ(got.prefix()[0].b, untouched.b);
}

TEST(Unroll, ManyReferencesToOneDefinitionShareOneCopy) {
    // Without sharing, unrolling n references to a definition of n references builds n * n nodes.
    constexpr size_t n = 1000;
    // Every item of both the node and definition 0 is `Edge(0)`, so unrolling with count 1 expands
    // each top item into the definition, whose own items are then cut.
    std::vector<SchemaNode> refs(n, Edge(0));
    std::vector<SchemaNode> defs{Tuple(refs)};
    SchemaNode got = unroll_back_edges(Tuple(refs), defs, 1, Polarity::widen);
    ASSERT_EQ(got.prefix().size(), n);
    const SchemaNode& first = got.prefix()[0];
    ASSERT_EQ(first.prefix().size(), n);
    // The inner items were reached after the one allowed replacement, so each is cut to `Anything`
    // under widen.
    EXPECT_TRUE(first.prefix()[n - 1].is_anything());
    // All thousand expanded items must share the storage of the first, so the definition's copy is
    // built once.
    for (const SchemaNode& item : got.prefix()) EXPECT_EQ(item.a, first.a);
}

}  // namespace
