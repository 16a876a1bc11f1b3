// Simplification into negation normal form: the folds, and what is left alone.
#include <gtest/gtest.h>

#include <functional>

#include "core/relate/simplify.h"
#include "core/tests/relate_nodes.h"

using namespace kestrune;
using namespace kestrune::testing;
using relate::simplify_node;

namespace {

// Input and expected are built by functions, so each run builds fresh nodes.
struct SimplifyCase {
    const char* name;
    std::function<SchemaNode()> input, expected;
    int flag = -1;  // when not -1, the result's flag byte too
};

// Cases that must stay unfolded give their expectation through ir::meet_nodes or ir::join_nodes
// over the same members.
const SimplifyCase SIMPLIFY_CASES[] = {
    {"a_written_any_ends_a_union_unchanged", [] { return Or({Int(), SchemaNode::any_written()}); },
     [] { return SchemaNode::any_written(); }, ir::FLAG_ANY},
    {"a_fold_to_anything_is_the_plain_form", [] { return Or({Not(Int()), Int()}); }, Anything, 0},
    {"masks_covering_every_region", [] { return Or({Not(Or({Int(), Str()})), Int(), Str()}); },
     Anything, 0},
    {"empty_union", [] { return Or({}); }, Nothing},
    {"empty_intersection", [] { return And({}); }, Anything},
    {"intersection_of_disjoint_kinds", [] { return And({Int(), Str()}); }, Nothing},
    {"intersection_of_disjoint_containers", [] { return And({List(Int()), Record({})}); }, Nothing},
    {"double_complement", [] { return Not(Not(List(Int()))); }, [] { return List(Int()); }},
    {"complement_of_a_union", [] { return Not(Or({List(Int()), Set(Int())})); },
     [] { return ir::meet_nodes({Not(List(Int())), Not(Set(Int()))}, {}); }},
    {"complements_of_disjoint_schemas", [] { return Or({Not(List(Int())), Not(Record({}))}); },
     Anything, 0},
    {"a_plain_refinement_is_its_base", [] { return Refine(Str(), {}); }, Str},
    {"nested_refinements_merge_sorted",
     [] { return Refine(Refine(Int(), {Le(2), Ge(1)}), {Ge(1), MultipleOf(3)}); },
     [] { return Refine(Int(), {Ge(1), Le(2), MultipleOf(3)}); }},
    {"instance_pairs_are_not_folded", [] { return And({Cls(0), Not(Cls(0))}); },
     [] { return ir::meet_nodes({Cls(0), Not(Cls(0))}, {}); }},
    {"literals_need_an_oracle", [] { return And({Lit(0), Lit(1)}); },
     [] { return ir::meet_nodes({Lit(0), Lit(1)}, {}); }},
    {"inside_containers", [] { return List(Record({Field("a", And({Int(), Str()}))})); },
     [] { return List(Record({Field("a", Nothing())})); }},
    {"back_edges_are_left_alone", [] { return Or({Edge(0), Not(Edge(0))}); },
     [] { return ir::join_nodes({Edge(0), Not(Edge(0))}, {}); }},
};

class SimplifyTable : public ::testing::TestWithParam<SimplifyCase> {};

// Checks the result against the expectation, and checks the flag byte only when a case sets one.
TEST_P(SimplifyTable, GivesTheNormalForm) {
    const SimplifyCase& c = GetParam();
    SchemaNode got = simplify_node(c.input());
    EXPECT_TRUE(ir::nodes_equal(got, c.expected()));
    if (c.flag >= 0) {
        EXPECT_EQ(got.flag, c.flag);
    }
    // Simplifying the result again must leave it equal: the normal form is a fixed point.
    EXPECT_TRUE(ir::nodes_equal(simplify_node(got), got));
}

// Each test is named by its case's `name`, so names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SimplifyTable, ::testing::ValuesIn(SIMPLIFY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
