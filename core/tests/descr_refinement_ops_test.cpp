// Refinement parts: negation, positive forms, the normal form, satisfiability and the meet of
// unions, as tables of cases and against brute force over objects of a small class hierarchy.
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

using relate::BuiltinBase;
using relate::ClassInfo;
using relate::Inhabitation;
using namespace universe;

// The hierarchy: A; B(A); I(int); S(str); J(I, A). Own ids 0..4.
const ClassInfo A = test_class(0, {0});
// B's id list holds A's id 0 next to its own 1, so every B counts as an A; the pruning and
// conflict cases below depend on that.
const ClassInfo B = test_class(1, {0, 1});
const ClassInfo I = test_class(2, {2}, BuiltinBase::int_base, KIND_INT);
const ClassInfo S = test_class(3, {3}, BuiltinBase::str_base, KIND_STR);
const ClassInfo J = test_class(4, {0, 2, 4}, BuiltinBase::int_base, KIND_INT);

// Collects own ids in the set's iteration order, so comparing the result with a literal vector
// checks both membership and that order.
std::vector<uint32_t> ids_of(const ClassSet& set) {
    std::vector<uint32_t> ids;
    for (const ClassInfo& c : set) ids.push_back(c.own_id);
    return ids;
}

// --- Negation and positive forms ----------------------------------------------------------------

TEST(NegateRefinement, TrueBecomesFalse) { EXPECT_TRUE(negate_refinement(Refinement{}).empty()); }

// For r = B and not A with attributes y and x, the negation is a union with one literal per member
// of r: first each attribute, then not B, then A.
TEST(NegateRefinement, OneLiteralPerRefinementAttributesThenRequiredThenExcluded) {
    Refinement r = requiring({B}, {A});
    r.attributes.emplace("y", AttributeLiteral{nullptr, true});
    r.attributes.emplace("x", AttributeLiteral{nullptr, false});
    // Four members: two attribute literals, one from the required class B and one from the
    // excluded class A.
    RefinementUnion n = negate_refinement(r);
    ASSERT_EQ(n.size(), 4u);
    // A must-exist attribute with any value negates to "lacks the attribute": the empty table,
    // optional.
    ASSERT_EQ(n[0].attributes.size(), 1u);
    // x comes first although it was emplaced after y, so the attribute literals follow the map's
    // key order, not insertion order.
    EXPECT_EQ(n[0].attributes.begin()->first, "x");
    EXPECT_EQ(n[0].attributes.begin()->second.table, empty_shared_table());
    EXPECT_TRUE(n[0].attributes.begin()->second.optional);
    EXPECT_EQ(n[1].attributes.begin()->first, "y");
    EXPECT_EQ(n[1].attributes.begin()->second.table, empty_shared_table());
    EXPECT_FALSE(n[1].attributes.begin()->second.optional);
    EXPECT_TRUE(n[2].attributes.empty());
    // The required class B reappears as the only excluded class, with nothing required.
    EXPECT_EQ(ids_of(n[2].excluded_classes), std::vector<uint32_t>{B.own_id});
    EXPECT_TRUE(n[2].required_classes.empty());
    // The excluded class A reappears as the only required class.
    EXPECT_EQ(ids_of(n[3].required_classes), std::vector<uint32_t>{A.own_id});
    EXPECT_TRUE(n[3].excluded_classes.empty());
}

TEST(PositiveRefinements, PositivePartIsCopiedUnnormalised) {
    RefinementUnion u = {requiring({I, S}), requiring({A}), requiring({A})};
    std::optional<RefinementUnion> p = positive_refinements(u, false);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, u);
}

