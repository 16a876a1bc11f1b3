// Set lines and shared tables: complements, products, the normal form and the emptiness of set
// atoms, as tables of cases and against brute force over Python sets of a few small values.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/descr/order.h"
#include "core/descr/refinement_ops.h"
#include "core/descr/set_ops.h"
#include "core/tests/descr_universe.h"

namespace kestrune::descr {
namespace {

using relate::Inhabitation;
using namespace universe;

// Shares the table that table_of_values builds from exactly these values, giving small finite
// tables such as {None, 1}.
SharedTable values_table(std::vector<UValue> values) {
    return share_table(table_of_values(values));
}

// The table of every value of one kind.
SharedTable kind_table(uint8_t kind, DescrAtom atom) {
    // plain_line wraps the atom as a line of its own, and table_of_line puts it in the slot of
    // kind; every other slot of the table admits nothing.
    return share_table(table_of_line(kind, plain_line(std::move(atom))));
}

SharedTable all_ints() { return kind_table(KIND_INT, intset_full()); }
SharedTable all_lists() { return kind_table(KIND_LIST, SeqAutomaton::full()); }
// Values of KIND_OTHER are described by a presence atom rather than a value range, so true here
// admits all of them.
SharedTable all_objects() { return kind_table(KIND_OTHER, PresenceAtom{true}); }

// Strings use the automaton utf8_dfa, while bytes below use universal_dfa.
SharedTable all_strs() { return kind_table(KIND_STR, utf8_dfa()); }

// A failed join throws instead of returning an empty optional, so tests built on this helper stop
// at once rather than reading a missing table.
SharedTable joined(const SharedTable& a, const SharedTable& b) {
    std::optional<SharedTable> j = join_shared_tables(a, b);
    if (!j) throw std::logic_error("join gave up");
    return *j;
}

// --- Shared tables ------------------------------------------------------------------------------

TEST(TableIncluded, AbsentAndEmptyTables) {
    // Each of these zero-budget window tests relies on a local DescrWindow(0), which leaves no
    // work for the calls made while it is alive, so only answers that need no work are decided.
    SharedTable empty = empty_shared_table();
    // The second table is tested for inclusion in the first, and a null table stands for every
    // value: anything lies inside null, and null lies inside only null, which is why (empty, null)
    // is not included while (null, empty) would be.
    EXPECT_EQ(table_included(nullptr, nullptr), Inclusion::included);
    EXPECT_EQ(table_included(nullptr, all_ints()), Inclusion::included);
    EXPECT_EQ(table_included(empty, nullptr), Inclusion::not_included);
    EXPECT_EQ(table_included(empty, empty), Inclusion::included);
    EXPECT_EQ(table_included(all_ints(), values_table({of_int(3)})), Inclusion::included);
    EXPECT_EQ(table_included(values_table({of_int(3)}), all_ints()), Inclusion::not_included);
}

// Checking that all ints contain {3} costs work and comes back undecided, while a null first table
// is answered before any work is spent.
TEST(TableIncluded, GivesUpAsUndecidedWithoutBudget) {
    SharedTable ints = all_ints();
    DescrWindow window(0);
    EXPECT_EQ(table_included(ints, values_table({of_int(3)})), Inclusion::undecided);
    EXPECT_EQ(table_included(nullptr, ints), Inclusion::included);
}

// A null side is the identity of meet and the same table met with itself is returned as is, so
// none of the first three calls spends budget.
TEST(MeetOptionalTables, AbsentAndSameTablesCostNothing) {
    SharedTable t = all_ints();
    DescrWindow window(0);
    std::optional<OptionalTable> none = meet_optional_tables(nullptr, nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    std::optional<OptionalTable> one = meet_optional_tables(nullptr, t);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, t);
    std::optional<OptionalTable> same = meet_optional_tables(t, t);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, t);
    // all_ints() builds a new table here, which is not taken to be the same as t even though it
    // holds the same values, so its meet needs budget and gives up.
    EXPECT_FALSE(meet_optional_tables(t, all_ints()));
}

// Inside the zero window only the join of a table with itself succeeds; after the window closes
// the join of ints with {None} is computed and holds both.
TEST(JoinSharedTables, SameTableAtNoCostOtherwiseOneStep) {
    SharedTable t = all_ints();
    SharedTable u = values_table({none()});
    {
        DescrWindow window(0);
        std::optional<SharedTable> same = join_shared_tables(t, t);
        ASSERT_TRUE(same);
        EXPECT_EQ(*same, t);
        EXPECT_FALSE(join_shared_tables(t, u));
    }
    std::optional<SharedTable> both = join_shared_tables(t, u);
    ASSERT_TRUE(both);
    EXPECT_TRUE(in_table(**both, none()));
    EXPECT_TRUE(in_table(**both, of_int(-4)));
    EXPECT_FALSE(in_table(**both, of_str("a")));
}

// The complement is built even with no budget, and each probe value must change membership.
TEST(ComplementSharedTable, NeverGivesUp) {
    SharedTable t = values_table({none(), of_int(1)});
    DescrWindow window(0);
    SharedTable c = complement_shared_table(t);
    for (const UValue& v : {none(), of_int(1), of_int(2), of_str("a"), of_bool(true)})
        EXPECT_NE(in_table(*c, v), in_table(*t, v)) << v.repr();
}

// --- Complements of set lines and atoms ---------------------------------------------------------

TEST(ComplementSetLine, TopLineGivesTheLineThatHoldsNothing) {
    // A set line holds the sets whose elements all lie in its positive and that, for each
    // negative, have some element outside it. The top line (null, no negatives) holds every set,
    // and its complement needs an element outside every value, which no set has.
    std::vector<SetLine> c = complement_set_line(SetLine::top());
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].positive, nullptr);
    ASSERT_EQ(c[0].negatives.size(), 1u);
    EXPECT_EQ(c[0].negatives[0], nullptr);
}

