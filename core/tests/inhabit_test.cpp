// Inhabitation and disjointness driven by a scripted oracle; a declined answer settles nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/relate/inhabit.h"
#include "core/tests/relate_nodes.h"
#include "core/tests/scripted_oracle.h"

using namespace kestrune;
using namespace kestrune::testing;
using relate::InhabitAnswer;
using relate::Inhabitation;

namespace {

// Pool indices of the constants the cases name.
enum : uint64_t {
    // Each name's value is its position in the vector `pool()` returns, so this list and that
    // vector must change together: inserting a constant in one but not the other shifts every
    // later name onto the wrong constant.
    ONE,
    TWO,
    FIVE,
    // THREE comes after FIVE here and in `pool()`; the names follow pool order, not numeric order.
    THREE,
    ONE_F,
    // The table expects a literal of this NaN float to be empty, and the distinct-value test
    // counts it among the union's members.
    NAN_F,
    TEXT_A,
    PLAIN_CLASS,
    INT_CLASS,
    LIST_SUBCLASS,
    PLAIN_BASE,
    BENT_CLASS,
    // These four fractional floats bound Int ranges that hold no integer, 0.2 to 0.8 and 1.5 to
    // 1.9, which the table expects to be empty for Int and undecided for Float.
    POINT_TWO,
    POINT_EIGHT,
    ONE_FIVE,
    ONE_NINE,
};

// Each call builds a new vector, one entry per enum name above and in the same order.
std::vector<FakeConstant> pool() {
    // The plain class's base list names PLAIN_BASE by its index, an entry built later in this same
    // vector, so classes refer to their bases by position.
    return {fake_int(1),
            fake_int(2),
            fake_int(5),
            fake_int(3),
            fake_float(1.0),
            fake_float(NAN),
            fake_text("a"),
            fake_class(ShapeClass::no_shape, true, {PLAIN_BASE}),
            fake_class(ShapeClass::int_type),
            fake_class(ShapeClass::list_type, true, {}),
            fake_class(),
            fake_class(ShapeClass::no_shape, false),
            fake_float(0.2),
            fake_float(0.8),
            fake_float(1.5),
            fake_float(1.9)};
}

// One-letter aliases keep each table row short; every row's expected answer is one of these three.
constexpr auto E = Inhabitation::empty;
constexpr auto I = Inhabitation::inhabited;
constexpr auto U = Inhabitation::undecided;

// One row of the inhabitation table; `node` is a function, so every run builds its own tree.
struct InhabitCase {
    const char* name;
    std::function<SchemaNode()> node;
    Inhabitation answer;
    bool exact = false;  // the regions are exact, and equal `regions`
    // Compared only when `exact` is set; a row that leaves both defaults asserts that the answer
    // comes back marked inexact.
    relate::RegionMask regions = 0;
    // When set, this supplies the definitions that `Edge(n)` nodes index into; null gives `run` an
    // empty list.
    std::vector<SchemaNode> (*definitions)() = nullptr;
};

// The only definition is a tuple whose one item is the definition itself, so no value can end the
// nesting and the row expects empty.
std::vector<SchemaNode> tuple_of_itself() { return {Tuple({Edge(0)})}; }
// The field that leads back to the definition is optional (the `false`), so a record without
// `next` ends the chain and the row expects inhabited.
std::vector<SchemaNode> optional_next() { return {Record({Field("next", Edge(0), false)})}; }

// Every row is checked for exactness too: leaving `exact` false asserts `inexact`, so adding a row
// means settling both the answer and whether it is exact.
const InhabitCase INHABIT_CASES[] = {
    {"int", Int, I, true, 6},
    {"complement_of_int", [] { return Not(Int()); }, I, true, 121},
    {"complement_of_anything", [] { return Not(Anything()); }, E, true, 0},
    {"int_and_str", [] { return And({Int(), Str()}); }, E, true, 0},
    {"int_and_not_bool", [] { return And({Int(), Not(Bool())}); }, I, true, 4},
    {"literal", [] { return Lit(ONE); }, I},
    {"literal_nan", [] { return Lit(NAN_F); }, E},
    {"tuple_with_an_empty_second_item", [] { return Tuple({Int(), Nothing()}); }, E},
    {"list_of_nothing", [] { return List(Nothing()); }, I},
    {"record_optional_nothing", [] { return Record({Field("a", Nothing(), false)}); }, I},
    {"record_required_nothing", [] { return Record({Field("a", Nothing())}); }, E},
    {"closed_record_meets_a_required_key_it_lacks",
     [] {
         return And(
             {Record({Field("a", Int())}), Record({Field("b", Int())}, {Clause(Str(), Int())})});
     },
     E},
    {"records_whose_shared_key_has_no_common_value",
     [] { return And({Record({Field("a", Int())}), Record({Field("a", Str())})}); }, E},
    {"open_records_with_compatible_keys",
     [] {
         // The same two required keys as the row above, but with `Clause(Str(), Anything())` on
         // both records the expected answer moves from empty to undecided.
         return And({Record({Field("a", Int())}, {Clause(Str(), Anything())}),
                     Record({Field("b", Int())}, {Clause(Str(), Anything())})});
     },
     U},
    {"int_bounds_ge_5_and_lt_5",
     [] { return And({Refine(Int(), {Ge(FIVE)}), Refine(Int(), {Lt(FIVE)})}); }, E},
    {"int_bounds_gt_1_lt_2",
     [] { return And({Refine(Int(), {Gt(ONE)}), Refine(Int(), {Lt(TWO)})}); }, E},
    {"float_bounds_gt_1_lt_2",
     [] { return And({Refine(Float(), {Gt(ONE)}), Refine(Float(), {Lt(TWO)})}); }, U},
    {"bounds_on_values_that_may_compare_oddly",
     [] { return And({Refine(Anything(), {Ge(FIVE)}), Refine(Anything(), {Le(ONE)})}); }, U},
    {"bounds_on_anything_met_with_int",
     [] { return And({Int(), Refine(Anything(), {Ge(FIVE)}), Refine(Anything(), {Le(ONE)})}); }, E},
    {"lengths_min_3_and_max_2",
     [] { return And({Refine(Str(), {MinLen(3)}), Refine(Str(), {MaxLen(2)})}); }, E},
    {"a_definition_that_only_leads_back_to_itself", [] { return Edge(0); }, E, false, 0,
     tuple_of_itself},
    {"a_definition_with_an_optional_way_out", [] { return Edge(0); }, I, false, 0, optional_next},
    {"a_back_edge_outside_the_definitions", [] { return Edge(3); }, U},
    {"placeholder", [] { return SchemaNode::placeholder(1); }, U},
    {"union_of_a_set_and_int", [] { return Or({Set(Int()), Int()}); }, I},
    {"complement_of_a_covering_union_with_a_list",
     [] { return Not(Or({List(Int()), Not(Int()), Int()})); }, E},
    {"complement_of_a_partial_union_with_a_list", [] { return Not(Or({List(Int()), Int()})); }, U},
    {"int_ge_5_le_3", [] { return Refine(Int(), {Ge(FIVE), Le(THREE)}); }, E},
    {"int_ge_3_lt_3", [] { return Refine(Int(), {Ge(THREE), Lt(THREE)}); }, E},
    {"int_ge_3_le_3", [] { return Refine(Int(), {Ge(THREE), Le(THREE)}); }, I},
    {"int_between_0_2_and_0_8", [] { return Refine(Int(), {Ge(POINT_TWO), Le(POINT_EIGHT)}); }, E},
    {"int_between_1_5_and_1_9", [] { return Refine(Int(), {Ge(ONE_FIVE), Le(ONE_NINE)}); }, E},
    {"float_between_0_2_and_0_8", [] { return Refine(Float(), {Ge(POINT_TWO), Le(POINT_EIGHT)}); },
     U},
    {"int_with_one_bound", [] { return Refine(Int(), {Gt(FIVE)}); }, I},
    {"int_with_a_predicate", [] { return Refine(Int(), {Pred(TEXT_A)}); }, U},
    {"str_min_5_max_3", [] { return Refine(Str(), {MinLen(5), MaxLen(3)}); }, E},
    {"str_min_5", [] { return Refine(Str(), {MinLen(5)}); }, I},
    {"str_with_a_pattern", [] { return Refine(Str(), {Pattern("a+")}); }, I},
    {"str_with_a_pattern_matching_nothing", [] { return Refine(Str(), {Pattern("[^\\s\\S]")}); },
     E},
    {"str_with_a_pattern_longer_than_its_bound",
     [] { return Refine(Str(), {Pattern("a{3}"), MaxLen(2)}); }, E},
    {"str_with_a_pattern_within_a_bound_in_code_points",
     [] { return Refine(Str(), {Pattern("\u00e9{2}"), MaxLen(2)}); }, I},
    {"str_with_a_pattern_pumped_to_its_minimum",
     [] { return Refine(Str(), {Pattern("(?:ab)*"), MinLen(3)}); }, I},
    {"str_with_patterns_sharing_a_text",
     [] { return Refine(Str(), {Pattern("[ab]+c"), Pattern("b*[cd]")}); }, I},
    {"str_with_patterns_sharing_no_text",
     [] { return Refine(Str(), {Pattern("a+"), Pattern("b+")}); }, E},
    {"str_with_a_word_boundary", [] { return Refine(Str(), {Pattern("\\ba")}); }, U},
    {"str_with_a_pattern_and_a_predicate",
     [] { return Refine(Str(), {Pattern("a"), Pred(TEXT_A)}); }, U},
    {"set_of_bool_min_3", [] { return Refine(Set(Bool()), {MinLen(3)}); }, E},
    {"set_of_bool_min_2", [] { return Refine(Set(Bool()), {MinLen(2)}); }, I},
    {"set_of_none_min_2", [] { return Refine(Set(NoneT()), {MinLen(2)}); }, E},
    {"set_of_a_literal_min_2", [] { return Refine(Set(Lit(ONE)), {MinLen(2)}); }, E},
    {"list_min_1_of_nothing", [] { return Refine(List(Nothing()), {MinLen(1)}); }, E},
    {"list_min_1_of_int", [] { return Refine(List(Int()), {MinLen(1)}); }, I},
    {"tuple_with_items_and_a_length", [] { return Refine(Tuple({Int()}), {MinLen(1)}); }, U},
    {"plain_instance", [] { return Cls(PLAIN_CLASS); }, I},
    {"instance_of_a_bent_metaclass", [] { return Cls(BENT_CLASS); }, U},
    // Whatever the class itself can carry, an object of a fresh class whose `__class__` names
    // it carries the attribute or the items; a name every object answers already is in doubt.
    {"plain_instance_with_attributes",
     [] { return And({Cls(PLAIN_CLASS), Object({Field("x", Int())})}); }, I},
    {"plain_instance_with_an_attribute_every_object_has",
     [] { return And({Cls(PLAIN_CLASS), Object({Field("__doc__", Int(), false)})}); }, U},
    {"bent_instance_with_attributes",
     [] { return And({Cls(BENT_CLASS), Object({Field("x", Int())})}); }, U},
    {"plain_instance_as_a_tuple", [] { return And({Cls(PLAIN_CLASS), Tuple({Int()})}); }, I},
    {"plain_instance_as_a_tuple_of_nothing",
     [] { return And({Cls(PLAIN_CLASS), Tuple({Nothing()})}); }, E},
    {"plain_instance_as_an_int", [] { return And({Cls(PLAIN_CLASS), Int()}); }, U},
    {"plain_instance_as_none", [] { return And({Cls(PLAIN_CLASS), NoneT()}); }, E},
    {"plain_instance_as_a_literal_it_is_not", [] { return And({Cls(PLAIN_CLASS), Lit(ONE)}); }, E},
    {"lengths_on_any_value", [] { return Refine(Anything(), {MinLen(2), MaxLen(3)}); }, I},
    {"instance_with_an_empty_attribute",
     [] { return And({Cls(PLAIN_CLASS), Object({Field("x", Nothing())})}); }, E},
    {"a_list_met_with_its_complement", [] { return And({List(Int()), Not(List(Int()))}); }, E},
    {"a_plain_instance_met_with_its_complement",
     [] { return And({Cls(PLAIN_CLASS), Not(Cls(PLAIN_CLASS))}); }, E},
    {"a_bent_instance_met_with_its_complement",
     [] { return And({Cls(BENT_CLASS), Not(Cls(BENT_CLASS))}); }, U},
    {"a_refinement_with_a_predicate_met_with_its_complement",
     [] {
         // The same node sits on both sides of the intersection; with a predicate inside, the row
         // expects undecided, where the list and plain-instance rows above expect empty.
         SchemaNode r = Refine(Int(), {Pred(TEXT_A)});
         return And({r, Not(r)});
     },
     U},
};

class InhabitTable : public ::testing::TestWithParam<InhabitCase> {};

// Builds a fresh oracle, definitions, budget and stack for one row; `decline` picks an oracle that
// declines its questions.
InhabitAnswer run(const InhabitCase& c, bool decline) {
    ScriptedOracle oracle(pool(), decline);
    // Rows such as `a_back_edge_outside_the_definitions` give no definitions, so `Edge(3)` is
    // decided against an empty list.
    std::vector<SchemaNode> defs = c.definitions ? c.definitions() : std::vector<SchemaNode>{};
    relate::WorkBudget budget;
    relate::RelationContext ctx{oracle, defs, budget};
    relate::InhabitationStack stack;
    InhabitAnswer a = relate::decide_inhabited(c.node(), ctx, stack);
    // Whatever the answer, the stack must come back empty: every push made during the decision
    // must have been matched by a pop.
    EXPECT_TRUE(stack.empty());
    return a;
}

// The answer is always compared; `inexact` must be the negation of the row's `exact`, and the
// region mask is compared only for exact rows.
TEST_P(InhabitTable, AnswersWithTheScriptedOracle) {
    const InhabitCase& c = GetParam();
    InhabitAnswer a = run(c, false);
    EXPECT_EQ(a.answer, c.answer);
    // For the `literal` row `exact` is false, so this requires `a.inexact` to be true.
    EXPECT_EQ(!a.inexact, c.exact);
    if (c.exact) {
        EXPECT_EQ(a.regions, c.regions);
    }
}

// A declining oracle may lose answers but must never reach a different one.
TEST_P(InhabitTable, ADecliningOracleSettlesNothingNew) {
    Inhabitation blind = run(GetParam(), true).answer;
    // For `int_and_str`, which expects empty, a blind run may answer empty or undecided but not
    // inhabited.
    EXPECT_TRUE(blind == Inhabitation::undecided || blind == GetParam().answer);
}

// GoogleTest needs each generated name to be unique and made only of letters, digits and
// underscores, so row names must keep to that.
INSTANTIATE_TEST_SUITE_P(Table, InhabitTable, ::testing::ValuesIn(INHABIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A budget built with 0 has nothing to spend, so even Int, which the table answers as inhabited,
// comes back undecided, and `remaining` must still read 0 afterwards.
TEST(Inhabit, ASpentBudgetAnswersUndecided) {
    ScriptedOracle oracle(pool());
    relate::WorkBudget budget{0};
    relate::RelationContext ctx{oracle, {}, budget};
    relate::InhabitationStack stack;
    EXPECT_EQ(relate::decide_inhabited(Int(), ctx, stack).answer, U);
    EXPECT_EQ(budget.remaining, 0u);
}

// An intersection compares its members pairwise (disjoint shapes, a member met with its own
// complement): with enough members those comparisons alone outrun the query's budget, and they
// must spend it rather than run unpaid.
TEST(Inhabit, PairwiseTestsOfAnIntersectionSpendTheBudget) {
    // 1500 members give 1500 × 1499 / 2 = 1,124,250 pairs.
    constexpr uint64_t MEMBERS = 1500;  // about 1.1 million pairs
    // One pass with plain lists and one with their complements, so both kinds of pairwise
    // comparison named above must draw on the budget.
    for (bool complements : {false, true}) {
        std::vector<SchemaNode> members;
        for (uint64_t i = 0; i < MEMBERS; ++i) {
            SchemaNode list = List(Lit(i));
            members.push_back(complements ? Not(std::move(list)) : std::move(list));
        }
        // The oracle declines, so the test expects undecided from the intersection whatever the
        // pairs show.
        ScriptedOracle oracle(pool(), /*decline=*/true);
        relate::WorkBudget budget;
        relate::RelationContext ctx{oracle, {}, budget};
        relate::InhabitationStack stack;
        EXPECT_EQ(relate::decide_inhabited(And(std::move(members)), ctx, stack).answer, U);
        // The streamed text names which of the two passes failed.
        EXPECT_TRUE(budget.spent()) << (complements ? "complements" : "lists");
    }
}

// A union is inhabited once one member is; `Set(Int())` comes first, so `Lit(ONE)`, which would
// need the oracle, is never asked about and `questions` stays 0.
TEST(Inhabit, AUnionStopsOnceInhabitedAndInexact) {
    ScriptedOracle oracle(pool());
    relate::WorkBudget budget;
    relate::RelationContext ctx{oracle, {}, budget};
    relate::InhabitationStack stack;
    // The second member would need an oracle question; the set settles the union first.
    InhabitAnswer a = relate::decide_inhabited(Or({Set(Int()), Lit(ONE)}), ctx, stack);
    EXPECT_EQ(a.answer, I);
    // Stopping early does not clear the inexact mark that the set member brings.
    EXPECT_TRUE(a.inexact);
    EXPECT_EQ(oracle.questions, 0);
}

// ---------------------------------------------------------------------------------------------

struct DisjointCase {
    // One disjointness row; `a` and `b` build fresh nodes for each call.
    const char* name;
    std::function<SchemaNode()> a, b;
    bool disjoint;
};

// Each row is checked both ways round, so `disjoint` must hold for (a, b) and (b, a) alike;
// `plain_class_and_bool` lists Bool first and still expects true.
const DisjointCase DISJOINT_CASES[] = {
    {"int_and_bool", Int, Bool, false},
    {"int_and_float", Int, Float, true},
    {"list_and_tuple", [] { return List(Int()); }, [] { return Tuple({Int()}); }, true},
    {"literal_1_and_literal_1_0", [] { return Lit(ONE); }, [] { return Lit(ONE_F); }, true},
    {"equal_literals", [] { return Lit(ONE); }, [] { return Lit(ONE); }, false},
    {"two_instances", [] { return Cls(PLAIN_CLASS); }, [] { return Cls(PLAIN_BASE); }, false},
    {"nonempty_list_and_list_of_other_elements", [] { return Refine(List(Int()), {MinLen(1)}); },
     [] { return List(Str()); }, true},
    {"possibly_empty_list_and_list_of_other_elements", [] { return List(Int()); },
     [] { return List(Str()); }, false},
    {"nothing_and_anything", Nothing, Anything, true},
    {"literal_and_its_kind", [] { return Lit(ONE); }, Int, false},
    {"literal_and_another_kind", [] { return Lit(TEXT_A); }, Int, true},
    // A subclass of str may name any class as its `__class__`; None and the bools cannot.
    {"int_class_and_str", [] { return Cls(INT_CLASS); }, Str, false},
    {"int_class_and_bool", [] { return Cls(INT_CLASS); }, Bool, false},
    {"plain_class_and_str_open_world", [] { return Cls(PLAIN_BASE); }, Str, false},
    {"plain_class_and_none", [] { return Cls(PLAIN_BASE); }, NoneT, true},
    {"plain_class_and_bool", Bool, [] { return Cls(PLAIN_BASE); }, true},
    {"str_and_list_subclass", Str, [] { return Cls(LIST_SUBCLASS); }, false},
    {"literal_sets_apart", [] { return Or({Lit(ONE), Lit(TWO)}); }, [] { return Lit(THREE); },
     true},
    {"literal_sets_sharing", [] { return Or({Lit(ONE), Lit(TWO)}); },
     [] { return Or({Lit(TWO), Lit(THREE)}); }, false},
    {"union_apart_member_by_member", [] { return Or({Int(), Str()}); }, [] { return List(Int()); },
     true},
    {"empty_union", [] { return Or({}); }, Int, false},
    {"records_and_lists", [] { return Record({}); }, [] { return List(Int()); }, true},
    {"sets_and_frozensets", [] { return Set(Int()); }, [] { return FrozenSet(Int()); }, true},
    {"refinement_through_its_base", [] { return Refine(Int(), {Ge(ONE)}); }, Str, true},
    {"complement_has_no_shape", [] { return Not(Int()); }, Int, false},
};

class DisjointTable : public ::testing::TestWithParam<DisjointCase> {};

TEST_P(DisjointTable, AnswersWithTheScriptedOracle) {
    const DisjointCase& c = GetParam();
    ScriptedOracle oracle(pool());
    EXPECT_EQ(relate::nodes_disjoint(c.a(), c.b(), oracle), c.disjoint);
    EXPECT_EQ(relate::nodes_disjoint(c.b(), c.a(), oracle), c.disjoint);
}

// Only a yes is checked: a declining oracle may fail to prove disjointness, but any disjointness
// it does prove must be one the row expects.
TEST_P(DisjointTable, ADecliningOracleProvesNothingNew) {
    const DisjointCase& c = GetParam();
    ScriptedOracle blind(pool(), true);
    if (relate::nodes_disjoint(c.a(), c.b(), blind)) {
        EXPECT_TRUE(c.disjoint);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DisjointTable, ::testing::ValuesIn(DISJOINT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// For the four-member union the test expects `sure` 2 and `at_most` 4; once Int joins, `at_most`
// is the UNBOUNDED sentinel rather than a count.
TEST(DistinctValues, CountsSurelyAndAtMost) {
    ScriptedOracle oracle(pool());
    auto d = relate::distinct_value_bounds(Or({Bool(), NoneT(), Lit(ONE), Lit(NAN_F)}), oracle);
    EXPECT_EQ(d.sure, 2u);
    EXPECT_EQ(d.at_most, 4u);
    d = relate::distinct_value_bounds(Or({Int(), Bool()}), oracle);
    EXPECT_EQ(d.at_most, relate::DistinctCount::UNBOUNDED);
}

// From Ge(1), Gt(2) and Ge(2) the lower bound kept is 2, and because Gt(2) and Ge(2) tie, the
// exclusive one wins; from Le(5) and Lt(3) the upper is 3, exclusive.
TEST(TightestBounds, KeepsTheTighterAndMarksAnEqualExclusiveOne) {
    ScriptedOracle oracle(pool());
    auto b = relate::tightest_bounds(std::vector{Ge(ONE), Gt(TWO), Ge(TWO), Le(FIVE), Lt(THREE)},
                                     oracle);
    // `lower` and `upper` hold pool indices, so comparing with TWO and THREE checks which constant
    // was kept.
    EXPECT_EQ(b.lower, TWO);
    EXPECT_EQ(b.lower_flag, relate::TightBounds::exclusive);
    EXPECT_EQ(b.upper, THREE);
    EXPECT_EQ(b.upper_flag, relate::TightBounds::exclusive);
    EXPECT_TRUE(b.all_comparable);
    // A text bound cannot be ordered against an int bound, so `all_comparable` turns false while
    // Ge(1) is still kept as the lower bound.
    b = relate::tightest_bounds(std::vector{Ge(ONE), Ge(TEXT_A)}, oracle);
    EXPECT_EQ(b.lower, ONE);
    EXPECT_FALSE(b.all_comparable);
}

}  // namespace