// A negated empty union, which is false, gives one default refinement (true). A negated union that
// contains true gives no members (false).
TEST(PositiveRefinements, NegatedEmptyIsTrueAndNegatedTrueIsFalse) {
    std::optional<RefinementUnion> all = positive_refinements({}, true);
    ASSERT_TRUE(all);
    // RefinementUnion(1) holds one default-constructed Refinement with no literals, which is the
    // true refinement.
    EXPECT_EQ(*all, RefinementUnion(1));
    RefinementUnion with_true = {requiring({A}), Refinement{}};
    std::optional<RefinementUnion> none = positive_refinements(with_true, true);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(PositiveRefinements, NegationOfClassLiterals) {
    // not (A and not B) and not I  ==  (not A and not I) or (B and not I)
    RefinementUnion u = {requiring({A}, {B}), requiring({I})};
    std::optional<RefinementUnion> p = positive_refinements(u, true);
    ASSERT_TRUE(p);
    RefinementUnion expected = {requiring({}, {A, I}), requiring({B}, {I})};
    // The result comes back in lt_refinement order, so the expected union is sorted the same way
    // before the comparison.
    std::ranges::sort(expected, lt_refinement);
    EXPECT_EQ(*p, expected);
}

// --- The normal form ----------------------------------------------------------------------------

struct SimplifyCase {
    const char* name;
    Refinement input;
    // Carries the test's name through PrintTo and the instantiation's name generator.
    std::optional<Refinement> expected;  // absent: dropped as unsatisfiable
};

// gtest prints a failing case by its name rather than by dumping the struct.
void PrintTo(const SimplifyCase& c, std::ostream* os) { *os << c.name; }

class SimplifyOne : public testing::TestWithParam<SimplifyCase> {};

// Each input is normalised alone as a one-member union. An unsatisfiable input leaves the union
// empty; otherwise exactly the expected refinement remains.
TEST_P(SimplifyOne, KeepsOrDrops) {
    std::optional<RefinementUnion> out = simplify_refinement_union({GetParam().input});
    ASSERT_TRUE(out);
    if (!GetParam().expected) {
        EXPECT_TRUE(out->empty());
    } else {
        ASSERT_EQ(out->size(), 1u);
        EXPECT_EQ(out->front(), *GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refinements, SimplifyOne,
    testing::Values(
        SimplifyCase{"always_true_attribute_removed", with_attribute("x", nullptr, true),
                     Refinement{}},
        SimplifyCase{"must_exist_attribute_kept", with_attribute("x", nullptr, false),
                     with_attribute("x", nullptr, false)},
        SimplifyCase{"required_and_excluded", requiring({B}, {B}), std::nullopt},
        SimplifyCase{"excluded_ancestor", requiring({B}, {A}), std::nullopt},
        SimplifyCase{"excluded_subclass_kept", requiring({A}, {B}), requiring({A}, {B})},
        SimplifyCase{"required_ancestor_pruned", requiring({A, B}), requiring({B})},
        SimplifyCase{"excluded_subclass_pruned", requiring({}, {A, B}), requiring({}, {A})},
        SimplifyCase{"different_builtin_bases", requiring({I, S}), std::nullopt},
        SimplifyCase{"builtin_base_through_ancestor", requiring({I, J}), requiring({J})},
        SimplifyCase{"builtin_base_and_plain_class", requiring({A, S}), requiring({A, S})},
        SimplifyCase{"derived_builtin_and_other_base", requiring({J, S}), std::nullopt}),
    [](const testing::TestParamInfo<SimplifyCase>& info) { return info.param.name; });

// Requiring A and B normalises to B, which then duplicates the lone B member; the second S is a
// plain duplicate. What remains is sorted with true first.
TEST(SimplifyRefinementUnion, DropsDuplicatesAndSorts) {
    RefinementUnion u = {requiring({S}), requiring({A, B}), requiring({B}), Refinement{},
                         requiring({S})};
    std::optional<RefinementUnion> out = simplify_refinement_union(u);
    ASSERT_TRUE(out);
    RefinementUnion expected = {Refinement{}, requiring({B}), requiring({S})};
    EXPECT_EQ(*out, expected);
}

// Builds `count` unrelated classes, each listing only its own id, so no pruning or conflict can
// merge or drop any of them.
RefinementUnion distinct_classes(uint32_t first, uint32_t count) {
    RefinementUnion u;
    for (uint32_t id = first; id < first + count; ++id)
        u.push_back(requiring({test_class(id, {id})}));
    return u;
}

// The reverse makes the input unsorted, so the sortedness check below shows the normal form sorts
// as well as keeps all MAX_LINES members.
TEST(SimplifyRefinementUnion, KeepsAtMostTheCap) {
    RefinementUnion u = distinct_classes(10, MAX_LINES);
    std::ranges::reverse(u);
    std::optional<RefinementUnion> out = simplify_refinement_union(u);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), MAX_LINES);
    EXPECT_TRUE(std::ranges::is_sorted(*out, lt_refinement));
    // One distinct member over the cap makes simplification give up with nullopt instead of
    // truncating.
    EXPECT_FALSE(simplify_refinement_union(distinct_classes(10, MAX_LINES + 1)));
    // Duplicates count once: 257 members that normalise to 256 are kept.
    RefinementUnion dup = distinct_classes(10, MAX_LINES);
    // The appended duplicate makes the input one longer than the cap, yet it is accepted because
    // duplicates are removed before the count is checked.
    dup.push_back(dup.front());
    EXPECT_TRUE(simplify_refinement_union(dup));
}

// --- Satisfiability -----------------------------------------------------------------------------

struct StatusCase {
    // `negated` asks about the complement of the union rather than the union itself.
    const char* name;
    RefinementUnion refinements;
    bool negated;
    Inhabitation expected;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class UnionStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(UnionStatus, Classifies) {
    EXPECT_EQ(refinement_union_status(GetParam().refinements, GetParam().negated),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Refinements, UnionStatus,
    testing::Values(
        StatusCase{"true", {Refinement{}}, false, Inhabitation::inhabited},
        StatusCase{"false", {}, false, Inhabitation::empty},
        StatusCase{"negated_false", {}, true, Inhabitation::inhabited},
        StatusCase{"negated_true", {Refinement{}}, true, Inhabitation::empty},
        StatusCase{"two_compatible_classes", {requiring({A, I})}, false, Inhabitation::undecided},
        StatusCase{"one_class_with_excluded_subclass",
                   {requiring({A}, {B})},
                   false,
                   Inhabitation::inhabited},
        StatusCase{"only_excluded", {requiring({}, {A, S})}, false, Inhabitation::inhabited},
        StatusCase{"all_conflicting",
                   {requiring({I, S}), requiring({B}, {A})},
                   false,
                   Inhabitation::empty},
        StatusCase{"undecided_then_inhabited",
                   {requiring({A, I}), requiring({S})},
                   false,
                   Inhabitation::inhabited},
        StatusCase{"must_exist_any_value",
                   {with_attribute("x", nullptr, false)},
                   false,
                   Inhabitation::inhabited}),
    [](const testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// --- Meet of unions -----------------------------------------------------------------------------

TEST(MeetRefinementUnions, EmptySideIsFalseWithoutSpending) {
    // A window of zero steps makes any step fail, so a result here shows that an empty operand is
    // answered without spending.
    DescrWindow window(0);
    RefinementUnion u = {requiring({A})};
    // Both argument orders are checked, since either side may be the empty one.
    for (auto [l, r] : {std::pair{RefinementUnion{}, u}, std::pair{u, RefinementUnion{}}}) {
        std::optional<RefinementUnion> m = meet_refinement_unions(l, r);
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->empty());
    }
}

TEST(MeetRefinementUnions, TrueIsNeutral) {
    RefinementUnion u = {requiring({S}), requiring({A, B}), requiring({I, S})};
    std::optional<RefinementUnion> m = meet_refinement_unions(RefinementUnion(1), u);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, *simplify_refinement_union(u));
}

// The optional flags of the left and right literals, and whether a refinement survives their meet.
struct FlagCase {
    bool left;
    bool right;
    bool met;
};

class MeetAttributeFlags : public testing::TestWithParam<FlagCase> {};

TEST_P(MeetAttributeFlags, OptionalOnlyWhenBothAre) {
    // One side names no table, so the other side's table comes through as it is.
    SharedTable t = empty_shared_table();
    std::optional<RefinementUnion> m =
        meet_refinement_unions(RefinementUnion{with_attribute("x", t, GetParam().left)},
                               RefinementUnion{with_attribute("x", nullptr, GetParam().right)});
    ASSERT_TRUE(m);
    // (x, empty, 0) never holds and is dropped; (x, empty, 1) is "lacks x".
    if (!GetParam().met) {
        EXPECT_TRUE(m->empty());
        return;
    }
    ASSERT_EQ(m->size(), 1u);
    // The surviving literal keeps the only named table t and is optional only because both inputs
    // were.
    const AttributeLiteral& lit = m->front().attributes.at("x");
    EXPECT_EQ(lit.table, t);
    EXPECT_TRUE(lit.optional);
}

INSTANTIATE_TEST_SUITE_P(
    Refinements, MeetAttributeFlags,
    testing::Values(FlagCase{true, true, true}, FlagCase{true, false, false},
                    FlagCase{false, true, false}, FlagCase{false, false, false}),
    [](const auto& info) {
        // Names each case after its two flags, for example optional_required.
        auto flag = [](bool optional) { return optional ? "optional" : "required"; };
        return std::string(flag(info.param.left)) + "_" + flag(info.param.right);
    });

// Both sides require class id 0 but through records whose kind differs. The meet keeps the left
// record, and it keeps the excluded S and attribute y, which only the right side has.
TEST(MeetRefinementUnions, CarriesOneSidedLiteralsAndKeepsTheLeftClassRecord) {
    ClassInfo left_a = A;
    ClassInfo right_a = A;
    right_a.kind = KIND_STR;  // a different record under the same id
    Refinement l = requiring({left_a});
    Refinement r = requiring({right_a}, {S});
    r.attributes.emplace("y", AttributeLiteral{nullptr, false});
    std::optional<RefinementUnion> m =
        meet_refinement_unions(RefinementUnion{l}, RefinementUnion{r});
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 1u);
    const Refinement& p = m->front();
    ASSERT_EQ(p.required_classes.size(), 1u);
    // Kind is the only field in which the two records differ, so it shows which record survived.
    EXPECT_EQ(p.required_classes.begin()->kind, left_a.kind);
    EXPECT_EQ(ids_of(p.excluded_classes), std::vector<uint32_t>{S.own_id});
    ASSERT_TRUE(p.attributes.contains("y"));
    EXPECT_FALSE(p.attributes.at("y").optional);
}

// 16 by 16 unrelated classes give 256 distinct two-class conjunctions, which is within the cap. 17
// by 16 gives 272, so the meet returns nullopt.
TEST(MeetRefinementUnions, ProductOfTheCapSucceedsAndOneMoreGivesUp) {
    std::optional<RefinementUnion> full =
        meet_refinement_unions(distinct_classes(100, 16), distinct_classes(200, 16));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 256u);
    EXPECT_FALSE(meet_refinement_unions(distinct_classes(100, 17), distinct_classes(200, 16)));
    // Products that collapse stay within the cap whatever the sizes of the operands.
    std::optional<RefinementUnion> collapsed =
        meet_refinement_unions(distinct_classes(100, 40), RefinementUnion{requiring({S}, {})});
    // Each of the 40 classes meets S once, giving 40 distinct conjunctions.
    ASSERT_TRUE(collapsed);
    EXPECT_EQ(collapsed->size(), 40u);
}

// The union lists ids 0, 1 and 3 in order. For the shared id 1 the record from the first set, with
// B's own kind, is kept.
TEST(UnionClassSets, LeftRecordWinsOnSharedIds) {
    ClassInfo other_b = B;
    other_b.kind = KIND_BYTES;
    ClassSet a;
    a.insert(A);
    a.insert(B);
    ClassSet b;
    b.insert(other_b);
    b.insert(S);
    ClassSet u = union_class_sets(a, b);
    EXPECT_EQ(ids_of(u), (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_EQ(u.find(B.own_id)->kind, B.kind);
}

// --- Budget -------------------------------------------------------------------------------------

TEST(RefinementBudget, AtZeroProductsGiveUpAndCopiesDoNot) {
    // Zero budget: the operations that build products (a negated positive form or a meet) give up,
    // while copying, negating a single refinement and building a class refinement still succeed.
    DescrWindow window(0);
    RefinementUnion u = {requiring({A})};
    EXPECT_FALSE(positive_refinements(u, true));
    EXPECT_TRUE(positive_refinements(u, false));
    EXPECT_FALSE(meet_refinement_unions(u, u));
    // When its positive form cannot be built, a negated part is reported undecided, while the
    // non-negated single A is still answered inhabited.
    EXPECT_EQ(refinement_union_status(u, true), Inhabitation::undecided);
    EXPECT_EQ(refinement_union_status(u, false), Inhabitation::inhabited);
    EXPECT_EQ(negate_refinement(requiring({A}, {B})).size(), 2u);
    EXPECT_EQ(class_refinement(A), RefinementUnion{requiring({A})});
}

TEST(RefinementBudget, LongNegatedPartGivesUpInsideAWindow) {
    // Twelve conjunctions of four unrelated classes: the positive form is a product of 4^12
    // conjunctions that no normalisation shrinks.
    RefinementUnion u;
    for (uint32_t i = 0; i < 12; ++i) {
        std::vector<ClassInfo> classes;
        for (uint32_t k = 0; k < 4; ++k)
            classes.push_back(test_class(50 + 4 * i + k, {50 + 4 * i + k}));
        u.push_back(requiring(classes));
    }
    // A default window has a finite budget that 4^12 conjunctions exceed.
    DescrWindow window;
    EXPECT_FALSE(positive_refinements(u, true));
    EXPECT_EQ(refinement_union_status(u, true), Inhabitation::undecided);
}

TEST(RefinementBudget, ProductThatStaysSmallRunsOutOfSteps) {
    // 100 x 100 pairs collapse to 100 conjunctions, so only the budget stops the product.
    RefinementUnion same(100, requiring({S}));
    DescrWindow window;
    EXPECT_FALSE(meet_refinement_unions(distinct_classes(100, 100), same));
    // The meet stopped because the window's steps were all spent, not because of the line cap.
    EXPECT_EQ(descr_budget_left(), 0u);
}

// --- Brute force --------------------------------------------------------------------------------

// Attribute values: those the random tables are built from, and one fresh value per kind that no
// such table names, so that every table a complement can produce has a member here.
std::vector<UValue> table_values() {
    // Nine values covering none, bool, int, float, str, bytes and the empty tuple.
    return {none(),        of_bool(false), of_bool(true), of_int(0),   of_int(1),
            of_float(1.0), of_str("a"),    of_bytes("a"), tuple_of({})};
}

std::vector<UValue> attribute_values() {
    std::vector<UValue> v = table_values();
    // Each of these fresh values is absent from every table built from table_values, so a
    // complemented table has a witness in the universe.
    for (UValue fresh : {of_int(7), of_float(2.5), of_str("z"), of_bytes("z")}) v.push_back(fresh);
    return v;
}

// Objects of every class of the hierarchy (and of none), with every combination of the
// attributes x and y, each missing or holding one attribute value.
const std::vector<UValue>& object_universe() {
    // Built once: 6 class lists times 14 choices for x times 14 for y (13 values or missing) give
    // 1176 objects.
    static const std::vector<UValue> objects = [] {
        std::vector<std::vector<uint32_t>> classes = {{}, A.ids, B.ids, I.ids, S.ids, J.ids};
        std::vector<std::optional<UValue>> values = {std::nullopt};
        for (const UValue& v : attribute_values()) values.emplace_back(v);
        std::vector<UValue> out;
        // Each object gets its own identity, so no two objects in the universe are equal.
        uint32_t identity = 0;
        for (const auto& c : classes)
            for (const auto& x : values)
                for (const auto& y : values) {
                    std::vector<std::pair<std::string, UValue>> attributes;
                    if (x) attributes.emplace_back("x", *x);
                    if (y) attributes.emplace_back("y", *y);
                    out.push_back(object_of(identity++, c, std::move(attributes)));
                }
        return out;
    }();
    return objects;
}

// A seeded generator of random refinements over the five test classes and six attribute tables, so
// each seed reproduces the same cases.
class RandomRefinements {
public:
    explicit RandomRefinements(uint32_t seed) : rng_(seed) {
        std::vector<UValue> values = table_values();
        // Four tables, each holding a random subset of table_values (each value kept with
        // probability one half).
        for (int i = 0; i < 4; ++i) {
            std::vector<UValue> chosen;
            for (const UValue& v : values)
                if (pick(2) == 0) chosen.push_back(v);
            tables_.push_back(share_table(table_of_values(chosen)));
        }
        tables_.push_back(empty_shared_table());
        // The null entry stands for an attribute literal that names no table, the form the
        // negation test treats as any value.
        tables_.push_back(nullptr);
    }

    // Draws uniformly from 0 to n − 1, so n must be at least 1.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

    Refinement refinement() {
        static const ClassInfo classes[] = {A, B, I, S, J};
        Refinement r;
        // Zero to two attribute literals. insert_or_assign means a second draw of the same name
        // replaces the first, so at most x and y appear.
        for (uint32_t n = pick(3); n > 0; --n)
            r.attributes.insert_or_assign(
                pick(2) ? "x" : "y", AttributeLiteral{tables_[pick(tables_.size())], pick(2) == 0});
        // Zero to two required classes and at most one excluded class. A repeated draw collapses
        // in the set, and a class may be both required and excluded.
        for (uint32_t n = pick(3); n > 0; --n) r.required_classes.insert(classes[pick(5)]);
        for (uint32_t n = pick(2); n > 0; --n) r.excluded_classes.insert(classes[pick(5)]);
        return r;
    }

    RefinementUnion refinements() {
        RefinementUnion u;
        // Zero to three members, so the empty union (false) is among the cases.
        for (uint32_t n = pick(4); n > 0; --n) u.push_back(refinement());
        return u;
    }

private:
    std::mt19937 rng_;
    std::vector<OptionalTable> tables_;
};

// Every object in the universe satisfies `got` exactly when it satisfies `want`.
template <typename Want>
void expect_denotes(std::span<const Refinement> got, Want want, const std::string& what) {
    // Checks every object and stops at the first mismatch, so a failing seed reports one object
    // rather than hundreds.
    for (const UValue& o : object_universe()) {
        bool expected = want(o);
        if (satisfies_part(got, false, o) != expected) {
            ADD_FAILURE() << what << ": " << o.repr() << " should " << (expected ? "" : "not ")
                          << "satisfy the result";
            return;
        }
    }
}

// For each of 150 seeds it checks the positive form, the normal form, the meet, the negation of
// the first member and claims of unsatisfiability, all against membership of every object.
TEST(RefinementBruteForce, OperationsDenoteTheSetOperations) {
    int negated_forms = 0;
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomRefinements gen(seed);
        RefinementUnion u = gen.refinements();
        RefinementUnion v = gen.refinements();
        bool negated = gen.pick(2) == 1;

        std::optional<RefinementUnion> positive = positive_refinements(u, negated);
        ASSERT_TRUE(positive);
        // Counts negated non-empty parts whose positive form was built, which the final check
        // needs.
        if (negated && !u.empty()) ++negated_forms;
        expect_denotes(
            *positive, [&](const UValue& o) { return satisfies_part(u, negated, o); },
            "positive form");

        std::optional<RefinementUnion> simple = simplify_refinement_union(u);
        ASSERT_TRUE(simple);
        expect_denotes(
            *simple, [&](const UValue& o) { return satisfies_part(u, false, o); }, "normal form");

        std::optional<RefinementUnion> met = meet_refinement_unions(u, v);
        ASSERT_TRUE(met);
        expect_denotes(
            *met,
            [&](const UValue& o) {
                return satisfies_part(u, false, o) && satisfies_part(v, false, o);
            },
            "meet");

        if (!u.empty()) {
            expect_denotes(
                negate_refinement(u.front()),
                [&](const UValue& o) { return !satisfies(u.front(), o); }, "negation");
            for (const Refinement& r : u) {
                // Only refinements claimed unsatisfiable are checked, and no object may satisfy
                // such a refinement.
                if (!refinement_unsatisfiable(r)) continue;
                for (const UValue& o : object_universe())
                    ASSERT_FALSE(satisfies(r, o)) << "unsatisfiable, yet " << o.repr();
            }
        }

        Inhabitation status = refinement_union_status(u, negated);
        // Brute-force answer: whether any object of the universe belongs to the part.
        bool member = std::ranges::any_of(
            object_universe(), [&](const UValue& o) { return satisfies_part(u, negated, o); });
        // Undecided passes either way; only a definite answer must agree with the universe.
        if (status == Inhabitation::empty) {
            EXPECT_FALSE(member) << "answered empty";
        }
        if (status == Inhabitation::inhabited) {
            EXPECT_TRUE(member) << "answered inhabited";
        }
    }
    // Most negated parts must still be decided, or the check above would test nothing.
    EXPECT_GE(negated_forms, 30);
}

}  // namespace
}  // namespace kestrune::descr