// Complementing (P, {N1, N2}) gives one line per way to fail: some element outside P is the line
// (null, {P}), and all elements inside N1 or inside N2 are the lines (N1, {}) and (N2, {}).
TEST(ComplementSetLine, OneLineOutsideThePositiveThenOnePerNegative) {
    SharedTable p = all_ints();
    SharedTable n1 = values_table({of_int(1)});
    SharedTable n2 = values_table({of_int(2)});
    std::vector<SetLine> c = complement_set_line(SetLine{p, {n1, n2}});
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].positive, nullptr);
    EXPECT_EQ(c[0].negatives, std::vector<OptionalTable>{p});
    EXPECT_EQ(c[1].positive, n1);
    EXPECT_TRUE(c[1].negatives.empty());
    EXPECT_EQ(c[2].positive, n2);
    EXPECT_TRUE(c[2].negatives.empty());
}

// Several lines are complemented by setting the negated flag, one line is complemented through its
// lines as in complement_set_line, and an atom with no lines holds no set, so its complement is
// the top lines.
TEST(ComplementSetAtom, TwoLinesAreFlippedOneLineIsMadePositive) {
    SetLine a{values_table({of_int(1)}), {}};
    SetLine b{values_table({none()}), {}};
    SetAtom two = complement_set_atom(SetAtom{{a, b}, false});
    EXPECT_TRUE(two.negated);
    EXPECT_EQ(two.lines, (std::vector<SetLine>{a, b}));

    SetAtom one = complement_set_atom(SetAtom{{a}, false});
    EXPECT_FALSE(one.negated);
    // Not all elements 1: some element outside {1}.
    ASSERT_EQ(one.lines.size(), 1u);
    EXPECT_EQ(one.lines[0].positive, nullptr);
    ASSERT_EQ(one.lines[0].negatives.size(), 1u);

    SetAtom all = complement_set_atom(SetAtom{{}, false});
    EXPECT_FALSE(all.negated);
    EXPECT_EQ(all.lines, top_set_lines());
}

