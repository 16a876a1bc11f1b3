// The subtype decision driven by a scripted oracle; a declined answer settles nothing.
#include <gtest/gtest.h>

#include <functional>

#include "core/relate/subtype.h"
#include "core/tests/relate_nodes.h"
#include "core/tests/scripted_oracle.h"
#include "core/util/interrupt.h"

using namespace kestrune;
using namespace kestrune::testing;
using relate::Decision;

namespace {

// Names for pool positions: each value is the index of the constant that pool() puts at the same
// place, so ONE is 0 and picks fake_int(1), while FOUR is 10 and picks fake_int(4). The names are
// not in numeric order, so a new constant must be added at the same position in both lists.
enum : uint64_t {
    ONE,
    TWO,
    THREE,
    FIVE,
    NAN_F,
    SUBCLASS,
    BASE,
    OTHER,
    BENT,
    BENT_SUB,
    FOUR,
    TEXT_A
};

// Builds a fresh constant pool for each oracle. SUBCLASS's entry names BASE by its pool index as
// its base, and BENT_SUB names BENT the same way; the class cases in the table depend on these
// links.
std::vector<FakeConstant> pool() {
    return {fake_int(1),
            fake_int(2),
            fake_int(3),
            fake_int(5),
            fake_float(NAN),
            fake_class(ShapeClass::no_shape, true, {BASE}),
            fake_class(),
            fake_class(),
            fake_class(ShapeClass::no_shape, false),
            fake_class(ShapeClass::no_shape, false, {BENT}),
            fake_int(4),
            fake_text("a")};
}

// Short names that keep the expected answers in the case table on one line.
constexpr auto P = Decision::proved;
constexpr auto R = Decision::refuted;
constexpr auto U = Decision::undecided;

// One row of the table: lhs and rhs are factories, so every run builds its own nodes; answer is
// the expected decision; and definitions, when set, supplies the recursive definitions that
// Edge(i) refers to by index.
struct SubtypeCase {
    const char* name;
    std::function<SchemaNode()> lhs, rhs;
    Decision answer;
    // Null means the case has no definitions and runs with an empty list.
    std::vector<SchemaNode> (*definitions)() = nullptr;
};

// Definitions 0 and 1 have the same shape, int or a list of itself, so Edge(0) within Edge(1) can
// only be proved by assuming the pair while comparing the list items.
std::vector<SchemaNode> two_equal_recursions() {
    return {Or({Int(), List(Edge(0))}), Or({Int(), List(Edge(1))})};
}
// Definition 1 also admits str, so Edge(0) is within Edge(1), but a plain str separates them the
// other way round.
std::vector<SchemaNode> narrow_and_wide_recursions() {
    return {Or({Int(), List(Edge(0))}), Or({Int(), Str(), List(Edge(1))})};
}

// Turns pool indices, not integer values, into literal schemas. One index gives a bare Lit;
// several give an Or of Lits in the given order. For example, {ONE, TWO} is Or({Lit(0), Lit(1)}),
// the literals 1 and 2.
SchemaNode ints(std::vector<uint64_t> indices) {
    if (indices.size() == 1) return Lit(indices[0]);
    std::vector<SchemaNode> m;
    for (uint64_t i : indices) m.push_back(Lit(i));
    return Or(std::move(m));
}

// The tests below run each row twice, once with an answering oracle and once with a declining one.
// Undecided rows are cases the decision is expected to leave open, such as a clause against a
// closed record, or two clauses that may admit a field only together. A NaN literal is expected to
// be proved within any literal list.
const SubtypeCase SUBTYPE_CASES[] = {
    {"bool_within_int", Bool, Int, P},
    {"int_not_within_bool", Int, Bool, R},
    {"int_not_within_float", Int, Float, R},
    {"nothing_within_a_record", Nothing, [] { return Record({Field("a", Int())}); }, P},
    {"anything_not_within_a_list", Anything, [] { return List(Int()); }, R},
    {"literals_within_more_literals", [] { return ints({ONE, TWO}); },
     [] { return ints({ONE, TWO, THREE}); }, P},
    {"a_literal_outside_the_list", [] { return ints({ONE, FIVE}); },
     [] { return ints({ONE, TWO}); }, R},
    {"a_nan_literal_has_no_value", [] { return Lit(NAN_F); }, [] { return ints({ONE, TWO}); }, P},
    {"literal_within_its_kind", [] { return Lit(FIVE); }, Int, P},
    {"literal_outside_another_kind", [] { return Lit(FIVE); }, Str, R},
    {"list_within_a_wider_list", [] { return List(Int()); },
     [] { return List(Or({Int(), Str()})); }, P},
    {"one_item_tuple_not_within_two", [] { return Tuple({Int()}); },
     [] { return Tuple({Int(), Int()}); }, R},
    {"fixed_tuple_within_an_open_one", [] { return Tuple({Int(), Str()}); },
     [] { return TupleOf({Int()}, Anything()); }, P},
    {"list_not_within_a_nonempty_list", [] { return List(Int()); },
     [] { return Refine(List(Int()), {MinLen(1)}); }, R},
    {"required_within_optional", [] { return Record({Field("a", Int())}); },
     [] { return Record({Field("a", Int(), false)}); }, P},
    {"optional_not_within_required", [] { return Record({Field("a", Int(), false)}); },
     [] { return Record({Field("a", Int())}); }, R},
    {"an_extra_required_field", [] { return Record({Field("a", Int()), Field("b", Str())}); },
     [] { return Record({Field("a", Int())}); }, R},
    {"a_field_of_nothing_makes_the_record_empty",
     [] { return Record({Field("a", Int()), Field("b", Nothing())}); },
     [] { return Record({Field("a", Str())}); }, P},
    {"clause_within_a_wider_clause", [] { return Record({}, {Clause(Str(), Int())}); },
     [] { return Record({}, {Clause(Str(), Or({Int(), NoneT()}))}); }, P},
    {"clause_against_a_closed_record", [] { return Record({}, {Clause(Str(), Int())}); },
     [] { return Record({}); }, U},
    {"one_clause_does_not_admit_the_field", [] { return Record({Field("a", Or({Int(), Str()}))}); },
     [] { return Record({}, {Clause(Str(), Int())}); }, R},
    {"two_clauses_may_admit_the_field_together",
     [] { return Record({Field("a", Or({Int(), Str()}))}); },
     [] { return Record({}, {Clause(Str(), Int()), Clause(Anything(), Str())}); }, U},
    {"int_or_str_not_within_int_or_bytes", [] { return Or({Int(), Str()}); },
     [] { return Or({Int(), Bytes()}); }, R},
    {"complement_of_list_int_within_complement_of_list_bool", [] { return Not(List(Int())); },
     [] { return Not(List(Bool())); }, P},
    {"complement_of_int_within_complement_of_bool", [] { return Not(Int()); },
     [] { return Not(Bool()); }, P},
    {"list_within_the_complement_of_a_tuple", [] { return List(Int()); },
     [] { return Not(Tuple({Int()})); }, P},
    {"list_not_within_the_complement_of_itself", [] { return List(Int()); },
     [] { return Not(List(Int())); }, R},
    {"back_edges_to_equal_recursions", [] { return Edge(0); }, [] { return Edge(1); }, P,
     two_equal_recursions},
    {"a_recursive_list_within_a_wider_one", [] { return Edge(0); }, [] { return Edge(1); }, P,
     narrow_and_wide_recursions},
    {"a_wider_recursive_list_not_within_the_narrower", [] { return Edge(1); },
     [] { return Edge(0); }, R, narrow_and_wide_recursions},
    {"a_pair_of_ints_against_crossed_pairs", [] { return Tuple({Int(), Int()}); },
     [] { return Or({Tuple({Int(), Str()}), Tuple({Str(), Int()})}); }, R},
    {"pairs_covered_only_by_two_rows_together", [] { return Tuple({Or({Int(), Str()}), Int()}); },
     [] { return Or({Tuple({Int(), Int()}), Tuple({Str(), Int()})}); }, P},
    {"a_tuple_with_an_empty_item", [] { return Tuple({Int(), Nothing()}); },
     [] { return Or({Tuple({Str(), Str()}), NoneT()}); }, P},
    {"subclass_within_base", [] { return Cls(SUBCLASS); }, [] { return Cls(BASE); }, P},
    {"base_not_within_subclass", [] { return Cls(BASE); }, [] { return Cls(SUBCLASS); }, R},
    {"classes_of_a_bent_metaclass", [] { return Cls(BENT_SUB); }, [] { return Cls(BENT); }, U},
    {"instance_with_attributes_against_an_unrelated_class",
     [] { return And({Cls(BASE), Object({Field("x", Int())})}); }, [] { return Cls(OTHER); }, R},
    // Objects that name a class as their `__class__` are members, and None, the bools and
    // literals of builtin values are never instances of a scripted class.
    {"none_against_a_class", [] { return NoneT(); }, [] { return Cls(BASE); }, R},
    {"bool_against_a_class", [] { return Bool(); }, [] { return Cls(BASE); }, R},
    {"class_against_a_literal", [] { return Cls(BASE); }, [] { return Lit(ONE); }, R},
    {"int_against_a_literal_list", [] { return Int(); }, [] { return Or({Lit(ONE), Lit(TWO)}); },
     R},
    {"instance_with_attributes_against_a_literal",
     [] { return And({Cls(BASE), Object({Field("x", Int())})}); }, [] { return Lit(ONE); }, R},
    {"instance_as_a_tuple_against_an_unrelated_class",
     [] { return And({Cls(BASE), Tuple({Int()})}); }, [] { return Cls(OTHER); }, R},
    {"instance_as_a_tuple_against_a_list", [] { return And({Cls(BASE), Tuple({Int()})}); },
     [] { return List(Int()); }, R},
    {"instance_as_a_tuple_within_the_tuple", [] { return And({Cls(BASE), Tuple({Int()})}); },
     [] { return Tuple({Int()}); }, P},
    {"object_missing_an_attribute", [] { return Object({Field("a", Int())}); },
     [] { return Object({Field("a", Int()), Field("b", Int())}); }, R},
    {"object_optional_against_required", [] { return Object({Field("a", Int(), false)}); },
     [] { return Object({Field("a", Int())}); }, R},
    {"object_attributes_out_of_order",
     [] { return Object({Field("b", Bool()), Field("a", Int())}); },
     [] { return Object({Field("a", Int()), Field("b", Int())}); }, P},
    {"ge_5_within_ge_3", [] { return Refine(Int(), {Ge(FIVE)}); },
     [] { return Refine(Int(), {Ge(THREE)}); }, P},
    {"ge_5_against_gt_5", [] { return Refine(Int(), {Ge(FIVE)}); },
     [] { return Refine(Int(), {Gt(FIVE)}); }, U},
    {"gt_5_within_ge_5", [] { return Refine(Int(), {Gt(FIVE)}); },
     [] { return Refine(Int(), {Ge(FIVE)}); }, P},
    {"le_3_within_lt_5", [] { return Refine(Int(), {Le(THREE)}); },
     [] { return Refine(Int(), {Lt(FIVE)}); }, P},
    {"bounds_on_anything_are_not_chained", [] { return Refine(Anything(), {Ge(FIVE)}); },
     [] { return Refine(Anything(), {Ge(THREE)}); }, U},
    {"multiple_of_4_within_multiple_of_2", [] { return Refine(Int(), {MultipleOf(FOUR)}); },
     [] { return Refine(Int(), {MultipleOf(TWO)}); }, P},
    {"multiple_of_2_against_multiple_of_4", [] { return Refine(Int(), {MultipleOf(TWO)}); },
     [] { return Refine(Int(), {MultipleOf(FOUR)}); }, U},
    {"equal_predicates", [] { return Refine(Int(), {Pred(TEXT_A)}); },
     [] { return Refine(Int(), {Pred(TEXT_A)}); }, P},
    {"different_predicates", [] { return Refine(Int(), {Pred(TEXT_A), Ge(ONE)}); },
     [] { return Refine(Int(), {Pred(ONE)}); }, U},
    {"min_length_3_within_min_length_1", [] { return Refine(Str(), {MinLen(3)}); },
     [] { return Refine(Str(), {MinLen(1)}); }, P},
    {"int_not_within_the_int_and_not_bool", Int, [] { return And({Int(), Not(Bool())}); }, R},
    {"a_refinement_outside_its_base_kind", [] { return Refine(Int(), {Ge(ONE)}); }, Str, R},
};

// What one run yields: the decision, and whether the assumption stack and nesting depth were back
// at empty and zero afterwards.
struct Outcome {
    Decision answer;
    bool stack_restored;
};

// Runs one case on fresh state: its own oracle, definitions, budget and stack, so no case can
// carry steps or assumptions into another. decline is handed to the scripted oracle.
Outcome run(const SubtypeCase& c, bool decline) {
    ScriptedOracle oracle(pool(), decline);
    std::vector<SchemaNode> defs = c.definitions ? c.definitions() : std::vector<SchemaNode>{};
    // A default budget starts at relate::RELATION_BUDGET, which the interrupt test below relies on
    // when it measures spending.
    relate::WorkBudget budget;
    relate::RelationContext ctx{oracle, defs, budget};
    relate::AssumptionStack assumptions;
    Decision d = relate::decide_subtype(c.lhs(), c.rhs(), ctx, assumptions);
    // decide_subtype must pop every assumption it pushes and unwind depth, whatever answer it
    // gives.
    return {d, assumptions.empty() && ctx.depth == 0};
}

class SubtypeTable : public ::testing::TestWithParam<SubtypeCase> {};

// Checks the expected answer and that the stack and depth were restored.
TEST_P(SubtypeTable, AnswersWithTheScriptedOracle) {
    Outcome o = run(GetParam(), false);
    EXPECT_EQ(o.answer, GetParam().answer);
    EXPECT_TRUE(o.stack_restored);
}

// A declining oracle may leave a case undecided but must never give a different firm answer. For
// example, a proved case may come back undecided but never refuted.
TEST_P(SubtypeTable, ADecliningOracleSettlesNothingNew) {
    Decision blind = run(GetParam(), true).answer;
    EXPECT_TRUE(blind == Decision::undecided || blind == GetParam().answer);
}

// Names each instance after its case, so the case names must be unique valid test identifiers.
INSTANTIATE_TEST_SUITE_P(Table, SubtypeTable, ::testing::ValuesIn(SUBTYPE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// With a budget of one step, the very same node object is proved at no cost, and a structurally
// equal copy spends the one step. Then, with nothing left, list[int] against list[str], which
// would otherwise be refuted, stays undecided.
TEST(Subtype, TheSameNodeIsProvedWithoutAStepAndACopyWithOne) {
    ScriptedOracle oracle(pool());
    relate::WorkBudget budget{1};
    relate::RelationContext ctx{oracle, {}, budget};
    relate::AssumptionStack assumptions;
    SchemaNode a = List(Int());
    EXPECT_EQ(relate::decide_subtype(a, a, ctx, assumptions), P);
    EXPECT_EQ(budget.remaining, 1u);
    SchemaNode copy = List(Int());
    EXPECT_EQ(relate::decide_subtype(a, copy, ctx, assumptions), P);
    EXPECT_EQ(budget.remaining, 0u);
    EXPECT_EQ(relate::decide_subtype(a, List(Str()), ctx, assumptions), U);
}

// A pair already on the stack is taken as proved even though list[str] is not within list[int].
TEST(Subtype, AnAssumedPairIsProvedAtOnce) {
    ScriptedOracle oracle(pool());
    relate::WorkBudget budget;
    relate::RelationContext ctx{oracle, {}, budget};
    relate::AssumptionStack assumptions;
    assumptions.emplace_back(List(Str()), List(Int()));
    EXPECT_EQ(relate::decide_subtype(List(Str()), List(Int()), ctx, assumptions), P);
    // The caller's entry is left in place; decide_subtype removes only what it pushed.
    EXPECT_EQ(assumptions.size(), 1u);
}

// The answer may be proved or undecided but never refuted, and depth must unwind to zero even when
// the search is cut off.
TEST(Subtype, AnUnfinishedRecursionNeverRefutesPastTheDepthLimit) {
    // Each unfolding meets a new pair, so only the nesting limit ends the search.
    std::vector<SchemaNode> defs{List(Edge(0)), List(Edge(1))};
    ScriptedOracle oracle(pool());
    relate::WorkBudget budget;
    relate::RelationContext ctx{oracle, defs, budget};
    relate::AssumptionStack assumptions;
    SchemaNode lhs = Edge(0);
    SchemaNode rhs = Edge(1);
    // 3000 levels of lists around Edge(1), which the test takes to be deeper than the nesting
    // limit, so each unfolding against Edge(0) = list[Edge(0)] meets a new pair.
    for (int i = 0; i < 3000; ++i) rhs = List(std::move(rhs));
    Decision d = relate::decide_subtype(lhs, rhs, ctx, assumptions);
    EXPECT_NE(d, R);
    EXPECT_EQ(ctx.depth, 0u);
}

// Checks that once a row covers the items, later rows are not looked at: the budget spent with
// both rows equals the budget spent with the covering row alone.
TEST(SubtypeMembers, TheFirstCoveringRowSettlesWithoutTheRest) {
    ScriptedOracle oracle(pool());
    relate::WorkBudget budget;
    relate::RelationContext ctx{oracle, {}, budget};
    relate::AssumptionStack assumptions;
    std::vector<SchemaNode> items{Int(), Str()};
    std::vector<SchemaNode> covering{Int(), Str()};
    std::vector<SchemaNode> later{Anything(), Anything()};
    std::vector<std::span<const SchemaNode>> rows{covering, later};
    // All three calls share one budget, so it is reset to this value before each measured call.
    uint64_t before = budget.remaining;
    EXPECT_EQ(relate::subtype_members(items, rows, ctx, assumptions), P);
    std::vector<std::span<const SchemaNode>> alone{covering};
    budget.remaining = before;
    EXPECT_EQ(relate::subtype_members(items, alone, ctx, assumptions), P);
    uint64_t spent_alone = before - budget.remaining;
    budget.remaining = before;
    // Repeats the two-row call on the reset budget so its spending can be compared with the
    // single-row call.
    relate::subtype_members(items, rows, ctx, assumptions);
    EXPECT_EQ(before - budget.remaining, spent_alone);
}

// Every tuple of `n` items, each int or str: together they cover a tuple of `n` items of
// int | str, and splitting that tuple among them takes many thousand steps.
struct CrossedRows {
    // Owns every row. rows holds spans into these vectors, so copying a CrossedRows leaves the
    // copy's spans viewing the original's items.
    std::vector<std::vector<SchemaNode>> items;
    std::vector<std::span<const SchemaNode>> rows;

    // Row number bits picks str at position k when bit k is set, and int otherwise. For n = 2,
    // bits 0 to 3 give (int,int), (str,int), (int,str) and (str,str); n items give 2^n rows.
    explicit CrossedRows(size_t n) {
        for (size_t bits = 0; bits < (size_t{1} << n); ++bits) {
            std::vector<SchemaNode> row;
            for (size_t k = 0; k < n; ++k) row.push_back(bits >> k & 1 ? Str() : Int());
            items.push_back(std::move(row));
        }
        // Spans are taken only after items has stopped growing, so they view the final row
        // storage.
        for (const auto& row : items) rows.emplace_back(row);
    }
};

// Counts hook calls for the whole run. Nothing else in this file changes it, so the test below can
// expect exactly one call.
int interrupt_calls = 0;
// Interrupt hook that asks for a stop every time it is polled.
bool interrupt_always() {
    ++interrupt_calls;
    return true;
}

// Six int | str items against the 64 crossed rows. Without the hook, the proof spends more than
// INTERRUPT_POLL_STEPS steps, so a poll is reached. With a hook that always interrupts, the first
// poll ends the search as undecided and empties the budget.
TEST(Subtype, AnInterruptSpendsTheBudgetAndLeavesTheQueryUndecided) {
    CrossedRows crossed(6);
    std::vector<SchemaNode> items(6, Or({Int(), Str()}));
    // Each run gets its own oracle, context and stack but uses the budget passed in, so the two
    // runs can be compared.
    auto run = [&](relate::WorkBudget& budget) {
        ScriptedOracle oracle(pool());
        relate::RelationContext ctx{oracle, {}, budget};
        relate::AssumptionStack assumptions;
        return relate::subtype_members(items, crossed.rows, ctx, assumptions);
    };
    relate::WorkBudget whole;
    EXPECT_EQ(run(whole), P);
    EXPECT_GT(relate::RELATION_BUDGET - whole.remaining, uint64_t{INTERRUPT_POLL_STEPS});

    // Installed only for the second run and removed before the checks, so later tests run without
    // it.
    set_interrupt_hook(&interrupt_always);
    relate::WorkBudget interrupted;
    Decision d = run(interrupted);
    set_interrupt_hook(nullptr);
    EXPECT_EQ(d, U);
    EXPECT_EQ(interrupted.remaining, 0u);
    EXPECT_EQ(interrupt_calls, 1);
}

}  // namespace
