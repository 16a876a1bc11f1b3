// The descriptor stage of the relation queries: inclusion and emptiness decided on translated
// tables, recursion proved but never refuted, and the thread's descriptor budget left as found
// whatever the caller had set.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/descr/budget.h"
#include "core/descr/table_ops.h"
#include "core/relate/fallback.h"
#include "core/relate/translate.h"
#include "core/tests/relate_nodes.h"
#include "core/tests/schema_universe.h"

using namespace kestrune;
using namespace kestrune::testing;
using relate::Decision;

namespace {

// Indices into the oracle's pool, not the integers themselves: I_5 is entry 3, which pool_entries
// fills with pool_int(5), and POOL_SIZE counts the five entries and sizes that vector.
enum Pool : uint64_t { I_0, I_1, I_3, I_5, OPAQUE, POOL_SIZE };

// Fills the pool in enum order so each enumerator names its own entry; the cases that hold
// Lit(OPAQUE) expect it to keep their side from being decided on tables.
std::vector<PoolEntry> pool_entries() {
    std::vector<PoolEntry> p(POOL_SIZE);
    p[I_0] = pool_int(0);
    p[I_1] = pool_int(1);
    p[I_3] = pool_int(3);
    p[I_5] = pool_int(5);
    p[OPAQUE] = pool_opaque();
    return p;
}

// Integers between two pool entries, both bounds inclusive: IntRange(I_0, I_5) admits 0 through 5.
SchemaNode IntRange(uint64_t lo, uint64_t hi) { return Refine(Int(), {Ge(lo), Le(hi)}); }

// Empty, but only a negated slot says so: its lines must be made positive, which costs budget.
SchemaNode empty_behind_a_negated_slot() { return Not(Or({Anything(), Lit(I_1)})); }

// R = int | (str & R): a recursion whose cut branches widen to str and narrow to nothing, so
// that its unrolled tables stay within the scalar slots.
std::vector<SchemaNode> int_or_str() { return {Or({Int(), And({Str(), Edge(0)})})}; }

// E = int & str & E, empty however it is unrolled.
std::vector<SchemaNode> empty_recursion() { return {And({Int(), Str(), Edge(0)})}; }

// Nodes and definitions are held as factories so each parameterised run builds its own; expected
// must come out the same at every caller budget the suite pairs the case with.
struct InclusionCase {
    const char* name;
    std::function<SchemaNode()> lhs, rhs;
    std::function<std::vector<SchemaNode>()> definitions;
    Decision expected;
};

// Used by the cases without recursion; with it a placeholder has no definition to stand for.
std::vector<SchemaNode> none() { return {}; }

// Refuted appears only where both sides translate and neither recurses; the first case is proved
// because the bounds 5..3 leave the left side empty, so the opaque right side never matters.
const InclusionCase INCLUSION_CASES[] = {
    {"an_empty_left_side_is_within_an_untranslatable_right",
     [] { return Refine(Int(), {Ge(I_5), Le(I_3)}); }, [] { return Lit(OPAQUE); }, none,
     Decision::proved},
    {"emptiness_that_costs_budget", empty_behind_a_negated_slot, [] { return Lit(OPAQUE); }, none,
     Decision::proved},
    {"disjoint_kinds", Int, Str, none, Decision::refuted},
    {"a_range_within_a_union_of_ranges", [] { return IntRange(I_0, I_5); },
     [] { return Or({IntRange(I_0, I_3), Refine(Int(), {Gt(I_3)})}); }, none, Decision::proved},
    {"a_range_past_a_union_of_ranges", [] { return IntRange(I_0, I_5); },
     [] { return Or({IntRange(I_0, I_1), IntRange(I_3, I_5)}); }, none, Decision::refuted},
    {"an_untranslatable_left_side", [] { return Or({Int(), Lit(OPAQUE)}); }, Anything, none,
     Decision::undecided},
    {"an_untranslatable_right_side", Int, [] { return Or({Int(), Lit(OPAQUE)}); }, none,
     Decision::undecided},
    {"a_recursive_left_side_is_proved_within", [] { return Edge(0); },
     [] { return Or({Int(), Str()}); }, int_or_str, Decision::proved},
    {"a_recursive_left_side_is_never_refuted", [] { return Edge(0); }, Int, int_or_str,
     Decision::undecided},
    {"a_recursive_right_side_is_proved_to_hold", Int, [] { return Edge(0); }, int_or_str,
     Decision::proved},
    {"a_recursive_right_side_is_never_refuted", Str, [] { return Edge(0); }, int_or_str,
     Decision::undecided},
    {"an_empty_recursion_is_within_anything", [] { return Edge(0); }, Nothing, empty_recursion,
     Decision::proved},
    {"without_definitions_a_placeholder_is_untranslatable", Int,
     [] { return Or({Int(), SchemaNode::placeholder(0)}); }, none, Decision::undecided},
};

class Inclusion
    : public ::testing::TestWithParam<std::tuple<InclusionCase, uint64_t /* caller budget */>> {};

TEST_P(Inclusion, DecidesOnTablesAndLeavesTheBudgetAsFound) {
    // before is the caller's budget; the window below installs it on this thread for the test's
    // scope, so the answer and the budget afterwards are both checked against what the caller set.
    const auto& [c, before] = GetParam();
    PoolTestOracle oracle(pool_entries());
    std::vector<SchemaNode> defs = c.definitions();
    descr::DescrWindow caller(before);
    // The same decision is expected at budget 0, so the stage must not depend on the caller's
    // budget for the work it does.
    EXPECT_EQ(relate::decide_inclusion_by_tables(c.lhs(), c.rhs(), oracle, defs), c.expected);
    EXPECT_EQ(descr::descr_budget_left(), before);
}

// Test names allow only letters, digits and underscores, so the unlimited budget gets a word
// instead of its numeric value.
std::string budget_name(uint64_t b) {
    return b == descr::DESCR_UNLIMITED ? "unlimited" : std::to_string(b);
}

// Every case runs at three caller budgets, unlimited, 0 and 7: thirteen cases give thirty-nine
// tests.
INSTANTIATE_TEST_SUITE_P(DescriptorStage, Inclusion,
                         ::testing::Combine(::testing::ValuesIn(INCLUSION_CASES),
                                            ::testing::Values(descr::DESCR_UNLIMITED, uint64_t{0},
                                                              uint64_t{7})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_budget_" +
                                    budget_name(std::get<1>(info.param));
                         });

// shown_empty is false both for inhabited nodes and for nodes the tables cannot decide, such as
// the untranslatable and the widened recursion cases.
struct EmptinessCase {
    const char* name;
    std::function<SchemaNode()> node;
    std::function<std::vector<SchemaNode>()> definitions;
    bool shown_empty;
};

// The second case is empty because only 4 and 5 lie in (3, 5] and neither is a multiple of 3;
// seven cases at three budgets make twenty-one tests.
const EmptinessCase EMPTINESS_CASES[] = {
    {"crossed_bounds", [] { return Refine(Int(), {Ge(I_5), Le(I_3)}); }, none, true},
    {"a_multiple_of_three_between_four_and_five",
     [] { return Refine(Int(), {Gt(I_3), Le(I_5), MultipleOf(I_3)}); }, none, true},
    {"emptiness_that_costs_budget", empty_behind_a_negated_slot, none, true},
    {"a_range", [] { return IntRange(I_0, I_1); }, none, false},
    {"untranslatable", [] { return And({Int(), Lit(OPAQUE)}); }, none, false},
    {"a_recursion_widened", [] { return Edge(0); }, int_or_str, false},
    {"an_empty_recursion", [] { return Edge(0); }, empty_recursion, true},
};

class Emptiness
    : public ::testing::TestWithParam<std::tuple<EmptinessCase, uint64_t /* caller budget */>> {};

TEST_P(Emptiness, ShowsOnlyEmptyTablesAndLeavesTheBudgetAsFound) {
    const auto& [c, before] = GetParam();
    PoolTestOracle oracle(pool_entries());
    std::vector<SchemaNode> defs = c.definitions();
    descr::DescrWindow caller(before);
    // As in the inclusion test, the budget must come back as the caller set it, whether or not
    // emptiness was shown.
    EXPECT_EQ(relate::tables_show_empty(c.node(), oracle, defs), c.shown_empty);
    EXPECT_EQ(descr::descr_budget_left(), before);
}

INSTANTIATE_TEST_SUITE_P(DescriptorStage, Emptiness,
                         ::testing::Combine(::testing::ValuesIn(EMPTINESS_CASES),
                                            ::testing::Values(descr::DESCR_UNLIMITED, uint64_t{0},
                                                              uint64_t{7})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_budget_" +
                                    budget_name(std::get<1>(info.param));
                         });

TEST(DescriptorStage, TheCostlyEmptinessNeedsTheBudgetItsWindowGives) {
    // The case above is shown empty at a caller budget of 0 only because its test runs in a
    // window of its own: under the caller's budget it stays undecided.
    PoolTestOracle oracle(pool_entries());
    // A local copy of the default fuel, handed to the translation together with the default depth.
    uint32_t fuel = descr::TRANSLATE_FUEL;
    std::optional<descr::DescrTable> t;
    {
        // Translation runs under a default window that closes before the checks; the table it
        // yields is kept in t and outlives that window.
        descr::DescrWindow window;
        t = relate::translate_node(empty_behind_a_negated_slot(), oracle, fuel,
                                   descr::TRANSLATE_DEPTH);
    }
    ASSERT_TRUE(t.has_value());
    {
        // With no budget the negated slot cannot be made positive, so the table is left undecided
        // rather than called empty.
        descr::DescrWindow starved(0);
        EXPECT_EQ(descr::decide_table_inhabited(*t), relate::Inhabitation::undecided);
    }
    // A default window gives enough budget to reach the empty answer.
    descr::DescrWindow window;
    EXPECT_EQ(descr::decide_table_inhabited(*t), relate::Inhabitation::empty);
}

TEST(DescriptorStage, AQueryAfterStructuralWorkKeepsTheAnswerAndTheBudget) {
    // The whole query: the structural procedure cannot split a range over a union of ranges
    // without the oracle, so the tables decide it.
    PoolTestOracle oracle(pool_entries());
    relate::WorkBudget budget;
    // Empty braces: no definitions for these non-recursive nodes.
    relate::RelationContext ctx{oracle, {}, budget};
    // A caller budget of 11 that both queries must leave unchanged.
    descr::DescrWindow caller(11);
    EXPECT_EQ(relate::decide_inclusion(IntRange(I_0, I_5),
                                       Or({IntRange(I_0, I_3), Refine(Int(), {Gt(I_3)})}), ctx),
              Decision::proved);
    // Only 4 lies strictly between 3 and 5, and it is not a multiple of 5, so the node is empty.
    EXPECT_TRUE(
        relate::decide_is_empty(Refine(Int(), {Gt(I_3), Lt(I_5), MultipleOf(I_5)}), oracle, {}));
    EXPECT_EQ(descr::descr_budget_left(), 11u);
}

}  // namespace