// With no budget the one-line complement cannot be simplified, so the atom keeps its lines and is
// negated instead; complementing that again only clears the flag.
TEST(ComplementSetAtom, KeepsTheFlippedFormWhenItCannotNormalise) {
    SetLine a{all_ints(), {values_table({of_int(1)})}};
    DescrWindow window(0);
    SetAtom c = complement_set_atom(SetAtom{{a}, false});
    EXPECT_TRUE(c.negated);
    EXPECT_EQ(c.lines, std::vector<SetLine>{a});
    SetAtom back = complement_set_atom(c);
    EXPECT_FALSE(back.negated);
}

TEST(ComplementRecordAtom, OneLineBecomesPositiveMoreLinesFlip) {
    // Every dict complements to no dict and back, as positive unions.
    RecordAtom every{{RecordLine::top()}, false};
    // The top record line holds every dict, so its complement is an atom with no lines, and
    // complementing that gives the top line back.
    RecordAtom none = complement_record_atom(every);
    EXPECT_FALSE(none.negated);
    EXPECT_TRUE(none.lines.empty());
    EXPECT_EQ(complement_record_atom(none), every);

    RecordLine with_a = RecordLine::top();
    with_a.named.emplace(RecordKey::of_str("a"), RecordValue{nullptr, false});
    RecordAtom two{{RecordLine::top(), with_a}, false};
    RecordAtom flipped = complement_record_atom(two);
    EXPECT_TRUE(flipped.negated);
    EXPECT_EQ(flipped.lines, two.lines);

    // With no budget the one-line complement cannot be normalised and stays negated.
    RecordAtom one{{with_a}, false};
    DescrWindow window(0);
    RecordAtom lazy = complement_record_atom(one);
    EXPECT_TRUE(lazy.negated);
    EXPECT_EQ(lazy.lines, one.lines);
}

// --- The normal form ----------------------------------------------------------------------------

TEST(SimplifySetLines, LineWhoseNegativeHoldsItsPositiveIsDropped) {
    // All elements inside P and some element outside N cannot both hold when N contains P, so the
    // line holds no set and is removed; a null negative contains every table.
    std::optional<std::vector<SetLine>> out =
        simplify_set_lines({SetLine{all_ints(), {all_ints()}}});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    std::optional<std::vector<SetLine>> absent =
        simplify_set_lines({SetLine{all_ints(), {nullptr}}});
    ASSERT_TRUE(absent);
    EXPECT_TRUE(absent->empty());
}

TEST(SimplifySetLines, NegativesRestrictedToThePositiveAndReducedToTheLargest) {
    // P is str or bytes, and the negatives are str and str or int. Restricted to P, both become
    // str. Having an element outside the larger negative implies having one outside any negative
    // inside it, so only one negative is kept, and it holds "a" but neither 1 nor b"a".
    SharedTable p = joined(all_strs(), kind_table(KIND_BYTES, universal_dfa()));
    SharedTable str_or_int = joined(all_strs(), all_ints());
    std::optional<std::vector<SetLine>> out =
        simplify_set_lines({SetLine{p, {all_strs(), str_or_int}}});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    ASSERT_EQ((*out)[0].negatives.size(), 1u);
    const DescrTable& n = *(*out)[0].negatives[0];
    EXPECT_TRUE(in_table(n, of_str("a")));
    EXPECT_FALSE(in_table(n, of_int(1)));
    EXPECT_FALSE(in_table(n, of_bytes("a")));
}

// The two lines are built from separate tables with the same values, so duplicates are found by
// content.
TEST(SimplifySetLines, EqualLinesLeaveOne) {
    SetLine l{values_table({of_int(1), none()}), {values_table({none()})}};
    SetLine copy{values_table({of_int(1), none()}), {values_table({none()})}};
    std::optional<std::vector<SetLine>> out = simplify_set_lines({l, copy});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 1u);
}

