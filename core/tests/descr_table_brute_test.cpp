// Table meet, join, complement and inhabitation against brute-force membership over a universe
// in which every inhabited table built from the generator's atoms has a member.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "core/descr/budget.h"
#include "core/descr/order.h"
#include "core/descr/table_ops.h"
#include "core/tests/descr_universe.h"

namespace kestrune::descr {
namespace {

using relate::Inhabitation;
using namespace universe;

const std::vector<UValue>& universe_values() {
    // Built once and shared by every test below; all membership vectors index into it.
    static const std::vector<UValue> u = witness_universe();
    return u;
}

// One flag per universe value, in universe order, so vectors of two tables can be compared index
// by index.
std::vector<bool> members(const DescrTable& t) {
    std::vector<bool> out;
    for (const UValue& v : universe_values()) out.push_back(in_table(t, v));
    return out;
}

// The first universe value on which `got` and `want` differ, as text; empty when none.
std::string first_difference(const std::vector<bool>& got, const std::vector<bool>& want) {
    // Both vectors come from members, so they have the same length as the universe.
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return universe_values()[i].repr() + (got[i] ? " admitted" : " missing");
    return {};
}

// Checks the inhabitation answer of a table against its members.
void expect_sound_inhabitation(const DescrTable& t, const std::vector<bool>& in,
                               const std::string& what, size_t& decided) {
    Inhabitation answer = decide_table_inhabited(t);
    bool any = std::find(in.begin(), in.end(), true) != in.end();
    if (answer == Inhabitation::empty) {
        EXPECT_FALSE(any) << what << ": empty, but has a member";
    }
    if (answer == Inhabitation::inhabited) {
        EXPECT_TRUE(any) << what << ": inhabited, but no universe value belongs";
    }
    // Counts definite answers so the caller can demand that most cases were decided.
    if (answer != Inhabitation::undecided) ++decided;
}

// Work per case is capped far above what any generated case needs, so a runaway shows up as a
// give-up rather than a hang.
constexpr uint64_t CASE_BUDGET = 200000;
constexpr uint64_t CASES = 300;

TEST(TableBruteForce, MeetJoinAndComplementAreTheSetOperations) {
    // A fixed seed makes every run draw the same tables.
    TableGen gen(0x5eed'7ab1e);
    size_t meets = 0, joins = 0, shared = 0;
    for (uint64_t c = 0; c < CASES; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        // Each case gets its own budget, so a case that gives up does not starve the next.
        DescrWindow window(CASE_BUDGET);
        DescrTable a = gen.table(), b = gen.table();
        std::vector<bool> in_a = members(a), in_b = members(b);
        std::vector<bool> want_meet(in_a.size()), want_join(in_a.size()), want_not(in_a.size());
        for (size_t i = 0; i < in_a.size(); ++i) {
            want_meet[i] = in_a[i] && in_b[i];
            want_join[i] = in_a[i] || in_b[i];
            want_not[i] = !in_a[i];
        }
        // A meet or join that gives up is skipped and not counted; the counts at the end bound how
        // many may do so.
        if (auto m = combine_tables(a, b, TableOp::meet)) {
            ++meets;
            EXPECT_EQ(first_difference(members(*m), want_meet), "") << "meet";
            // A combined table must have only positive slots.
            for (const DescrSlot& s : m->slots) EXPECT_FALSE(s.negated);
        }
        if (auto j = combine_tables(a, b, TableOp::join)) {
            ++joins;
            EXPECT_EQ(first_difference(members(*j), want_join), "") << "join";
            for (const DescrSlot& s : j->slots) EXPECT_FALSE(s.negated);
        }
        // The shared meet gets fresh copies, so it cannot shortcut on two pointers being the same
        // table.
        if (auto m = meet_shared_tables(share_table(DescrTable(a)), share_table(DescrTable(b)))) {
            ++shared;
            EXPECT_EQ(first_difference(members(**m), want_meet), "") << "shared meet";
        }
        DescrTable not_a = complement_table(a);
        EXPECT_EQ(first_difference(members(not_a), want_not), "") << "complement";
        // Complementing twice must give back exactly the members of a.
        EXPECT_EQ(first_difference(members(complement_table(not_a)), in_a), "")
            << "double complement";
    }
    // Most cases must be decided, or the comparisons above would prove little.
    EXPECT_GT(meets, CASES * 3 / 4);
    EXPECT_GT(joins, CASES * 3 / 4);
    EXPECT_GT(shared, CASES * 3 / 4);
}

TEST(TableBruteForce, DifferenceOfTablesIsTheSetDifference) {
    TableGen gen(0xd1ff);
    size_t decided = 0;
    for (uint64_t c = 0; c < CASES; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        DescrWindow window(CASE_BUDGET);
        DescrTable a = gen.table(), b = gen.table();
        std::vector<bool> in_a = members(a), in_b = members(b);
        std::vector<bool> want(in_a.size());
        for (size_t i = 0; i < in_a.size(); ++i) want[i] = in_a[i] && !in_b[i];
        // The relation query's own step: the left table met with the right one's complement.
        auto diff = combine_tables(a, complement_table(b), TableOp::meet);
        // A difference that gives up is skipped but lowers the decided count.
        if (!diff) continue;
        ++decided;
        EXPECT_EQ(first_difference(members(*diff), want), "");
    }
    EXPECT_GT(decided, CASES * 3 / 4);
}

TEST(TableBruteForce, InhabitationIsSoundBothWays) {
    TableGen gen(0x1aab);
    size_t decided = 0, asked = 0;
    for (uint64_t c = 0; c < CASES; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        DescrWindow window(CASE_BUDGET);
        DescrTable a = gen.table(), b = gen.table();
        // Besides a and its complement, the difference and the meet are added when they succeed,
        // so results of the algebra are also asked.
        std::vector<DescrTable> tables = {a, complement_table(a)};
        if (auto d = combine_tables(a, complement_table(b), TableOp::meet))
            tables.push_back(std::move(*d));
        if (auto m = combine_tables(a, b, TableOp::meet)) tables.push_back(std::move(*m));
        for (size_t i = 0; i < tables.size(); ++i) {
            const DescrTable& t = tables[i];
            std::vector<bool> in = members(t);
            ++asked;
            expect_sound_inhabitation(t, in, "table " + std::to_string(i), decided);
            // Slot by slot as well: a table answer is mostly settled by some easy slot.
            for (size_t s = 0; s < SLOT_COUNT; ++s) {
                // The slot's kind selects which universe values can be its members.
                const uint8_t kind = slot_kind(s);
                bool any = false;
                for (size_t k = 0; k < in.size(); ++k)
                    any |= in[k] && universe_values()[k].kind == kind;
                Inhabitation answer = slot_inhabited(t.slots[s], kind);
                ++asked;
                decided += answer != Inhabitation::undecided;
                if (answer == Inhabitation::empty) {
                    EXPECT_FALSE(any) << "table " << i << " slot " << s << ": empty, has a member";
                }
                if (answer == Inhabitation::inhabited) {
                    EXPECT_TRUE(any) << "table " << i << " slot " << s << ": inhabited, no member";
                }
            }
        }
    }
    // Table and slot answers are pooled, so more than three quarters of all questions must be
    // decided.
    EXPECT_GT(decided, asked * 3 / 4);
}

TEST(TableBruteForce, ComplementIsExactAlsoWithTheBudgetSpent) {
    TableGen gen(0xc0);
    for (uint64_t c = 0; c < CASES; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        DescrTable a = gen.table();
        std::vector<bool> want = members(a);
        // The expected members are a's flags inverted.
        want.flip();
        // No budget at all, yet the complement must still match exactly.
        DescrWindow window(0);
        EXPECT_EQ(first_difference(members(complement_table(a)), want), "");
    }
}

// The line operations on one slot at a time, for every generated kind: the normal form keeps
// the union's meaning, and a negated slot's positive form and the two-line complement of a line
// hold exactly the kind's values outside.
class LineBruteForce : public ::testing::TestWithParam<uint8_t> {};

TEST_P(LineBruteForce, NormalFormAndComplementsKeepTheirMeaning) {
    const uint8_t kind = GetParam();
    // Each kind gets its own seed, so the draws differ per kind.
    TableGen gen(0x11e5 + kind);
    std::vector<UValue> of_kind;
    for (const UValue& v : universe_values())
        if (v.kind == kind) of_kind.push_back(v);
    auto in_lines = [&](std::span<const DescrLine> lines, const UValue& v) {
        for (const DescrLine& l : lines)
            if (in_line(l, v)) return true;
        return false;
    };
    size_t decided = 0;
    for (uint64_t c = 0; c < 100; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        DescrWindow window(CASE_BUDGET);
        std::vector<DescrLine> lines;
        for (size_t n = 1 + gen.below(3); n > 0; --n) lines.push_back(gen.line(kind));
        DescrLine one = gen.line(kind);
        // The two lines together must hold exactly the kind's values that one excludes.
        std::array<DescrLine, 2> outside = complement_line(one, kind);
        auto normal = simplify_lines(lines);
        // The lines of the negated slot: the kind's values outside the union.
        auto positive = positive_slot_lines(lines, kind);
        // Meeting the union with one's complement must give the union minus one.
        auto met = meet_lines(lines, outside);
        // A case counts as decided only when all three operations succeeded.
        decided += normal && positive && met;
        for (const UValue& v : of_kind) {
            SCOPED_TRACE(v.repr());
            bool in = in_lines(lines, v);
            EXPECT_EQ(in_lines(outside, v), !in_line(one, v)) << "complement_line";
            if (normal) {
                EXPECT_EQ(in_lines(*normal, v), in) << "simplify_lines";
            }
            if (positive) {
                EXPECT_EQ(in_lines(*positive, v), !in) << "positive_slot_lines";
            }
            if (met) {
                EXPECT_EQ(in_lines(*met, v), in && !in_line(one, v)) << "meet_lines";
            }
        }
        if (!normal) continue;
        // Strictly increasing under cmp_line, which also rules out duplicate lines.
        for (size_t i = 1; i < normal->size(); ++i)
            EXPECT_TRUE(cmp_line((*normal)[i - 1], (*normal)[i]) < 0) << "sorted, no duplicates";
    }
    // More than 75 of the 100 cases must have all three operations succeed.
    EXPECT_GT(decided, 75u);
}

std::string kind_name(const ::testing::TestParamInfo<uint8_t>& info) {
    static const char* const NAMES[] = {"none", "bool",  "int", "float",     "str", "bytes",
                                        "list", "tuple", "set", "frozenset", "dict"};
    // NAMES is indexed by the kind's value, while KIND_OTHER is named separately.
    return info.param == KIND_OTHER ? "other" : NAMES[info.param];
}

INSTANTIATE_TEST_SUITE_P(Kinds, LineBruteForce,
                         ::testing::Values(KIND_NONE, KIND_BOOL, KIND_INT, KIND_FLOAT, KIND_STR,
                                           KIND_BYTES, KIND_LIST, KIND_TUPLE, KIND_SET,
                                           KIND_FROZENSET, KIND_DICT, KIND_OTHER),
                         kind_name);

}  // namespace
}  // namespace kestrune::descr
