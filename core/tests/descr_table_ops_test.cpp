// Table, slot and line operations: full atoms, line complements, atom combination, line-union
// normal form and meet, table meet, join and complement, inhabitation, line emptiness, the slot
// builders, where each spends the budget, and give-ups on pathological inputs.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/descr/budget.h"
#include "core/descr/order.h"
#include "core/descr/refinement_ops.h"
#include "core/descr/seq_ops.h"
#include "core/descr/set_ops.h"
#include "core/descr/table_ops.h"
#include "core/tests/descr_universe.h"
#include "core/util/fault.h"

namespace kestrune::descr {
namespace {

using relate::BuiltinBase;
using relate::ClassInfo;
using relate::Inhabitation;
using namespace universe;

// A; B(A); C; I(int); S(str).
const ClassInfo A = test_class(1, {1});
// B's second list holds 1 as well as 2, and the excluded_ancestor cases below rely on that:
// excluding A also rules out B.
const ClassInfo B = test_class(2, {1, 2});
const ClassInfo C = test_class(3, {3});
const ClassInfo I = test_class(4, {4}, BuiltinBase::int_base, KIND_INT);
const ClassInfo S = test_class(5, {5}, BuiltinBase::str_base, KIND_STR);

// The values go through of_int and atom_of_values under KIND_INT, so the result is the int atom
// holding exactly these values, as the tests compare it.
DescrAtom ints(std::vector<int64_t> values) {
    std::vector<UValue> vs;
    for (int64_t v : values) vs.push_back(of_int(v));
    return atom_of_values(KIND_INT, vs);
}

// With negated false, the line stands for the atom under any one of the refinements, so an empty
// list is a false part and an empty line. With negated true, it is the atom under none of them, so
// an empty negated list is true.
DescrLine line(DescrAtom atom, std::vector<Refinement> refinements, bool negated = false) {
    DescrLine l;
    l.atom = std::move(atom);
    l.refinements = std::move(refinements);
    l.negated = negated;
    return l;
}

// Other objects have no value atom, so a presence atom stands in for the whole line: true for
// every other object, false for none.
DescrLine presence(bool present) { return plain_line(PresenceAtom{present}); }

// Only the named kind's slot is touched; every other slot keeps its default, so the table says
// nothing about other kinds.
DescrTable with_slot(uint8_t kind, std::vector<DescrLine> lines, bool negated = false) {
    DescrTable t;
    t.slot_of_kind(kind).lines = std::move(lines);
    t.slot_of_kind(kind).negated = negated;
    return t;
}

// The default table is the empty description: complement_table turns it into full_table and back.
bool is_empty_table(const DescrTable& t) { return t == DescrTable{}; }

// Twelve kinds, with KIND_OTHER last. The kind loops below run over this list, so a kind added
// elsewhere goes untested until it is added here.
const std::vector<uint8_t> ALL_KINDS = {KIND_NONE, KIND_BOOL,      KIND_INT,  KIND_FLOAT,
                                        KIND_STR,  KIND_BYTES,     KIND_LIST, KIND_TUPLE,
                                        KIND_SET,  KIND_FROZENSET, KIND_DICT, KIND_OTHER};

// --- Full atoms and line complements ------------------------------------------------------------

TEST(FullAtom, EachKindHasItsVariantAndFullTableHoldsItsLines) {
    // Each kind's slot in full_table is a single non-negated full line whose refinement part is
    // one default Refinement, the true part.
    DescrTable full = full_table();
    for (uint8_t kind : ALL_KINDS) {
        SCOPED_TRACE(int(kind));
        EXPECT_EQ(full_atom(kind).kind(), kind_atom(kind));
        EXPECT_EQ(full.slot_of_kind(kind).lines, std::vector<DescrLine>{full_line(kind)});
        EXPECT_FALSE(full.slot_of_kind(kind).negated);
        EXPECT_EQ(full_line(kind).refinements, std::vector<Refinement>{Refinement{}});
    }
    // Other objects have only the presence atom, so their full atom is presence true.
    EXPECT_EQ(full_atom(KIND_OTHER), DescrAtom(PresenceAtom{true}));
    // A code that is not a valid kind reaches the InternalFault path rather than giving a default
    // atom.
    EXPECT_THROW(full_atom(11), InternalFault);
}

TEST(ComplementLine, IntSingletonGivesOtherIntsAndAnEmptySecondLine) {
    // A line's complement comes as two lines: the atom's complement under a true part, and the
    // full atom under the complement of the refinement part.
    std::array<DescrLine, 2> c = complement_line(plain_line(ints({5})), KIND_INT);
    EXPECT_TRUE(atom_eq(c[0].atom, intset_complement(std::get<IntSet>(ints({5})))));
    EXPECT_EQ(c[0].refinements, std::vector<Refinement>{Refinement{}});
    EXPECT_FALSE(c[0].negated);
    // The plain line's refinement part is true, so "fails it" is the false part.
    EXPECT_TRUE(atom_eq(c[1].atom, intset_full()));
    EXPECT_TRUE(c[1].refinements.empty());
    EXPECT_FALSE(c[1].negated);
}

TEST(ComplementLine, OtherObjectsUsePresenceAtoms) {
    // The kind code here selects presence atoms. The complement of presence true is presence
    // false, and the complement of requiring A is excluding A, still as a positive line.
    std::array<DescrLine, 2> c = complement_line(line(PresenceAtom{true}, {requiring({A})}), 255);
    EXPECT_EQ(c[0], presence(false));
    EXPECT_EQ(c[1], line(PresenceAtom{true}, {requiring({}, {A})}));
}

TEST(ComplementLine, KeepsTheNegatedFormWhenItsPositiveFormGivesUp) {
    DescrLine l = line(PresenceAtom{true}, {requiring({A})});
    // With a zero budget, turning "not requiring A" into a positive refinement needs steps it
    // cannot take. The second line therefore keeps the original list with the negated flag set
    // instead of giving up.
    DescrWindow window(0);
    std::array<DescrLine, 2> c = complement_line(l, KIND_NONE);
    EXPECT_EQ(c[1], line(PresenceAtom{true}, {requiring({A})}, true));
}

TEST(ComplementLine, TwoRefinementsStayNegated) {
    // Two refinements form a union, and its complement is a meet of two negations. Even with
    // budget it stays in negated form, unlike the single-refinement case above.
    DescrLine l = line(PresenceAtom{true}, {requiring({A}), requiring({C})});
    std::array<DescrLine, 2> c = complement_line(l, KIND_NONE);
    EXPECT_EQ(c[1], line(PresenceAtom{true}, l.refinements, true));
}

TEST(PositiveSlotLines, EmptyIsTheFullLineAndTheFullLineIsEmpty) {
    for (uint8_t kind : {KIND_NONE, KIND_INT, KIND_STR, KIND_LIST, KIND_SET, KIND_OTHER}) {
        SCOPED_TRACE(int(kind));
        // positive_slot_lines rewrites a negated slot's lines as positive ones. Not nothing is the
        // one full line, and not the full line is no line.
        EXPECT_EQ(positive_slot_lines({}, kind), std::vector<DescrLine>{full_line(kind)});
        std::vector<DescrLine> full = {full_line(kind)};
        EXPECT_EQ(positive_slot_lines(full, kind), std::vector<DescrLine>{});
    }
}

TEST(PositiveSlotLines, AtZeroBudgetOnlyTheEmptySlotIsAnswered) {
    // The window lasts to the end of the test, so both calls run with no steps to spend.
    DescrWindow window(0);
    EXPECT_EQ(positive_slot_lines({}, KIND_INT), std::vector<DescrLine>{full_line(KIND_INT)});
    std::vector<DescrLine> one = {plain_line(ints({1}))};
    // A non-empty slot needs products, which cost steps, so the answer is nullopt, a give-up, not
    // an empty list.
    EXPECT_EQ(positive_slot_lines(one, KIND_INT), std::nullopt);
}

// --- Atom combination ---------------------------------------------------------------------------

struct AtomCase {
    // An empty meet or join optional means combine_atoms is expected to give up for that
    // operation.
    const char* name;
    DescrAtom lhs, rhs;
    std::optional<DescrAtom> meet, join;
};

// Lets gtest name a failing case by its label instead of dumping the atoms' bytes.
void PrintTo(const AtomCase& c, std::ostream* os) { *os << c.name; }

class CombineAtoms : public ::testing::TestWithParam<AtomCase> {};

TEST_P(CombineAtoms, MeetAndJoin) {
    const AtomCase& c = GetParam();
    auto meet = combine_atoms(c.lhs, c.rhs, TableOp::meet);
    auto join = combine_atoms(c.lhs, c.rhs, TableOp::join);
    // The presence of a result is checked with ASSERT first, so the dereferences below never touch
    // an absent result.
    ASSERT_EQ(meet.has_value(), c.meet.has_value());
    ASSERT_EQ(join.has_value(), c.join.has_value());
    if (meet) {
        EXPECT_TRUE(atom_eq(*meet, *c.meet));
    }
    if (join) {
        EXPECT_TRUE(atom_eq(*join, *c.join));
    }
}

// Presence atoms combine as and/or. Bool atoms combine as flag sets, where false meets true in
// BoolAtom{0}, no bool. Int atoms combine as set intersection and union. Differing variants and
// these two moduli make both operations give up. Records: the top line meets nothing to nothing
// and joins to the top line.
INSTANTIATE_TEST_SUITE_P(
    Cases, CombineAtoms,
    ::testing::Values(
        AtomCase{"presence_1_1", PresenceAtom{true}, PresenceAtom{true}, PresenceAtom{true},
                 PresenceAtom{true}},
        AtomCase{"presence_1_0", PresenceAtom{true}, PresenceAtom{false}, PresenceAtom{false},
                 PresenceAtom{true}},
        AtomCase{"presence_0_1", PresenceAtom{false}, PresenceAtom{true}, PresenceAtom{false},
                 PresenceAtom{true}},
        AtomCase{"presence_0_0", PresenceAtom{false}, PresenceAtom{false}, PresenceAtom{false},
                 PresenceAtom{false}},
        AtomCase{"bools", BoolAtom{BOOL_FALSE}, BoolAtom{BOOL_TRUE}, BoolAtom{0},
                 BoolAtom{BOOL_BOTH}},
        AtomCase{"ints", ints({1, 2}), ints({2, 3}), ints({2}), ints({1, 2, 3})},
        AtomCase{"variants_differ", BoolAtom{BOOL_TRUE}, ints({1}), std::nullopt, std::nullopt},
        AtomCase{"moduli_past_the_cap", *intset_multiple_of(4096), *intset_multiple_of(3),
                 std::nullopt, std::nullopt},
        AtomCase{"records", RecordAtom{{RecordLine::top()}, false}, RecordAtom{{}, false},
                 RecordAtom{{}, false}, RecordAtom{{RecordLine::top()}, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CombineAtoms, UnionOfPositiveSetAtomsIsTheirNormalisedConcatenation) {
    // a describes sets whose elements lie in {1}, b sets whose elements are None. Neither has
    // negative tables.
    SetLine a{share_table(table_of_values({of_int(1)})), {}};
    SetLine b{share_table(table_of_values({none()})), {}};
    auto joined = combine_atoms(SetAtom{{a}, false}, SetAtom{{b}, false}, TableOp::join);
    ASSERT_TRUE(joined);
    const SetAtom& s = std::get<SetAtom>(*joined);
    EXPECT_FALSE(s.negated);
    // Joining two positive set atoms is the same as normalising their lines put side by side; no
    // complement is taken.
    EXPECT_EQ(s.lines, *simplify_set_lines({a, b}));
}

TEST(CombineAtoms, UnionWithANegatedSetAtomGoesThroughComplements) {
    // Every set except those inside {1}, joined with the sets inside {1}: every set.
    SetLine in_one{share_table(table_of_values({of_int(1)})), {}};
    // A negated atom joined with a positive one cannot be concatenated. The test checks the result
    // by meaning instead: every set built from the element pool is in it, and its complement is
    // surely empty.
    auto joined = combine_atoms(SetAtom{{in_one}, true}, SetAtom{{in_one}, false}, TableOp::join);
    ASSERT_TRUE(joined);
    const SetAtom& s = std::get<SetAtom>(*joined);
    for (const UValue& v : all_sets_of(KIND_SET, element_pool()))
        EXPECT_TRUE(in_atom(*joined, v)) << v.repr();
    EXPECT_EQ(atom_inhabited(complement_set_atom(s)), Inhabitation::empty);
}

// --- Line-union normal form ---------------------------------------------------------------------

TEST(SimplifyLines, EmptyAndSingleUnionsComeBackAsTheyAre) {
    // An empty union comes back as an empty list, not as a give-up.
    EXPECT_EQ(simplify_lines({}), std::vector<DescrLine>{});
    // One survivor is neither sorted nor normalised further: its duplicate Refinements stay.
    DescrLine l = line(ints({1}), {requiring({A}), requiring({A})});
    EXPECT_EQ(simplify_lines({l}), std::vector<DescrLine>{l});
}

TEST(SimplifyLines, DropsSurelyEmptyLines) {
    // A default FloatIntervalList holds no interval and no NaN (see nan_only below), so it has no
    // float.
    FloatIntervalList no_float;
    const std::vector<DescrLine> empty_lines = {
        line(intset_full(), {}),  // false refinement part, full atom
        presence(false),
        plain_line(BoolAtom{0}),
        plain_line(intset_empty()),
        plain_line(no_float),
        plain_line(complement_dfa(*universal_dfa())),
        line(PresenceAtom{true}, {requiring({A}, {A})}),
        line(PresenceAtom{true}, {requiring({B}, {A})}),
        line(PresenceAtom{true}, {with_attribute("x", empty_shared_table(), false)}),
    };
    for (const DescrLine& l : empty_lines) {
        // The trace label is the line's index in empty_lines, found by pointer difference, so a
        // failure names which entry failed.
        SCOPED_TRACE(::testing::PrintToString(&l - empty_lines.data()));
        EXPECT_EQ(simplify_lines({l}), std::vector<DescrLine>{});
        EXPECT_TRUE(line_is_empty(l));
    }
}

TEST(SimplifyLines, MergesAtomsOfLinesWithEqualRefinementParts) {
    // Both lines have the same true refinement part, so their atoms merge by union into one line,
    // {1, 2}.
    auto merged = simplify_lines({plain_line(ints({1})), plain_line(ints({2}))});
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->size(), 1u);
    EXPECT_TRUE(atom_eq((*merged)[0].atom, ints({1, 2})));

    // Equal lists under different flags, or different lists, mean different things.
    std::vector<DescrLine> apart = {line(ints({1}), {requiring({A})}),
                                    line(ints({2}), {requiring({A})}, true),
                                    line(ints({3}), {requiring({C})})};
    // The first two lines share a list but differ in the negated flag, and the third has another
    // list. No pair may merge, so all three stay.
    auto kept = simplify_lines(apart);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 3u);
}

TEST(SimplifyLines, DropsDuplicatesAndSorts) {
    // The two presence(true) lines are equal, so one goes. The two survivors come out in cmp_line
    // order.
    auto out = simplify_lines(
        {presence(true), line(PresenceAtom{true}, {requiring({A})}), presence(true)});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u);
    EXPECT_TRUE(cmp_line((*out)[0], (*out)[1]) < 0);
}

TEST(SimplifyLines, KeepsLinesItCannotDecide) {
    // Sets of tuples other than the empty one: there are such sets, but naming an element is
    // beyond the set-line test, so the atom is undecided and must stay.
    DescrTable tuples = with_slot(KIND_TUPLE, {full_line(KIND_TUPLE)});
    // The positive table allows every tuple, and the negative one excludes sets lying inside {()}.
    // atom_inhabited says undecided, so simplify_lines must not drop the line as empty.
    SetLine l{share_table(std::move(tuples)), {share_table(table_of_values({tuple_of({})}))}};
    DescrLine set_line = plain_line(SetAtom{{l}, false});
    ASSERT_EQ(atom_inhabited(set_line.atom), Inhabitation::undecided);
    EXPECT_EQ(simplify_lines({set_line}), std::vector<DescrLine>{set_line});

    // A negated refinement part at zero budget cannot be made positive: undecided, kept.
    DescrLine negated = line(PresenceAtom{true}, {requiring({A})}, true);
    // With no budget, the negated part cannot be made positive to test it, so its emptiness stays
    // undecided and the line is kept.
    DescrWindow window(0);
    EXPECT_EQ(simplify_lines({negated}), std::vector<DescrLine>{negated});
}

// Each line requires its own fresh class (ids from 100), so no two lines merge. Every input line
// survives, and the count alone decides whether the cap is hit.
class LineCap : public ::testing::TestWithParam<size_t> {};

TEST_P(LineCap, AtMostMaxLinesSurvive) {
    std::vector<DescrLine> lines;
    for (size_t i = 0; i < GetParam(); ++i)
        lines.push_back(line(PresenceAtom{true},
                             {requiring({test_class(uint32_t(100 + i), {uint32_t(100 + i)})})}));
    auto out = simplify_lines(lines);
    // At or below MAX_LINES, simplify_lines returns every line. Above it, simplify_lines gives up
    // instead of cutting the union.
    EXPECT_EQ(out.has_value(), GetParam() <= MAX_LINES);
    if (out) {
        EXPECT_EQ(out->size(), GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LineCap, ::testing::Values(255, 256, 257),
                         [](const auto& info) { return std::to_string(info.param) + "_lines"; });

// --- Line meet ----------------------------------------------------------------------------------

TEST(MeetLines, AnEmptySideIsEmptyAndFreeEvenAtZeroBudget) {
    // Under a zero budget, a meet with an empty side returns empty without spending. Two non-empty
    // sides need a product step, so that meet gives up.
    DescrWindow window(0);
    std::vector<DescrLine> some = {presence(true)};
    EXPECT_EQ(meet_lines({}, some), std::vector<DescrLine>{});
    EXPECT_EQ(meet_lines(some, {}), std::vector<DescrLine>{});
    EXPECT_EQ(meet_lines(some, some), std::nullopt);
}

TEST(MeetLines, GivesUpOnVariantsThatDiffer) {
    // Pairing the int line with the bool line would combine differing variants, so the whole meet
    // gives up even though the bool pair alone is fine.
    std::vector<DescrLine> l = {plain_line(BoolAtom{BOOL_TRUE}), plain_line(ints({1}))};
    std::vector<DescrLine> r = {plain_line(BoolAtom{BOOL_BOTH})};
    EXPECT_EQ(meet_lines(l, r), std::nullopt);
}

TEST(MeetLines, DropsEmptyProductsAndMergesEqualRefinements) {
    std::vector<DescrLine> f = {plain_line(BoolAtom{BOOL_FALSE})};
    std::vector<DescrLine> t = {plain_line(BoolAtom{BOOL_TRUE})};
    // False meets true in BoolAtom{0}, a surely empty product, so it is dropped, leaving no line.
    EXPECT_EQ(meet_lines(f, t), std::vector<DescrLine>{});

    std::vector<DescrLine> l = {plain_line(ints({1})), plain_line(ints({2}))};
    std::vector<DescrLine> r = {plain_line(intset_full())};
    // Both products keep the true part, so they merge into one line whose atom is {1} ∪ {2}.
    auto met = meet_lines(l, r);
    ASSERT_TRUE(met);
    ASSERT_EQ(met->size(), 1u);
    EXPECT_TRUE(atom_eq((*met)[0].atom, ints({1, 2})));
}

TEST(MeetLines, NegatedSidesSubtractTheirRefinements) {
    std::vector<DescrLine> positive = {line(PresenceAtom{true}, {requiring({A})})};
    // A negated line with no refinements has a true part, so meeting with it leaves the positive
    // side as it was.
    std::vector<DescrLine> negated_none = {line(PresenceAtom{true}, {}, true)};
    EXPECT_EQ(meet_lines(positive, negated_none), positive);

    std::vector<DescrLine> not_a = {line(PresenceAtom{true}, {requiring({A})}, true)};
    std::vector<DescrLine> not_c = {line(PresenceAtom{true}, {requiring({C})}, true)};
    // Not requiring A, and not requiring C, becomes one positive Refinement that excludes both A
    // and C.
    auto met = meet_lines(not_a, not_c);
    ASSERT_TRUE(met);
    EXPECT_EQ(*met, std::vector<DescrLine>{line(PresenceAtom{true}, {requiring({}, {A, C})})});
}

TEST(MeetLines, IntegerModuliMeetOverTheirLeastCommonMultiple) {
    std::vector<DescrLine> l = {plain_line(*intset_multiple_of(64))};
    std::vector<DescrLine> r = {plain_line(*intset_multiple_of(96))};
    // Multiples of 64 meet multiples of 96 in multiples of their least common multiple: 64 = 2^6
    // and 96 = 2^5·3, so the lcm is 2^6·3 = 192.
    auto met = meet_lines(l, r);
    ASSERT_TRUE(met);
    ASSERT_EQ(met->size(), 1u);
    EXPECT_EQ(std::get<IntSet>((*met)[0].atom).modulus, 192);

    // The odd integers, built as the complement of multiples of 2, meet the even ones in nothing,
    // so the product is dropped.
    std::vector<DescrLine> odd = {plain_line(intset_complement(*intset_multiple_of(2)))};
    std::vector<DescrLine> even = {plain_line(*intset_multiple_of(2))};
    EXPECT_EQ(meet_lines(odd, even), std::vector<DescrLine>{});
}

class MeetCap : public ::testing::TestWithParam<size_t> {};

TEST_P(MeetCap, AtMostMaxLinesSurvive) {
    // n x 1 products with pairwise different refinements: n lines after normalisation.
    std::vector<DescrLine> l;
    for (size_t i = 0; i < GetParam(); ++i)
        l.push_back(line(PresenceAtom{true},
                         {requiring({test_class(uint32_t(100 + i), {uint32_t(100 + i)})})}));
    // The single right-hand line has a true part, so each product keeps its left line's class and
    // the n products stay distinct.
    std::vector<DescrLine> r = {presence(true)};
    auto met = meet_lines(l, r);
    EXPECT_EQ(met.has_value(), GetParam() <= MAX_LINES);
    if (met) {
        EXPECT_EQ(met->size(), GetParam());
    }
}

// The parameters sit around MAX_LINES, so the meet must return all n lines at or below the cap and
// give up above it.
INSTANTIATE_TEST_SUITE_P(Sizes, MeetCap, ::testing::Values(256, 257, 300),
                         [](const auto& info) { return std::to_string(info.param) + "_lines"; });

// --- Table meet and join ------------------------------------------------------------------------

TEST(CombineTables, TwoEmptyTablesCostOneStepAndGiveTheEmptyTable) {
    for (TableOp op : {TableOp::meet, TableOp::join}) {
        std::optional<DescrTable> out;
        // Even with no line in either table, the call spends one entry step, which spent_by
        // counts.
        EXPECT_EQ(spent_by([&] { out = combine_tables(DescrTable{}, DescrTable{}, op); }), 1u);
        ASSERT_TRUE(out);
        EXPECT_TRUE(is_empty_table(*out));
        // That entry step cannot be paid under a zero budget, so even two empty tables give up.
        DescrWindow window(0);
        EXPECT_EQ(combine_tables(DescrTable{}, DescrTable{}, op), std::nullopt);
    }
}

TEST(CombineTables, MeetWithTheEmptyTableIsEmpty) {
    // TableGen is seeded, so the twenty random tables are the same on every run.
    TableGen gen(17);
    for (int i = 0; i < 20; ++i) {
        DescrTable t = gen.table();
        auto met = combine_tables(t, DescrTable{}, TableOp::meet);
        ASSERT_TRUE(met);
        EXPECT_TRUE(is_empty_table(*met));
    }
}

TEST(CombineTables, NegatedSlotsWithoutLines) {
    DescrTable positive = with_slot(KIND_INT, {plain_line(ints({3, 1}))});
    // A negated slot with no lines is "not nothing": every int.
    DescrTable everything = with_slot(KIND_INT, {}, true);
    auto met = combine_tables(positive, everything, TableOp::meet);
    ASSERT_TRUE(met);
    // An int slot meeting every int keeps its own lines unchanged.
    EXPECT_EQ(met->slot_of_kind(KIND_INT).lines, positive.slot_of_kind(KIND_INT).lines);

    auto both = combine_tables(everything, everything, TableOp::meet);
    ASSERT_TRUE(both);
    // Two "every int" slots meet in the plain full int line, and the negated flag is cleared.
    EXPECT_EQ(both->slot_of_kind(KIND_INT).lines, std::vector<DescrLine>{full_line(KIND_INT)});
    EXPECT_FALSE(both->slot_of_kind(KIND_INT).negated);

    // A join with an empty table turns the negated empty slot into its positive form, the full
    // line.
    auto joined = combine_tables(everything, DescrTable{}, TableOp::join);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->slot_of_kind(KIND_INT).lines, std::vector<DescrLine>{full_line(KIND_INT)});
}

TEST(CombineTables, JoinWithAnEmptySlotGivesTheNormalForm) {
    DescrTable t = with_slot(KIND_INT, {plain_line(ints({2})), plain_line(ints({1}))});
    // Joining with an empty table still normalises, so the two int lines merge into one line
    // holding {1, 2}.
    auto joined = combine_tables(t, DescrTable{}, TableOp::join);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->slot_of_kind(KIND_INT).lines,
              *simplify_lines(t.slot_of_kind(KIND_INT).lines));
    EXPECT_EQ(joined->slot_of_kind(KIND_INT).lines.size(), 1u);
}

TEST(CombineTables, AGiveUpInTheLastSlotGivesUpTheWholeTable) {
    DescrTable t = with_slot(KIND_OTHER, {presence(true)});
    // The one step pays for entry, so the meet in the other-objects slot cannot be paid. One
    // slot's give-up makes the whole table nullopt.
    DescrWindow window(1);  // the entry step only
    EXPECT_EQ(combine_tables(t, t, TableOp::meet), std::nullopt);
}

TEST(MeetSharedTables, OneTableTwiceIsItselfForFree) {
    SharedTable t = share_table(with_slot(KIND_NONE, {presence(true)}));
    DescrWindow window(0);
    // When both sides are the same shared table, the meet returns that pointer without spending,
    // which is why it succeeds at zero budget.
    auto met = meet_shared_tables(t, t);
    ASSERT_TRUE(met);
    EXPECT_EQ(met->get(), t.get());
    // A separate copy with equal contents gets no shortcut, so at zero budget its meet gives up.
    EXPECT_EQ(meet_shared_tables(t, share_table(DescrTable(*t))), std::nullopt);
}

TEST(MeetSharedTables, ACopyIsMetInFull) {
    SharedTable t = share_table(with_slot(KIND_NONE, {presence(true)}));
    SharedTable copy = share_table(DescrTable(*t));
    std::optional<SharedTable> met;
    // The entry step, one line pair, and one pair of Refinements.
    EXPECT_EQ(spent_by([&] { met = meet_shared_tables(t, copy); }), 3u);
    ASSERT_TRUE(met);
    // The result is a fresh table, equal to t in content but not the same object.
    EXPECT_NE(met->get(), t.get());
    EXPECT_EQ(**met, *t);
}

// --- Table complement ---------------------------------------------------------------------------

TEST(ComplementTable, EmptyAndFullSwap) {
    // full_table and the default table are each other's complements, in both directions.
    EXPECT_EQ(complement_table(DescrTable{}), full_table());
    EXPECT_EQ(complement_table(full_table()), DescrTable{});
}

TEST(ComplementTable, NegatedAndLongSlotsFlipTheirFlag) {
    std::vector<DescrLine> two = {plain_line(ints({1})), plain_line(ints({5}))};
    DescrTable t = with_slot(KIND_INT, two);
    // A slot with two or more lines is complemented by setting its negated flag and keeping its
    // lines, so complementing twice restores it.
    DescrTable once = complement_table(t);
    EXPECT_EQ(once.slot_of_kind(KIND_INT).lines, two);
    EXPECT_TRUE(once.slot_of_kind(KIND_INT).negated);
    DescrTable twice = complement_table(once);
    EXPECT_EQ(twice.slot_of_kind(KIND_INT).lines, two);
    EXPECT_FALSE(twice.slot_of_kind(KIND_INT).negated);
    // The flag flip spends no budget.
    EXPECT_EQ(spent_by([&] { complement_table(t); }), 0u);
}

TEST(ComplementTable, OneLineSlotIsExactWithBudgetAndNegatedWithout) {
    DescrTable t = with_slot(KIND_INT, {plain_line(ints({5}))});
    // With budget, a one-line slot is complemented exactly: the other ints under a true part. The
    // second line of complement_line has a false part here and drops out.
    DescrTable exact = complement_table(t);
    EXPECT_EQ(exact.slot_of_kind(KIND_INT).lines,
              std::vector<DescrLine>{plain_line(intset_complement(std::get<IntSet>(ints({5}))))});
    EXPECT_FALSE(exact.slot_of_kind(KIND_INT).negated);

    DescrWindow window(0);
    // At zero budget the exact form cannot be paid for, so the slot keeps its line and is negated
    // instead, which means the same set.
    DescrTable lazy = complement_table(t);
    EXPECT_EQ(lazy.slot_of_kind(KIND_INT).lines, t.slot_of_kind(KIND_INT).lines);
    EXPECT_TRUE(lazy.slot_of_kind(KIND_INT).negated);
}

TEST(ComplementTable, OneRefinementGivesTheAtomComplementAndTheNegatedRefinement) {
    DescrTable t = with_slot(KIND_INT, {line(ints({5}), {requiring({A})})});
    DescrTable c = complement_table(t);
    // With one refinement, both lines survive: ints other than 5 with any class, and every int
    // with A excluded. The expectation is taken through simplify_lines so that it matches the
    // normal form's order.
    std::vector<DescrLine> want =
        *simplify_lines({plain_line(intset_complement(std::get<IntSet>(ints({5})))),
                         line(intset_full(), {requiring({}, {A})})});
    EXPECT_EQ(c.slot_of_kind(KIND_INT).lines, want);
    EXPECT_EQ(c.slot_of_kind(KIND_INT).lines.size(), 2u);
}

TEST(ComplementTable, OtherObjectsUseThePresenceAtom) {
    DescrTable c = complement_table(DescrTable{});
    // The complement of the empty table fills the other-objects slot with the presence line.
    EXPECT_EQ(c.slots[OTHER_SLOT].lines, std::vector<DescrLine>{presence(true)});
    DescrTable back = complement_table(with_slot(KIND_OTHER, {presence(true)}));
    // Complementing that presence line leaves the slot at its default, with no line and no flag.
    EXPECT_EQ(back.slots[OTHER_SLOT], DescrSlot{});
}

TEST(ComplementTable, SpendsTwoStepsPerExactSlotBesidesItsRefinementMeets) {
    DescrTable t = with_slot(KIND_NONE, {presence(true)});
    // Two product pairs, and one pair of Refinements for the first (the second's part is false).
    EXPECT_EQ(spent_by([&] { complement_table(t); }), 3u);
}

// --- Inhabitation -------------------------------------------------------------------------------

TEST(DecideTableInhabited, EmptyAndNoneTables) {
    // An empty table is empty. A table with a plain None presence line is inhabited.
    EXPECT_EQ(decide_table_inhabited(DescrTable{}), Inhabitation::empty);
    EXPECT_EQ(decide_table_inhabited(with_slot(KIND_NONE, {presence(true)})),
              Inhabitation::inhabited);
    // Deciding the empty table spends no step.
    EXPECT_EQ(spent_by([] { decide_table_inhabited(DescrTable{}); }), 0u);
}

TEST(DecideTableInhabited, TheOtherObjectsSlotCountsLast) {
    // Two required classes: undecided.
    DescrLine undecided = line(PresenceAtom{true}, {requiring({A, C})});
    EXPECT_EQ(decide_table_inhabited(with_slot(KIND_OTHER, {undecided})), Inhabitation::undecided);

    // Slot 11 inhabited and slot 3 undecided: inhabited, after every kind slot was evaluated,
    // which shows in the budget a negated kind slot spends.
    DescrTable t = with_slot(KIND_OTHER, {presence(true)});
    t.slot_of_kind(KIND_FLOAT).lines = {line(float_intervals_full(), {requiring({A, C})})};
    DescrTable spender = t;
    // spender adds a negated bool slot whose positive form is not-True, that is False. Deciding it
    // spends budget that a positive slot would not.
    spender.slot_of_kind(KIND_BOOL) = DescrSlot{{plain_line(BoolAtom{BOOL_TRUE})}, true};
    // Slot 11 is inhabited and the float line is undecided, so the table answer is inhabited.
    EXPECT_EQ(decide_table_inhabited(t), Inhabitation::inhabited);
    std::vector<DescrLine> bools = {plain_line(BoolAtom{BOOL_TRUE})};
    // This measures what making the bool slot positive costs on its own.
    uint64_t bool_slot = spent_by([&] { positive_slot_lines(bools, KIND_BOOL); });
    EXPECT_GT(bool_slot, 0u);
    // The bool slot answers inhabited (False); slot 11's answer does not spare it.
    EXPECT_EQ(spent_by([&] { decide_table_inhabited(spender); }), bool_slot);
}

TEST(DecideTableInhabited, ANegatedSlotBeyondTheBudgetIsUndecided) {
    // This is the negated slot "every int but 1", which can only be decided through
    // positive_slot_lines.
    DescrTable t = with_slot(KIND_INT, {plain_line(ints({1}))}, true);
    DescrWindow window(0);
    // No budget for positive_slot_lines, so the answer is undecided rather than a guess.
    EXPECT_EQ(decide_table_inhabited(t), Inhabitation::undecided);
}

TEST(SlotInhabited, AnyFoldOverLines) {
    DescrLine undecided = line(PresenceAtom{true}, {requiring({A, C})});
    // Any inhabited line makes the slot inhabited, and an undecided line beside an empty one
    // leaves it undecided. A slot with no lines is empty.
    EXPECT_EQ(slot_inhabited(DescrSlot{{undecided, presence(true)}, false}, KIND_OTHER),
              Inhabitation::inhabited);
    EXPECT_EQ(slot_inhabited(DescrSlot{{undecided, presence(false)}, false}, KIND_OTHER),
              Inhabitation::undecided);
    EXPECT_EQ(slot_inhabited(DescrSlot{}, KIND_OTHER), Inhabitation::empty);
}

TEST(LineInhabited, RefinementPartAndAtom) {
    // A full atom under a false part is empty. Negating the empty part gives true, so the same
    // atom is inhabited.
    EXPECT_EQ(line_inhabited(line(intset_full(), {}), KIND_INT), Inhabitation::empty);
    EXPECT_EQ(line_inhabited(line(intset_full(), {}, true), KIND_INT), Inhabitation::inhabited);
    // A float interval list holding only NaN still has a float, so the line is inhabited. Without
    // NaN it holds none.
    FloatIntervalList nan_only;
    nan_only.nan = true;
    EXPECT_EQ(line_inhabited(plain_line(nan_only), KIND_FLOAT), Inhabitation::inhabited);
    nan_only.nan = false;
    EXPECT_EQ(line_inhabited(plain_line(nan_only), KIND_FLOAT), Inhabitation::empty);
}

struct RefinementCase {
    const char* name;
    // The Refinement is tested on its own under the given kind, with no atom involved.
    Refinement refinement;
    uint8_t kind;
    Inhabitation want;
};

void PrintTo(const RefinementCase& c, std::ostream* os) { *os << c.name; }

class RefinementInhabited : public ::testing::TestWithParam<RefinementCase> {};

// Each case checks the three-way answer exactly, so undecided must not be tightened to inhabited
// or empty.
TEST_P(RefinementInhabited, Answers) {
    const RefinementCase& c = GetParam();
    EXPECT_EQ(refinement_inhabited(c.refinement, c.kind), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefinementInhabited,
    ::testing::Values(
        RefinementCase{"true", Refinement{}, KIND_INT, Inhabitation::inhabited},
        RefinementCase{"required_and_excluded", requiring({A}, {A}), KIND_OTHER,
                       Inhabitation::empty},
        RefinementCase{"excluded_ancestor", requiring({B}, {A}), KIND_OTHER, Inhabitation::empty},
        RefinementCase{"int_and_str_bases", requiring({I, S}), KIND_INT, Inhabitation::empty},
        RefinementCase{"class_and_subclass", requiring({A, B}), KIND_OTHER,
                       Inhabitation::undecided},
        RefinementCase{"int_class_in_int_slot", requiring({I}), KIND_INT, Inhabitation::inhabited},
        RefinementCase{"plain_class_in_int_slot", requiring({A}), KIND_INT,
                       Inhabitation::undecided},
        RefinementCase{"plain_class_in_other_slot", requiring({A}), KIND_OTHER,
                       Inhabitation::inhabited},
        RefinementCase{"class_in_none_slot", requiring({A}), KIND_NONE, Inhabitation::undecided},
        RefinementCase{"class_in_bool_slot", requiring({I}), KIND_BOOL, Inhabitation::undecided},
        RefinementCase{"excluded_only", requiring({}, {A}), KIND_STR, Inhabitation::inhabited},
        RefinementCase{"must_have_empty_attribute",
                       with_attribute("x", empty_shared_table(), false), KIND_OTHER,
                       Inhabitation::empty},
        RefinementCase{"may_lack_empty_attribute", with_attribute("x", empty_shared_table(), true),
                       KIND_OTHER, Inhabitation::inhabited},
        RefinementCase{"must_have_any_attribute", with_attribute("x", nullptr, false), KIND_OTHER,
                       Inhabitation::inhabited},
        // Only a fresh class is sure to carry an attribute, and among other objects it may name
        // a required class as its `__class__`; a bool, None or an exact builtin carries none,
        // and a name every object already answers is in doubt.
        RefinementCase{"class_that_must_carry_an_attribute",
                       [] {
                           // A requires A and also demands that attribute x be present with any
                           // value.
                           Refinement r = requiring({A});
                           r.attributes.emplace("x", AttributeLiteral{nullptr, false});
                           return r;
                       }(),
                       KIND_OTHER, Inhabitation::inhabited},
        RefinementCase{"class_with_an_attribute_every_object_has",
                       [] {
                           Refinement r = requiring({A});
                           // The attribute may be missing, but every object answers __doc__, so
                           // this literal's meaning is in doubt and the answer is undecided.
                           r.attributes.emplace("__doc__", AttributeLiteral{nullptr, true});
                           return r;
                       }(),
                       KIND_OTHER, Inhabitation::undecided},
        RefinementCase{"int_class_that_must_carry_an_attribute",
                       [] {
                           // An int class must be in an int slot, and there a required attribute
                           // is not sure, so the answer is undecided.
                           Refinement r = requiring({I});
                           r.attributes.emplace("x", AttributeLiteral{nullptr, false});
                           return r;
                       }(),
                       KIND_INT, Inhabitation::undecided},
        RefinementCase{"class_that_may_carry_an_attribute",
                       [] {
                           // An attribute that may be missing imposes nothing sure, so an A
                           // instance still qualifies.
                           Refinement r = requiring({A});
                           r.attributes.emplace("x", AttributeLiteral{nullptr, true});
                           return r;
                       }(),
                       KIND_OTHER, Inhabitation::inhabited},
        RefinementCase{"bool_that_must_carry_an_attribute", with_attribute("x", nullptr, false),
                       KIND_BOOL, Inhabitation::undecided},
        RefinementCase{"none_that_must_carry_an_attribute", with_attribute("x", nullptr, false),
                       KIND_NONE, Inhabitation::undecided},
        RefinementCase{"exact_int_that_must_carry_an_attribute",
                       [] {
                           // Excluding every proper subclass of int leaves only exact ints, which
                           // carry no attribute, so the case is undecided and not inhabited.
                           Refinement r = with_attribute("x", nullptr, false);
                           r.excluded_classes.insert(
                               relate::proper_subclass_info(relate::ShapeClass::int_type));
                           return r;
                       }(),
                       KIND_INT, Inhabitation::undecided},
        RefinementCase{"int_subclass_instance_that_must_carry_an_attribute",
                       with_attribute("x", nullptr, false), KIND_INT, Inhabitation::inhabited}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefinementInhabited, AClassWithABuiltinBaseAmongOtherObjectsIsABrokenInvariant) {
    // A class with a builtin base should never be required among other objects, so
    // refinement_inhabited treats the call as a broken invariant and throws.
    EXPECT_THROW(refinement_inhabited(requiring({I}), KIND_OTHER), InternalFault);
}

// --- Line emptiness -----------------------------------------------------------------------------

struct EmptyCase {
    const char* name;
    // Only "surely empty" counts: false here can also mean undecided, as the budget test below
    // shows.
    DescrLine line;
    bool empty;
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class LineIsEmpty : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(LineIsEmpty, Answers) { EXPECT_EQ(line_is_empty(GetParam().line), GetParam().empty); }

// A single set line whose positive table and its one negative table are both null. The cases below
// expect this line to be surely empty.
SetAtom sets_with_absent_negative() { return SetAtom{{SetLine{nullptr, {nullptr}}}, false}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, LineIsEmpty,
    ::testing::Values(
        EmptyCase{"false_part_full_atom", line(intset_full(), {}), true},
        EmptyCase{"negated_empty_part_full_atom", line(intset_full(), {}, true), false},
        EmptyCase{"negated_empty_part_empty_bool", line(BoolAtom{0}, {}, true), true},
        EmptyCase{"plain_presence", presence(true), false},
        EmptyCase{"plain_absence", presence(false), true},
        EmptyCase{"set_of_empty_elements",
                  plain_line(SetAtom{{SetLine{empty_shared_table(), {}}}, false}), false},
        EmptyCase{"set_with_absent_negative", plain_line(sets_with_absent_negative()), true},
        EmptyCase{"required_and_excluded", line(PresenceAtom{true}, {requiring({A}, {A})}), true},
        EmptyCase{"different_builtin_bases", line(intset_full(), {requiring({I, S})}), true},
        // No kind code is consulted: a str class on an int line is not surely empty.
        EmptyCase{"str_class_in_int_line", line(intset_full(), {requiring({S})}), false},
        EmptyCase{"must_have_empty_attribute",
                  line(PresenceAtom{true}, {with_attribute("x", empty_shared_table(), false)}),
                  true},
        EmptyCase{"may_lack_empty_attribute",
                  line(PresenceAtom{true}, {with_attribute("x", empty_shared_table(), true)}),
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineIsEmptyBudget, ANegatedPartNeedsBudgetToBeDecided) {
    // Not (x may be missing or anything): no value at all.
    DescrLine never = line(PresenceAtom{true}, {with_attribute("x", nullptr, true)}, true);
    EXPECT_TRUE(line_is_empty(never));
    DescrWindow window(0);
    // At zero budget the negated part cannot be made positive, so the line is reported as not
    // surely empty.
    EXPECT_FALSE(line_is_empty(never));
    // Here the atom is already empty, so the line is empty without touching the negated part, even
    // under a zero budget.
    DescrLine empty_atom = line(PresenceAtom{false}, {with_attribute("x", nullptr, true)}, true);
    EXPECT_TRUE(line_is_empty(empty_atom));
}

// --- Builders -----------------------------------------------------------------------------------

TEST(Builders, FullSlotTableHoldsOneKind) {
    // The loop covers every kind code up to KIND_DICT. Only slot s == kind holds the full line,
    // and the rest stay empty.
    for (uint8_t kind = 0; kind <= KIND_DICT; ++kind) {
        SCOPED_TRACE(int(kind));
        DescrTable t = full_slot_table(kind);
        for (size_t s = 0; s < SLOT_COUNT; ++s)
            EXPECT_EQ(t.slots[s].lines, s == kind ? std::vector<DescrLine>{full_line(kind)}
                                                  : std::vector<DescrLine>{});
    }
    // Other objects have no kind slot that full_slot_table builds, and asking for one throws.
    EXPECT_THROW(full_slot_table(KIND_OTHER), InternalFault);
}

TEST(Builders, SlotsOfSurelyEmptyLinesHoldNoLine) {
    // A line with a false part, or with an impossible refinement, turns into an empty slot instead
    // of a slot holding a dead line.
    EXPECT_EQ(line_from_atom(intset_full(), {}, false), DescrSlot{});
    std::vector<Refinement> impossible = {requiring({A}, {A})};
    EXPECT_EQ(line_from_atom(intset_full(), impossible, false), DescrSlot{});
    // The same impossible list under negation is true, so the line is kept with its flag.
    DescrSlot kept = line_from_atom(intset_full(), impossible, true);
    EXPECT_EQ(kept.lines, std::vector<DescrLine>{line(intset_full(), impossible, true)});

    DescrTable t = with_slot(KIND_BOOL, {plain_line(BoolAtom{BOOL_TRUE})}, true);
    // set_slot_atom replaces the slot's lines with one plain line of the new atom and clears the
    // negated flag.
    set_slot_atom(t, KIND_BOOL, BoolAtom{BOOL_FALSE});
    EXPECT_EQ(t.slot_of_kind(KIND_BOOL), (DescrSlot{{plain_line(BoolAtom{BOOL_FALSE})}, false}));
    // An empty atom leaves the slot at its default.
    set_slot_atom(t, KIND_BOOL, BoolAtom{0});
    EXPECT_EQ(t.slot_of_kind(KIND_BOOL), DescrSlot{});
}

TEST(Builders, TopTableWithRefinementsPutsThemOnEveryKind) {
    std::vector<Refinement> has_x = {with_attribute("x", nullptr, false)};
    // Every kind, other objects included, gets its full atom under the given refinements.
    DescrTable t = top_table_with_refinements(has_x, false);
    for (uint8_t kind : ALL_KINDS)
        EXPECT_EQ(t.slot_of_kind(kind).lines, std::vector<DescrLine>{line(full_atom(kind), has_x)})
            << int(kind);
    std::vector<Refinement> impossible = {requiring({A}, {A})};
    // A surely empty refinement list gives the empty table, not twelve dead lines.
    EXPECT_TRUE(is_empty_table(top_table_with_refinements(impossible, false)));
}

// --- Spending ------------------------------------------------------------------------------------

struct SpendCase {
    const char* name;
    // op runs inside spent_by, and steps is the exact count it must spend.
    std::function<void()> op;
    uint64_t steps;
};

void PrintTo(const SpendCase& c, std::ostream* os) { *os << c.name; }

class Spending : public ::testing::TestWithParam<SpendCase> {};

TEST_P(Spending, StepsTakenWhereTheOperationSaysSo) {
    EXPECT_EQ(spent_by(GetParam().op), GetParam().steps);
}

const std::vector<DescrLine> TWO_PRESENT = {presence(true), presence(true)};
const std::vector<DescrLine> THREE_PRESENT = {presence(true), presence(true), presence(true)};
const DescrTable NONE_TABLE = with_slot(KIND_NONE, {presence(true)});
// NOT_ONE is "every int but 1", a negated one-line slot.
const DescrTable NOT_ONE = with_slot(KIND_INT, {plain_line(ints({1}))}, true);

INSTANTIATE_TEST_SUITE_P(
    Cases, Spending,
    ::testing::Values(
        // One step per line pair, one per pair of Refinements; merging and emptiness tests free.
        SpendCase{"meet_lines_2x3", [] { meet_lines(TWO_PRESENT, THREE_PRESENT); }, 12},
        // The entry step only: a join normalises without products.
        SpendCase{"join_tables", [] { combine_tables(NONE_TABLE, NONE_TABLE, TableOp::join); }, 1},
        // Two product pairs and the first pair's refinement meet.
        SpendCase{"positive_slot_lines_one_line",
                  [] { positive_slot_lines(NOT_ONE.slot_of_kind(KIND_INT).lines, KIND_INT); }, 3},
        SpendCase{"inhabited_negated_slot", [] { decide_table_inhabited(NOT_ONE); }, 3},
        // The negated part's single product pair.
        SpendCase{"line_is_empty_negated_class",
                  [] { line_is_empty(line(PresenceAtom{true}, {requiring({A})}, true)); }, 1},
        SpendCase{"line_is_empty_plain", [] { line_is_empty(presence(true)); }, 0},
        SpendCase{"complement_two_lines",
                  [] { complement_table(with_slot(KIND_NONE, TWO_PRESENT)); }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Pathological inputs ------------------------------------------------------------------------

// n lines of one int each, under pairwise different classes: subtracting them multiplies the
// refinement parts out.
std::vector<DescrLine> class_lines(size_t n) {
    // Each line holds the int i under its own class 100+i, so no two lines share a refinement part
    // or merge.
    std::vector<DescrLine> lines;
    for (uint32_t i = 0; i < n; ++i)
        lines.push_back(line(ints({int64_t(i)}), {requiring({test_class(100 + i, {100 + i})})}));
    return lines;
}

TEST(Pathological, OperationsGiveUpInsideAQueryWindow) {
    const std::vector<DescrLine> many = class_lines(24);
    // negated is every int outside the 24 lines. Making it positive multiplies out 24 class
    // exclusions.
    const DescrTable negated = with_slot(KIND_INT, many, true);
    const DescrTable positive = with_slot(KIND_INT, many);
    std::vector<DescrLine> wide;
    // Forty lines, each with a different fresh class, so their products with many cannot merge.
    for (uint32_t i = 0; i < 40; ++i)
        wide.push_back(line(intset_full(), {requiring({test_class(300 + i, {300 + i})})}));

    const std::vector<std::pair<const char*, std::function<bool()>>> cases = {
        {"positive_slot_lines", [&] { return !positive_slot_lines(many, KIND_INT); }},
        {"combine_tables meet", [&] { return !combine_tables(negated, negated, TableOp::meet); }},
        {"combine_tables join", [&] { return !combine_tables(negated, positive, TableOp::join); }},
        {"meet_shared_tables",
         [&] {
             return !meet_shared_tables(share_table(DescrTable(negated)),
                                        share_table(DescrTable(negated)));
         }},
        {"meet_lines", [&] { return !meet_lines(wide, many); }},
        {"simplify_lines", [&] { return !simplify_lines(class_lines(300)); }},
    };
    // Each case runs in a fresh DescrWindow, so one case's spending cannot drain the next.
    for (const auto& [name, gives_up] : cases) {
        DescrWindow window;
        EXPECT_TRUE(gives_up()) << name;
    }
}

// Lists of one list of one list ... of one int outside 24 class lines: every level's label is
// the table below it, so each test reaches the negated slot at the bottom. Built in a window of
// its own: without one, building the chains would itself decide every nested label in full.
DescrTable nested_lists(size_t depth) {
    // The window covers the whole build, so deciding labels while building is capped too.
    DescrWindow window;
    DescrTable t = with_slot(KIND_INT, class_lines(24), true);
    for (size_t i = 0; i < depth; ++i)
        t = *sequence_slot(std::vector<DescrTable>{t}, nullptr, KIND_LIST);
    return t;
}

TEST(Pathological, NestedLabelsStayWithinTheWindow) {
    const DescrTable nested = nested_lists(6);
    {
        DescrWindow window;
        // Reaching the bottom slot costs more than the window allows, so the test answers
        // undecided instead of giving up or guessing.
        EXPECT_EQ(decide_table_inhabited(nested), Inhabitation::undecided);
    }
    {
        DescrWindow window;
        // The meet of the nested table with its own complement has to reach the same bottom, so it
        // gives up.
        EXPECT_EQ(combine_tables(nested, complement_table(nested), TableOp::meet), std::nullopt);
    }
}

TEST(Pathological, TestsAnswerUndecidedAndComplementsStayExactAsDescriptions) {
    const DescrTable negated = with_slot(KIND_INT, class_lines(24), true);
    {
        DescrWindow window;
        EXPECT_EQ(decide_table_inhabited(negated), Inhabitation::undecided);
    }
    // Not (any of 24 conjunctions, or true): empty, but the negations multiply out before the
    // last one is reached, so the line is only "not surely empty".
    DescrLine long_negation = line(PresenceAtom{true}, {}, true);
    for (uint32_t i = 0; i < 24; ++i)
        long_negation.refinements.push_back(requiring({test_class(100 + i, {100 + i}), A}));
    long_negation.refinements.push_back(Refinement{});
    {
        DescrWindow window;
        // The final true Refinement would make the line empty, but the window runs out first, so
        // the answer is "not surely empty".
        EXPECT_FALSE(line_is_empty(long_negation));
    }
    // The same checks run with no budget and with the full query budget: the complements must come
    // out the same either way.
    for (uint64_t budget : {uint64_t(0), DESCR_QUERY_BUDGET}) {
        DescrWindow window(budget);
        DescrTable c = complement_table(negated);
        // A negated many-line slot is complemented by clearing its flag, whatever the budget.
        EXPECT_EQ(c.slot_of_kind(KIND_INT).lines, negated.slot_of_kind(KIND_INT).lines);
        EXPECT_FALSE(c.slot_of_kind(KIND_INT).negated);
        DescrTable one = with_slot(KIND_OTHER, {long_negation});
        DescrTable c1 = complement_table(one);
        // Exact or left negated, but never a give-up, and always the same set.
        for (const UValue& v : witness_universe())
            if (v.kind == KIND_OTHER) {
                // However c1 was built, every other object in the witness universe is in exactly
                // one of one and c1.
                EXPECT_NE(in_table(c1, v), in_table(one, v)) << v.repr();
            }
    }
}

}  // namespace
}  // namespace kestrune::descr