// Line i holds the sets whose elements all equal the int i, so no two lines are equal and none
// contains another.
std::vector<SetLine> distinct_lines(size_t count) {
    std::vector<SetLine> lines;
    for (size_t i = 0; i < count; ++i)
        lines.push_back(SetLine{values_table({of_int(static_cast<int64_t>(i))}), {}});
    return lines;
}

// Reversed input must come out sorted by cmp_set_line; at MAX_LINES + 1 distinct lines the normal
// form gives up and returns no value.
TEST(SimplifySetLines, KeepsAtMostTheCapSorted) {
    std::vector<SetLine> lines = distinct_lines(MAX_LINES);
    std::ranges::reverse(lines);
    std::optional<std::vector<SetLine>> out = simplify_set_lines(lines);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), MAX_LINES);
    EXPECT_TRUE(std::ranges::is_sorted(
        *out, [](const SetLine& a, const SetLine& b) { return cmp_set_line(a, b) < 0; }));
    EXPECT_FALSE(simplify_set_lines(distinct_lines(MAX_LINES + 1)));
}

// --- Products -----------------------------------------------------------------------------------

TEST(MeetSetLines, EmptySideIsEmptyWithoutBudgetOtherSidesNeedIt) {
    // An empty union meets to empty at no cost, but meeting top with top needs work and gives up
    // in the zero window, both for lines and for atoms.
    DescrWindow window(0);
    std::vector<SetLine> top = top_set_lines();
    std::optional<std::vector<SetLine>> empty = meet_set_lines({}, top);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(meet_set_lines(top, top));
    EXPECT_FALSE(meet_set_atoms(SetAtom{top, false}, SetAtom{top, false}));
}

// The positives meet to {1, 2, None} ∩ {2, "a", None} = {2, None}, and the negatives {None} and
// {2} are both kept, giving two.
TEST(MeetSetLines, PositivesMetAndNegativesConcatenated) {
    SharedTable p = values_table({of_int(1), of_int(2), none()});
    SharedTable q = values_table({of_int(2), of_str("a"), none()});
    std::optional<std::vector<SetLine>> m =
        meet_set_lines(std::vector<SetLine>{SetLine{p, {values_table({none()})}}},
                       std::vector<SetLine>{SetLine{q, {values_table({of_int(2)})}}});
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 1u);
    const SetLine& l = (*m)[0];
    EXPECT_TRUE(in_table(*l.positive, of_int(2)));
    EXPECT_TRUE(in_table(*l.positive, none()));
    EXPECT_FALSE(in_table(*l.positive, of_int(1)));
    EXPECT_EQ(l.negatives.size(), 2u);
}

TEST(MeetSetLines, LongProductGivesUpInsideAWindow) {
    // 300 x 300 pairs whose products all collapse into few lines: only the budget ends it.
    std::vector<SetLine> many(300, SetLine{nullptr, {values_table({of_int(1)})}});
    DescrWindow window;
    EXPECT_FALSE(meet_set_lines(many, many));
}

// --- Emptiness ----------------------------------------------------------------------------------

struct InhabitedCase {
    // Names the case in test output and in the generated test name.
    const char* name;
    SetAtom atom;
    // The answer set_atom_inhabited must give exactly, so an undecided case also fails if it gets
    // decided.
    Inhabitation expected;
};

// Lets gtest print a failing case by its name instead of dumping the structure.
void PrintTo(const InhabitedCase& c, std::ostream* os) { *os << c.name; }

class SetAtomInhabited : public testing::TestWithParam<InhabitedCase> {};

TEST_P(SetAtomInhabited, Answers) {
    EXPECT_EQ(set_atom_inhabited(GetParam().atom), GetParam().expected);
}

