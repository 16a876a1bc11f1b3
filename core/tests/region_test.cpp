// Region masks and the trivial inhabitation test, read off node shapes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core/relate/region.h"
#include "core/tests/relate_nodes.h"

using namespace kestrune;
using namespace kestrune::testing;
using relate::region_mask;
using relate::RegionMask;
using relate::trivially_inhabited;

namespace {

// One row of the mask table: node is called afresh for each test run, and an absent mask means
// region_mask is expected to return std::nullopt because the node's regions can't be read off its
// shape.
struct MaskCase {
    const char* name;
    std::function<SchemaNode()> node;
    std::optional<RegionMask> mask;
};

// Worked numbers from these rows: Int gives 6, which contains Bool's 2; And(Int, Not(Bool)) drops
// that bit to leave 4; Not(NoneT) is 127 minus 1, or 126. A literal, list, record, instance or
// back edge anywhere makes the whole mask absent, while a refinement with no constraints keeps its
// base's mask.
const MaskCase MASK_CASES[] = {
    {"anything", Anything, 127},
    {"any_written", [] { return SchemaNode::any_written(); }, 127},
    {"nothing", Nothing, 0},
    {"none", NoneT, 1},
    {"bool", Bool, 2},
    {"int_covers_bool_too", Int, 6},
    {"float", Float, 8},
    {"str", Str, 16},
    {"bytes", Bytes, 32},
    {"bool_or_int", [] { return Or({Bool(), Int()}); }, 6},
    {"int_and_not_bool", [] { return And({Int(), Not(Bool())}); }, 4},
    {"not_none", [] { return Not(NoneT()); }, 126},
    {"not_anything", [] { return Not(Anything()); }, 0},
    {"empty_union", [] { return Or({}); }, 0},
    {"empty_intersection", [] { return And({}); }, 127},
    {"union_with_a_literal", [] { return Or({Str(), Lit(0)}); }, std::nullopt},
    {"intersection_with_a_list", [] { return And({Int(), List(Int())}); }, std::nullopt},
    {"complement_of_a_literal", [] { return Not(Lit(0)); }, std::nullopt},
    {"refinement_with_a_constraint", [] { return Refine(Str(), {MinLen(1)}); }, std::nullopt},
    {"refinement_without_constraints", [] { return Refine(Str(), {}); }, 16},
    {"literal", [] { return Lit(0); }, std::nullopt},
    {"list", [] { return List(Int()); }, std::nullopt},
    {"record", [] { return Record({}); }, std::nullopt},
    {"instance", [] { return Cls(0); }, std::nullopt},
    {"back_edge", [] { return Edge(0); }, std::nullopt},
};

class RegionMaskTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(RegionMaskTable, MatchesTheRegionsOfTheNode) {
    EXPECT_EQ(region_mask(GetParam().node()), GetParam().mask);
}

// Each case name becomes the test name, so names must stay unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(Table, RegionMaskTable, ::testing::ValuesIn(MASK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// One row of the inhabitation table, where an expected false means only that the shape alone does
// not prove a value exists.
struct TrivialCase {
    const char* name;
    std::function<SchemaNode()> node;
    bool inhabited;
};

// A list or set of Nothing and the empty tuple expect true, while a tuple with one fixed item or a
// record with a required field expects false even when that item or field is Anything.
const TrivialCase TRIVIAL_CASES[] = {
    {"anything", Anything, true},
    {"scalar", Float, true},
    {"list_of_nothing", [] { return List(Nothing()); }, true},
    {"empty_tuple", [] { return Tuple({}); }, true},
    {"one_fixed_item", [] { return Tuple({Int()}); }, false},
    {"set_of_nothing", [] { return Set(Nothing()); }, true},
    {"record_with_a_required_field", [] { return Record({Field("a", Anything())}); }, false},
    {"record_with_optional_fields", [] { return Record({Field("a", Nothing(), false)}); }, true},
    {"union_whose_inhabited_member_is_a_literal", [] { return Or({Nothing(), Lit(0)}); }, false},
    {"union_with_an_inhabited_member", [] { return Or({Lit(0), Str()}); }, true},
    {"empty_union", [] { return Or({}); }, false},
    {"literal", [] { return Lit(1); }, false},
    {"nothing", Nothing, false},
    {"intersection", [] { return And({Int(), Int()}); }, false},
    {"complement", [] { return Not(Nothing()); }, false},
    {"refinement", [] { return Refine(Int(), {}); }, false},
    {"instance", [] { return Cls(0); }, false},
};

class TriviallyInhabitedTable : public ::testing::TestWithParam<TrivialCase> {};

TEST_P(TriviallyInhabitedTable, IsSufficientOnly) {
    EXPECT_EQ(trivially_inhabited(GetParam().node()), GetParam().inhabited);
}

INSTANTIATE_TEST_SUITE_P(Table, TriviallyInhabitedTable, ::testing::ValuesIn(TRIVIAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegionMask, RecursiveSchemasTerminateWithoutAMask) {
    // A back edge is never followed: the mask of a union holding one is absent.
    EXPECT_EQ(region_mask(Or({Int(), List(Edge(0))})), std::nullopt);
    // A complement beside its own inner node covers every value, so the union covers all though
    // its third member holds an unfollowed back edge; without that pair the answer is false.
    EXPECT_TRUE(relate::union_covers_all(Or({Not(Int()), Int(), List(Edge(0))})));
    EXPECT_FALSE(relate::union_covers_all(Or({Str(), List(Edge(0))})));
}

}  // namespace