// A non-negated atom with one line, whose sets are those the line holds.
SetAtom one_line(OptionalTable positive, std::vector<OptionalTable> negatives) {
    return SetAtom{{SetLine{std::move(positive), std::move(negatives)}}, false};
}

// The int 5 under one attribute literal.
SharedTable five_with_attribute(OptionalTable table) {
    // The refinement carries one attribute literal on "x" with the given table. The cases pass a
    // null table and an empty table, and expect inhabited for the first but undecided for the
    // second.
    Refinement r;
    r.attributes.emplace("x", AttributeLiteral{std::move(table), true});
    // The line limits the int slot to the single value 5 and attaches the refinement.
    DescrLine line{intset_singleton(5), {r}, false};
    return share_table(table_of_line(KIND_INT, std::move(line)));
}

// All ints limited by one required class from test_class; the case class_instances_are_not_plain
// expects undecided for it.
SharedTable ints_of_class() {
    Refinement r;
    r.required_classes.insert(test_class(7, {7}, relate::BuiltinBase::int_base, KIND_INT));
    DescrLine line{intset_full(), {r}, false};
    return share_table(table_of_line(KIND_INT, std::move(line)));
}

// No lines holds no set. An empty positive still admits the empty set. A null negative needs an
// element outside every value. The collapse cases ask for a set holding both True and 1, or both 1
// and 1.0, which Python merges, and answer undecided. The last case shows that one undecided line
// does not hide an inhabited one.
INSTANTIATE_TEST_SUITE_P(
    Sets, SetAtomInhabited,
    testing::Values(
        InhabitedCase{"no_lines", SetAtom{}, Inhabitation::empty},
        InhabitedCase{"empty_set_of_empty_positive", one_line(empty_shared_table(), {}),
                      Inhabitation::inhabited},
        InhabitedCase{"absent_negative", one_line(nullptr, {nullptr}), Inhabitation::empty},
        InhabitedCase{"negative_holds_positive",
                      one_line(values_table({none()}), {values_table({none(), of_int(1)})}),
                      Inhabitation::empty},
        InhabitedCase{"negated_top", SetAtom{top_set_lines(), true}, Inhabitation::empty},
        InhabitedCase{"negated_empty", SetAtom{{}, true}, Inhabitation::inhabited},
        InhabitedCase{"none_outside_empty",
                      one_line(values_table({none()}), {empty_shared_table()}),
                      Inhabitation::inhabited},
        InhabitedCase{"two_ints",
                      one_line(values_table({of_int(1), of_int(2)}),
                               {values_table({of_int(1)}), values_table({of_int(2)})}),
                      Inhabitation::inhabited},
        InhabitedCase{"true_and_str",
                      one_line(values_table({of_bool(true), of_str("a")}),
                               {values_table({of_str("a")}), values_table({of_bool(true)})}),
                      Inhabitation::inhabited},
        // {True, 1} is the set {True}: no set holds both.
        InhabitedCase{"true_and_one_collapse",
                      one_line(values_table({of_bool(true), of_int(1)}),
                               {values_table({of_int(1)}), values_table({of_bool(true)})}),
                      Inhabitation::undecided},
        InhabitedCase{"one_and_float_one_collapse",
                      one_line(values_table({of_int(1), of_float(1.0)}),
                               {values_table({of_int(1)}), values_table({of_float(1.0)})}),
                      Inhabitation::undecided},
        InhabitedCase{"any_element_outside_none", one_line(nullptr, {values_table({none()})}),
                      Inhabitation::inhabited},
        InhabitedCase{"lists_are_unhashable", one_line(all_lists(), {empty_shared_table()}),
                      Inhabitation::undecided},
        InhabitedCase{"objects_may_be_unhashable", one_line(all_objects(), {empty_shared_table()}),
                      Inhabitation::undecided},
        InhabitedCase{"class_instances_are_not_plain",
                      one_line(ints_of_class(), {empty_shared_table()}), Inhabitation::undecided},
        InhabitedCase{"attribute_that_holds_always",
                      one_line(five_with_attribute(nullptr), {empty_shared_table()}),
                      Inhabitation::inhabited},
        // Plain ints have attributes, so "lacks x" may exclude every one of them.
        InhabitedCase{"attribute_literal_is_not_plain",
                      one_line(five_with_attribute(empty_shared_table()), {empty_shared_table()}),
                      Inhabitation::undecided},
        InhabitedCase{"undecided_line_then_inhabited_line",
                      SetAtom{{SetLine{all_lists(), {empty_shared_table()}},
                               SetLine{values_table({none()}), {empty_shared_table()}}},
                              false},
                      Inhabitation::inhabited}),
    [](const testing::TestParamInfo<InhabitedCase>& info) { return info.param.name; });

// A line without negatives always holds the empty set, so it is answered inhabited for free; a
// negative or a negated atom needs work, so the answer is undecided.
TEST(SetAtomInhabitedBudget, WithoutBudgetOnlyLinesWithoutNegativesAreDecided) {
    SetAtom plain = one_line(values_table({none()}), {});
    SetAtom negative = one_line(values_table({none()}), {empty_shared_table()});
    DescrWindow window(0);
    EXPECT_EQ(set_atom_inhabited(plain), Inhabitation::inhabited);
    EXPECT_EQ(set_atom_inhabited(negative), Inhabitation::undecided);
    EXPECT_EQ(set_atom_inhabited(SetAtom{{SetLine::top()}, true}), Inhabitation::undecided);
}

TEST(SetAtomInhabitedBudget, LongNegatedAtomIsUndecidedInsideAWindow) {
    // Its positive form is one line with a negative per line of the atom, and reducing those
    // negatives to the largest compares every pair of them.
    SetAtom atom;
    // Line i holds the pair {2i, 2i + 1}, so the 40 pairs are disjoint, none contains another, and
    // all 40 negatives survive into the pairwise comparison of 40 * 39 / 2 = 780 pairs.
    atom.negated = true;
    for (int64_t i = 0; i < 40; ++i)
        atom.lines.push_back(SetLine{values_table({of_int(2 * i), of_int(2 * i + 1)}), {}});
    // Built with its default budget, this window is spent before those comparisons end.
    DescrWindow window;
    EXPECT_EQ(set_atom_inhabited(atom), Inhabitation::undecided);
}

// --- Brute force --------------------------------------------------------------------------------

// Element values the random tables name, and one fresh value per kind that none names, so that
// every table built from them by the algebra has a member among these elements where it has one
// at all in the kinds a set can be named from.
std::vector<UValue> named_elements() {
    return {none(),        of_bool(false), of_bool(true), of_int(0),   of_int(1),
            of_float(1.0), of_str("a"),    of_bytes("a"), tuple_of({})};
}

std::vector<UValue> set_element_pool() {
    std::vector<UValue> pool = named_elements();
    // Ints, floats, strs and bytes each get one value that no random table names; none, bool and
    // the empty tuple get none.
    for (UValue fresh : {of_int(7), of_float(2.5), of_str("z"), of_bytes("z")})
        pool.push_back(fresh);
    return pool;
}

const std::vector<UValue>& set_universe() {
    // Built once and kept for the whole run; it holds every set all_sets_of makes from the pool.
    static const std::vector<UValue> sets = all_sets_of(KIND_SET, set_element_pool());
    return sets;
}

class RandomSets {
public:
    // The table pool holds null and empty tables, so lines drawn from it can admit every element
    // or none.
    RandomSets(uint32_t seed, std::vector<OptionalTable> tables)
        : rng_(seed), tables_(std::move(tables)) {}

    // Draws uniformly from 0 to n - 1, so n must be at least 1.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

    OptionalTable table() { return tables_[pick(tables_.size())]; }

    // A line gets a random positive and from zero to two negatives.
    SetLine line() {
        SetLine l{table(), {}};
        for (uint32_t n = pick(3); n > 0; --n) l.negatives.push_back(table());
        return l;
    }

    // From zero to two lines, so an empty union is drawn about a third of the time.
    std::vector<SetLine> lines() {
        std::vector<SetLine> out;
        for (uint32_t n = pick(3); n > 0; --n) out.push_back(line());
        return out;
    }

    // Negated with chance one in three.
    SetAtom atom() { return SetAtom{lines(), pick(3) == 0}; }

private:
    std::mt19937 rng_;
    std::vector<OptionalTable> tables_;
};

std::vector<OptionalTable> random_element_tables(uint32_t seed) {
    std::mt19937 rng(seed);
    // After null and empty, six tables each keep every named element with chance one in three, so
    // the fresh pool values lie in no table except null.
    std::vector<OptionalTable> tables = {nullptr, empty_shared_table()};
    std::vector<UValue> named = named_elements();
    for (int i = 0; i < 6; ++i) {
        std::vector<UValue> chosen;
        for (const UValue& v : named)
            if (rng() % 3 == 0) chosen.push_back(v);
        tables.push_back(values_table(chosen));
    }
    return tables;
}

// A union of lines holds a set when any of its lines does; no lines hold nothing.
bool in_lines(std::span<const SetLine> lines, const UValue& s) {
    return std::ranges::any_of(lines, [&](const SetLine& l) { return in_set_line(l, s); });
}

// A negated atom holds exactly the sets its lines do not.
bool in_set_atom(const SetAtom& a, const UValue& s) { return in_lines(a.lines, s) != a.negated; }

// Compares the two predicates on every set of the universe, stopping at the first disagreement so
// that each check reports at most one set.
template <typename Got, typename Want>
void expect_same_sets(Got got, Want want, const std::string& what) {
    for (const UValue& s : set_universe()) {
        bool expected = want(s);
        if (got(s) != expected) {
            ADD_FAILURE() << what << ": " << s.repr() << " should " << (expected ? "" : "not ")
                          << "belong";
            return;
        }
    }
}

// Undecided is always accepted; only an empty or inhabited answer is checked against whether some
// set of the universe belongs.
void expect_sound(Inhabitation answer, const std::vector<UValue>& universe, const SetAtom& atom) {
    bool member =
        std::ranges::any_of(universe, [&](const UValue& s) { return in_set_atom(atom, s); });
    if (answer == Inhabitation::empty) {
        EXPECT_FALSE(member) << "answered empty";
    }
    if (answer == Inhabitation::inhabited) {
        EXPECT_TRUE(member) << "answered inhabited";
    }
}

TEST(SetBruteForce, OperationsDenoteTheSetOperations) {
    for (uint32_t seed = 1; seed <= 120; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomSets gen(seed, random_element_tables(seed));
        SetAtom a = gen.atom();
        SetAtom b = gen.atom();
        std::vector<SetLine> lines = gen.lines();

        // The normal form may reorder, merge or drop lines, but it must hold the same sets.
        std::optional<std::vector<SetLine>> simple = simplify_set_lines(lines);
        ASSERT_TRUE(simple);
        expect_same_sets([&](const UValue& s) { return in_lines(*simple, s); },
                         [&](const UValue& s) { return in_lines(lines, s); }, "normal form");

        // normalize_set_atom removes the negated flag, turning the atom into a union of lines with
        // the same members.
        std::optional<std::vector<SetLine>> positive = normalize_set_atom(a);
        ASSERT_TRUE(positive);
        expect_same_sets([&](const UValue& s) { return in_lines(*positive, s); },
                         [&](const UValue& s) { return in_set_atom(a, s); }, "positive form");

        SetAtom complement = complement_set_atom(a);
        expect_same_sets([&](const UValue& s) { return in_set_atom(complement, s); },
                         [&](const UValue& s) { return !in_set_atom(a, s); }, "complement");

        std::optional<SetAtom> met = meet_set_atoms(a, b);
        ASSERT_TRUE(met);
        // The meet of two atoms comes out as a positive union even when either input is negated.
        EXPECT_FALSE(met->negated);
        expect_same_sets([&](const UValue& s) { return in_set_atom(*met, s); },
                         [&](const UValue& s) { return in_set_atom(a, s) && in_set_atom(b, s); },
                         "meet");

        // The product of raw lines ignores negation flags, so it is compared with the intersection
        // of the plain unions.
        std::optional<std::vector<SetLine>> product = meet_set_lines(a.lines, b.lines);
        ASSERT_TRUE(product);
        expect_same_sets(
            [&](const UValue& s) { return in_lines(*product, s); },
            [&](const UValue& s) { return in_lines(a.lines, s) && in_lines(b.lines, s); },
            "product");

        // The meet and the complement are checked for inhabitation too, so results of the algebra
        // are also asked.
        for (const SetAtom* atom : {&a, &b, &*met, &complement})
            expect_sound(set_atom_inhabited(*atom), set_universe(), *atom);
    }
}

TEST(SetBruteForce, InhabitationOfLinesWithNegativesOverCollapsingElements) {
    // Lines whose elements and negatives are drawn from values that collapse in a set (False, 0;
    // True, 1, 1.0) beside values that do not: the answers must agree with the sets Python can
    // build from these elements.
    std::vector<UValue> pool = named_elements();
    std::vector<UValue> sets = all_sets_of(KIND_SET, pool);
    std::mt19937 rng(11);
    auto random_table = [&] {
        std::vector<UValue> chosen;
        for (const UValue& v : pool)
            if (rng() % 2 == 0) chosen.push_back(v);
        return values_table(chosen);
    };
    for (int round = 0; round < 300; ++round) {
        SetLine line{random_table(), {}};
        // From one to three negatives, each table keeping an element with chance one half.
        for (uint32_t n = rng() % 3 + 1; n > 0; --n) line.negatives.push_back(random_table());
        SCOPED_TRACE("round " + std::to_string(round));
        SetAtom atom{{line}, false};
        expect_sound(set_atom_inhabited(atom), sets, atom);
    }
}

TEST(SetBruteForce, ElementsThatAreOnlyListsLeaveTheEmptySet) {
    // Lists are unhashable, so the empty set is the only set whose elements lie in these tables.
    std::vector<UValue> lists = {list_of({}), list_of({none()}), list_of({of_int(1), of_str("a")})};
    // Every non-empty set of unhashable lists is rejected, so the only set made is the empty one.
    std::vector<UValue> only_empty = all_sets_of(KIND_SET, lists);
    ASSERT_EQ(only_empty.size(), 1u);
    // A list-slot table holding only the empty list.
    SharedTable empty_list = kind_table(KIND_LIST, atom_of_values(KIND_LIST, {list_of({})}));
    std::vector<OptionalTable> positives = {all_lists(), empty_list, empty_shared_table()};
    std::vector<OptionalTable> negatives = {all_lists(), empty_list, empty_shared_table(),
                                            values_table({none(), of_int(1)})};
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        SetAtom atom;
        for (uint32_t n = rng() % 3 + 1; n > 0; --n) {
            SetLine l{positives[rng() % positives.size()], {}};
            for (uint32_t k = rng() % 3; k > 0; --k)
                l.negatives.push_back(negatives[rng() % negatives.size()]);
            atom.lines.push_back(std::move(l));
        }
        SCOPED_TRACE("round " + std::to_string(round));
        // A line with a negative needs an element and so excludes the empty set, while a line
        // without one admits it; any answer must match that one set.
        expect_sound(set_atom_inhabited(atom), only_empty, atom);
    }
}

}  // namespace
}  // namespace kestrune::descr
