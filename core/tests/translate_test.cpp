// Translation into descriptor tables: each node kind's table admits exactly the node's members
// over a universe of values, give-ups where no exact table exists, records line by line, and
// the descriptor budget left as found.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/descr/budget.h"
#include "core/relate/translate.h"
#include "core/tests/relate_nodes.h"
#include "core/tests/schema_universe.h"

using namespace kestrune;
using namespace kestrune::testing;
using descr::DescrTable;
namespace u = descr::universe;

namespace {

// Class ids of the test hierarchy (far below the reserved ones).
constexpr uint32_t C_ID = 100;       // no builtin base
constexpr uint32_t D_ID = 101;       // derived from C
constexpr uint32_t MYINT_ID = 102;   // derived from int
constexpr uint32_t MYSTR_ID = 103;   // derived from str
constexpr uint32_t OBJECT_ID = 104;  // `object`
constexpr uint32_t INT_ID = 105;     // the builtin `int`

// Builds the class info for a user class derived from a builtin. Its ancestry lists itself,
// object, and the id proper_subclass_id gives for shape k, which must exist because it is
// dereferenced; the shape is also passed as a byte. Used for both MYINT and MYSTR.
relate::ClassInfo int_based(uint32_t id, relate::ShapeClass k, relate::BuiltinBase base) {
    return u::test_class(id, {id, OBJECT_ID, *relate::proper_subclass_id(k)}, base,
                         static_cast<uint8_t>(k));
}

// Pool indices of the constants the schemas below name.
enum Pool : uint64_t {
    I_0,
    I_1,
    I_3,
    I_5,
    I_5000,
    I_MIN,
    I_MAX,
    I_2_53_PLUS_1,
    F_0,
    F_NEG_0,
    F_2_5,
    F_NAN,
    B_TRUE,
    NONE_C,
    S_A,
    S_EMPTY,
    BY_A,
    OPAQUE,
    CLASS_C,
    CLASS_D,
    CLASS_MYINT,
    CLASS_MYSTR,
    CLASS_OBJECT,
    CLASS_INT,
    // Must stay last: its value is the number of pool entries and sizes the vector below.
    POOL_SIZE
};

// Fills each entry by its enum index, so the order of the assignments does not matter. An index
// left out keeps a default-constructed entry.
std::vector<PoolEntry> pool_entries() {
    std::vector<PoolEntry> p(POOL_SIZE);
    p[I_0] = pool_int(0);
    p[I_1] = pool_int(1);
    p[I_3] = pool_int(3);
    p[I_5] = pool_int(5);
    p[I_5000] = pool_int(5000);
    // The int64 extremes back int_le_the_largest and the give-ups int_lt_the_smallest and
    // int_gt_the_largest.
    p[I_MIN] = pool_int(std::numeric_limits<int64_t>::min());
    p[I_MAX] = pool_int(std::numeric_limits<int64_t>::max());
    // 2^53 + 1 is the smallest positive integer a double cannot hold exactly, so float bounds
    // against it cannot be copied as a double. The universe probes the doubles on either side,
    // 2^53 and 2^53 + 2.
    p[I_2_53_PLUS_1] = pool_int(9007199254740993);
    p[F_0] = pool_float(0.0);
    // Negative zero is its own entry; the exact cases expect a literal of either zero to hold both
    // zeros.
    p[F_NEG_0] = pool_float(-0.0);
    p[F_2_5] = pool_float(2.5);
    // NaN literal, whose exact table is expected to be empty.
    p[F_NAN] = pool_float(std::nan(""));
    p[B_TRUE] = pool_bool(true);
    p[NONE_C] = pool_none();
    p[S_A] = pool_text("a");
    p[S_EMPTY] = pool_text("");
    p[BY_A] = pool_bytes("a");
    // A constant the oracle cannot describe; every case here that names it expects no table.
    p[OPAQUE] = pool_opaque();
    p[CLASS_C] = pool_class(u::test_class(C_ID, {C_ID, OBJECT_ID}));
    p[CLASS_D] = pool_class(u::test_class(D_ID, {D_ID, C_ID, OBJECT_ID}));
    p[CLASS_MYINT] = pool_class(
        int_based(MYINT_ID, relate::ShapeClass::int_type, relate::BuiltinBase::int_base));
    p[CLASS_MYSTR] = pool_class(
        int_based(MYSTR_ID, relate::ShapeClass::str_type, relate::BuiltinBase::str_base));
    // object is paired with every kind number from 0 through KIND_DICT, which
    // instance_of_object_is_every_value checks against the whole universe.
    std::vector<uint8_t> every_kind;
    for (uint8_t k = 0; k <= descr::KIND_DICT; ++k) every_kind.push_back(k);
    p[CLASS_OBJECT] = pool_class(u::test_class(OBJECT_ID, {OBJECT_ID}), every_kind);
    // The builtin int is paired with the int and bool kinds, so its instances include the bools.
    p[CLASS_INT] = pool_class(
        u::test_class(INT_ID, {INT_ID, OBJECT_ID}, relate::BuiltinBase::int_base, descr::KIND_INT),
        {descr::KIND_INT, descr::KIND_BOOL});
    return p;
}

constexpr double INF = std::numeric_limits<double>::infinity();

// Neighbouring doubles for probing bounds. next_up(0.0) is the smallest positive double, and
// next_down(-0.0) is the negative double nearest zero; together with both zeros, they show on
// which side of a zero bound a table cuts.
double next_up(double x) { return std::nextafter(x, INF); }
double next_down(double x) { return std::nextafter(x, -INF); }

// The probe values every exact table is compared on: values around the bounds, lengths and
// literals used in EXACT_CASES, plus subclass instances, containers, and objects of the test
// classes.
std::vector<UValue> universe() {
    using u::of_bool, u::of_bytes, u::of_float, u::of_int, u::of_str;
    std::vector<UValue> ints;
    // Ints around the constants 0, 1, 3 and 5, multiples and non-multiples of 3, and the largest
    // int64.
    for (int64_t i : {-6, -1, 0, 1, 2, 3, 5, 6, 9}) ints.push_back(of_int(i));
    ints.push_back(of_int(std::numeric_limits<int64_t>::max()));
    std::vector<UValue> vs = {u::none(), of_bool(false), of_bool(true)};
    vs.insert(vs.end(), ints.begin(), ints.end());
    // Int-subclass instances, one with the same value as the literal 1, so literal and class cases
    // must tell them from plain ints.
    vs.push_back(subclass_instance(of_int(1), MYINT_ID));
    vs.push_back(subclass_instance(of_int(6), MYINT_ID));
    // Floats at the infinity, zero and 2^53 boundaries: 9007199254740992.0 is 2^53, and next_up of
    // it is 2^53 + 2, the doubles around I_2_53_PLUS_1.
    for (double d : {-INF, -1.5, next_down(-0.0), -0.0, 0.0, next_up(0.0), 0.5, 1.0,
                     9007199254740992.0, next_up(9007199254740992.0), INF, std::nan("")})
        vs.push_back(of_float(d));
    // A float value wrapped as a subclass instance with class id 0.
    vs.push_back(subclass_instance(of_float(0.0), 0));
    // Strings of lengths 0 to 4, plus two entries written as escaped multi-byte sequences, which
    // the length cases meet alongside plain letters.
    for (const char* s :
         {"", "a", "b", "c", "d", "aa", "ab", "abc", "abcd", "\xC3\xA9", "\xED\xA0\x80"})
        vs.push_back(of_str(s));
    vs.push_back(subclass_instance(of_str("a"), MYSTR_ID));
    // Bytes of lengths 0 to 2, one written as an escaped byte, then a bytes value wrapped as a
    // subclass instance with id 0.
    for (const char* s : {"", "a", "ab", "\xFF"}) vs.push_back(of_bytes(s));
    vs.push_back(subclass_instance(of_bytes("a"), 0));
    // Each item list becomes both a list and a tuple, covering lengths 0 to 4 and mixes of int,
    // bool and str items.
    std::vector<std::vector<UValue>> item_lists = {{},
                                                   {of_int(1)},
                                                   {of_bool(true)},
                                                   {of_str("a")},
                                                   {of_int(1), of_str("a")},
                                                   {of_int(1), of_int(2)},
                                                   {of_int(1), of_int(2), of_int(3)},
                                                   {of_int(1), of_int(2), of_int(3), of_int(5)},
                                                   {of_int(1), of_str("a"), of_str("b")}};
    for (const auto& items : item_lists) {
        vs.push_back(u::list_of(items));
        vs.push_back(u::tuple_of(items));
    }
    // The same kinds of items as set and frozenset values.
    for (const auto& items : std::vector<std::vector<UValue>>{
             {}, {of_int(1)}, {of_str("a")}, {of_int(1), of_str("a")}, {of_int(1), of_int(2)}}) {
        vs.push_back(u::set_of(descr::KIND_SET, items));
        vs.push_back(u::set_of(descr::KIND_FROZENSET, items));
    }
    // Objects: an instance of C with x an int, one of D with x a str, and two of plain object,
    // with and without an attribute. The first arguments are all distinct.
    vs.push_back(u::object_of(1, {C_ID, OBJECT_ID}, {{"x", of_int(1)}}));
    vs.push_back(u::object_of(2, {D_ID, C_ID, OBJECT_ID}, {{"x", of_str("a")}}));
    vs.push_back(u::object_of(3, {OBJECT_ID}));
    vs.push_back(u::object_of(4, {OBJECT_ID}, {{"x", of_bool(true)}}));
    return vs;
}

// Gives every translation the full TRANSLATE_FUEL and TRANSLATE_DEPTH, so cases do not share fuel;
// window stays in scope for the whole translation.
relate::OptionalTable translate(const SchemaNode& node, PoolTestOracle& oracle) {
    descr::DescrWindow window;
    uint32_t fuel = descr::TRANSLATE_FUEL;
    return relate::translate_node(node, oracle, fuel, descr::TRANSLATE_DEPTH);
}

// Wraps int in levels lists. nested_lists(4) is list[list[list[list[int]]]], five levels counting
// int, which translates; nested_lists(5) has six levels and gives up.
SchemaNode nested_lists(int levels) {
    SchemaNode n = Int();
    for (int i = 0; i < levels; ++i) n = List(n);
    return n;
}

// An Or over members copies of int, so the node count is members + 1. 63 members make the 64 nodes
// that still translate; 64 members make 65 and give up.
SchemaNode union_of_ints(int members) { return Or(std::vector<SchemaNode>(members, Int())); }

// A named schema factory; the name becomes the test name.
struct TranslateCase {
    const char* name;
    std::function<SchemaNode()> node;
};

// Schemas expected to translate to an exact table: for every universe value, the table must agree
// with the reference membership. The names state the expected subtlety; for example, literal 1
// admits neither True nor an int-subclass instance of value 1.
const TranslateCase EXACT_CASES[] = {
    {"anything", Anything},
    {"nothing", Nothing},
    {"none", NoneT},
    {"bool", Bool},
    {"int_admits_the_bools", Int},
    {"float", Float},
    {"str", Str},
    {"bytes", Bytes},
    {"literal_true_is_the_bool_slot_alone", [] { return Lit(B_TRUE); }},
    {"literal_1_is_no_bool_and_no_subclass_instance", [] { return Lit(I_1); }},
    {"literal_zero_holds_both_zeros", [] { return Lit(F_0); }},
    {"literal_negative_zero_holds_both_zeros", [] { return Lit(F_NEG_0); }},
    {"literal_nan_is_empty", [] { return Lit(F_NAN); }},
    {"literal_str", [] { return Lit(S_A); }},
    {"literal_empty_str", [] { return Lit(S_EMPTY); }},
    {"literal_bytes", [] { return Lit(BY_A); }},
    {"literal_none", [] { return Lit(NONE_C); }},
    {"list_of_int", [] { return List(Int()); }},
    {"tuple_of_int_and_str", [] { return Tuple({Int(), Str()}); }},
    {"tuple_with_a_tail", [] { return TupleOf({Int()}, Str()); }},
    {"empty_tuple", [] { return Tuple({}); }},
    {"set_of_int", [] { return Set(Int()); }},
    {"frozenset_of_int", [] { return FrozenSet(Int()); }},
    {"union", [] { return Or({Int(), Str(), Lit(BY_A)}); }},
    {"empty_union", [] { return Or({}); }},
    {"intersection", [] { return And({Int(), Not(Bool())}); }},
    {"empty_intersection", [] { return And({}); }},
    {"complement_of_a_literal", [] { return Not(Lit(I_1)); }},
    {"complement_of_a_list", [] { return Not(List(Str())); }},
    {"instance_without_builtin_base", [] { return Cls(CLASS_C); }},
    {"instance_of_a_subclass", [] { return Cls(CLASS_D); }},
    {"instance_of_an_int_subclass", [] { return Cls(CLASS_MYINT); }},
    {"instance_of_object_is_every_value", [] { return Cls(CLASS_OBJECT); }},
    {"instance_of_the_builtin_int", [] { return Cls(CLASS_INT); }},
    {"complement_of_an_instance", [] { return Not(Cls(CLASS_C)); }},
    {"object_with_a_required_attribute", [] { return Object({Field("x", Int())}); }},
    {"object_with_an_optional_attribute", [] { return Object({Field("x", Int(), false)}); }},
    {"text_min_length_1", [] { return Refine(Or({Str(), Bytes()}), {MinLen(1)}); }},
    {"list_max_length_3", [] { return Refine(List(Int()), {MaxLen(3)}); }},
    {"tuples_over_anything_min_length_1",
     [] { return Refine(Or({Str(), Bytes(), TupleOf({}, Anything())}), {MinLen(1)}); }},
    {"recursion_cut_to_anything_inside_a_list", [] { return List(List(Anything())); }},
    {"float_ge_0", [] { return Refine(Float(), {Ge(I_0)}); }},
    {"float_gt_0", [] { return Refine(Float(), {Gt(F_0)}); }},
    {"float_lt_negative_zero", [] { return Refine(Float(), {Lt(F_NEG_0)}); }},
    {"float_gt_an_int_without_exact_float", [] { return Refine(Float(), {Gt(I_2_53_PLUS_1)}); }},
    {"float_le_an_int_without_exact_float", [] { return Refine(Float(), {Le(I_2_53_PLUS_1)}); }},
    {"float_between", [] { return Refine(Float(), {Ge(F_NEG_0), Lt(F_2_5)}); }},
    {"int_gt_5", [] { return Refine(Int(), {Gt(I_5)}); }},
    {"int_ge_0_le_1_keeps_both_bools", [] { return Refine(Int(), {Ge(I_0), Le(I_1)}); }},
    {"int_ge_1_keeps_true", [] { return Refine(Int(), {Ge(I_1)}); }},
    {"int_le_the_largest", [] { return Refine(Int(), {Le(I_MAX)}); }},
    {"int_multiple_of_3", [] { return Refine(Int(), {MultipleOf(I_3)}); }},
    {"bool_ge_1", [] { return Refine(Bool(), {Ge(I_1)}); }},
    {"str_min_length_2", [] { return Refine(Str(), {MinLen(2)}); }},
    {"str_max_length_1_counts_code_points", [] { return Refine(Str(), {MaxLen(1)}); }},
    {"bytes_max_length_1", [] { return Refine(Bytes(), {MaxLen(1)}); }},
    {"str_pattern", [] { return Refine(Str(), {Pattern("[a-c]+")}); }},
    {"str_or_bytes_pattern_leaves_bytes_out",
     [] { return Refine(Or({Str(), Bytes()}), {Pattern("a|ab")}); }},
    {"five_levels", [] { return nested_lists(4); }},
    {"sixty_four_nodes", [] { return union_of_ints(63); }},
};

class ExactTable : public ::testing::TestWithParam<TranslateCase> {};

// The reference reads the same oracle, so table and reference see the same pool.
TEST_P(ExactTable, AdmitsExactlyTheMembers) {
    PoolTestOracle oracle(pool_entries());
    SchemaMembership reference(oracle);
    SchemaNode node = GetParam().node();
    relate::OptionalTable table = translate(node, oracle);
    // Stops the case when translation gives up, since there is no table to compare.
    ASSERT_TRUE(table.has_value());
    // Each mismatch is reported with the value's repr.
    for (const UValue& v : universe())
        EXPECT_EQ(u::in_table(*table, v), reference.member(node, v)) << v.repr();
}

INSTANTIATE_TEST_SUITE_P(Translate, ExactTable, ::testing::ValuesIn(EXACT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Schemas that must produce no table: past the depth or node limits, with back edges or
// placeholders, or with literals, keys, bounds, lengths, patterns or predicates that have no table
// here.
const TranslateCase GIVE_UP_CASES[] = {
    {"six_levels", [] { return nested_lists(5); }},
    {"sixty_five_nodes", [] { return union_of_ints(64); }},
    {"back_edge", [] { return List(Edge(0)); }},
    {"placeholder_with_id_0", [] { return Or({Int(), SchemaNode::placeholder(0)}); }},
    {"literal_of_a_class", [] { return Lit(CLASS_C); }},
    {"literal_the_oracle_cannot_describe", [] { return Lit(OPAQUE); }},
    {"one_untranslatable_member", [] { return Or({Int(), Lit(OPAQUE)}); }},
    {"instance_of_a_non_class", [] { return Cls(I_1); }},
    {"predicate", [] { return Refine(Str(), {Pred(OPAQUE)}); }},
    {"int_ge_a_float", [] { return Refine(Int(), {Ge(F_2_5)}); }},
    {"int_or_float_ge_0", [] { return Refine(Or({Int(), Float()}), {Ge(I_0)}); }},
    {"bound_on_anything", [] { return Refine(Anything(), {Ge(I_0)}); }},
    {"int_ge_a_bool", [] { return Refine(Int(), {Ge(B_TRUE)}); }},
    {"int_lt_the_smallest", [] { return Refine(Int(), {Lt(I_MIN)}); }},
    {"int_gt_the_largest", [] { return Refine(Int(), {Gt(I_MAX)}); }},
    {"multiple_of_past_the_modulus_cap", [] { return Refine(Int(), {MultipleOf(I_5000)}); }},
    {"length_of_ints", [] { return Refine(Int(), {MinLen(1)}); }},
    {"length_of_anything", [] { return Refine(Anything(), {MaxLen(1)}); }},
    {"pattern_on_bytes_alone", [] { return Refine(Bytes(), {Pattern("a")}); }},
    {"pattern_on_anything", [] { return Refine(Anything(), {Pattern("a")}); }},
    {"pattern_that_matches_nothing", [] { return Refine(Str(), {Pattern("[^\\s\\S]")}); }},
    {"clause_key_float_literal", [] { return Record({}, {Clause(Lit(F_0), Int())}); }},
    {"clause_key_list", [] { return Record({}, {Clause(List(Int()), Int())}); }},
    {"clause_key_record", [] { return Record({}, {Clause(Record({}), Int())}); }},
    {"clause_key_int_literal", [] { return Record({}, {Clause(Lit(I_1), Int())}); }},
    {"clause_key_str_literal_in_a_union",
     [] { return Record({}, {Clause(Or({NoneT(), Lit(S_A)}), Int())}); }},
    {"record_field_that_gives_up", [] { return Record({Field("a", Lit(OPAQUE))}); }},
};

class GiveUp : public ::testing::TestWithParam<TranslateCase> {};

TEST_P(GiveUp, HasNoTable) {
    PoolTestOracle oracle(pool_entries());
    EXPECT_FALSE(translate(GetParam().node(), oracle).has_value());
}

INSTANTIATE_TEST_SUITE_P(Translate, GiveUp, ::testing::ValuesIn(GIVE_UP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Records ---------------------------------------------------------------------------------

const descr::RecordLine& only_line(const DescrTable& t) {
    // Returns the single record line of the dict slot. It checks there is one slot line holding a
    // non-negated record atom with one line. std::get throws if the atom is not a RecordAtom, and
    // at() throws on an empty list, so a malformed table fails the test instead of reading past
    // the end.
    const descr::DescrSlot& slot = t.slot_of_kind(descr::KIND_DICT);
    EXPECT_EQ(slot.lines.size(), 1u);
    const auto& atom = std::get<descr::RecordAtom>(slot.lines.at(0).atom);
    EXPECT_FALSE(atom.negated);
    EXPECT_EQ(atom.lines.size(), 1u);
    return atom.lines.at(0);
}

bool holds(const descr::RecordValue& v, const UValue& x) { return u::in_optional(v.table, x); }

// A record with only field a: all other slots are empty, a is required, and its int table admits
// True but not str. Every catch-all is optional with a table that admits no universe value, so no
// other key can appear.
TEST(TranslateRecord, DeclaredFieldsAloneAdmitNoOtherKey) {
    PoolTestOracle oracle(pool_entries());
    relate::OptionalTable t = translate(Record({Field("a", Int())}), oracle);
    ASSERT_TRUE(t.has_value());
    for (size_t slot = 0; slot < descr::SLOT_COUNT; ++slot)
        if (slot != descr::KIND_DICT) {
            EXPECT_TRUE(t->slots[slot].lines.empty());
        }
    const descr::RecordLine& line = only_line(*t);
    EXPECT_TRUE(line.exists.empty());
    ASSERT_EQ(line.named.size(), 1u);
    const auto& [key, value] = *line.named.begin();
    EXPECT_EQ(key, descr::RecordKey::of_str("a"));
    EXPECT_FALSE(value.optional);
    EXPECT_TRUE(holds(value, u::of_bool(true)));
    EXPECT_FALSE(holds(value, u::of_str("a")));
    for (const descr::RecordValue& c : line.catch_alls) {
        EXPECT_TRUE(c.optional);
        ASSERT_TRUE(c.table);
        for (const UValue& x : universe()) EXPECT_FALSE(u::in_table(*c.table, x)) << x.repr();
    }
}

TEST(TranslateRecord, LiteralKeysJoinTheClausesThatAdmitThem) {
    // {None: int} and {None-typed keys: str}: the key None takes either; other None keys do not
    // exist, so the None catch-all is str; a field keeps its own flag.
    PoolTestOracle oracle(pool_entries());
    SchemaNode node =
        Record({Field("f", Str(), false)}, {Clause(Lit(NONE_C), Int()), Clause(NoneT(), Str())});
    relate::OptionalTable t = translate(node, oracle);
    ASSERT_TRUE(t.has_value());
    const descr::RecordLine& line = only_line(*t);
    ASSERT_EQ(line.named.size(), 2u);
    // Keys made by clauses are optional. None takes int from the literal clause and str from the
    // None-typed one, but not bytes.
    const descr::RecordValue& none_key = line.named.at(descr::RecordKey::none());
    EXPECT_TRUE(none_key.optional);
    EXPECT_TRUE(holds(none_key, u::of_int(3)));
    EXPECT_TRUE(holds(none_key, u::of_str("b")));
    EXPECT_FALSE(holds(none_key, u::of_bytes("b")));
    const descr::RecordValue& field = line.named.at(descr::RecordKey::of_str("f"));
    EXPECT_TRUE(field.optional);
    // catch_alls[0] covers the other None keys, which only the None-typed clause admits.
    const descr::RecordValue& none_slot = line.catch_alls[0];
    EXPECT_TRUE(holds(none_slot, u::of_str("b")));
    EXPECT_FALSE(holds(none_slot, u::of_int(3)));
    EXPECT_FALSE(holds(line.catch_alls[4], u::of_str("b")));  // no str key is admitted
}

// Anything as a key: there are no named keys, and every catch-all takes int values and refuses
// str.
TEST(TranslateRecord, AnAnythingKeyFillsEveryCatchAll) {
    PoolTestOracle oracle(pool_entries());
    relate::OptionalTable t = translate(Record({}, {Clause(Anything(), Int())}), oracle);
    ASSERT_TRUE(t.has_value());
    const descr::RecordLine& line = only_line(*t);
    EXPECT_TRUE(line.named.empty());
    for (const descr::RecordValue& c : line.catch_alls) {
        EXPECT_TRUE(holds(c, u::of_int(5)));
        EXPECT_FALSE(holds(c, u::of_str("a")));
    }
}

TEST(TranslateRecord, BoolAndIntKeysFillTheirCatchAlls) {
    PoolTestOracle oracle(pool_entries());
    relate::OptionalTable t =
        translate(Record({}, {Clause(Int(), Str()), Clause(Lit(B_TRUE), Bytes())}), oracle);
    ASSERT_TRUE(t.has_value());
    const descr::RecordLine& line = only_line(*t);
    // An int key schema admits bools: the bool catch-all holds str, and the key True takes
    // either value.
    EXPECT_TRUE(holds(line.catch_alls[1], u::of_str("a")));
    // Both the bool and int catch-alls hold str, since the int clause admits bool keys, while
    // index 4 does not.
    EXPECT_TRUE(holds(line.catch_alls[2], u::of_str("a")));
    EXPECT_FALSE(holds(line.catch_alls[4], u::of_str("a")));
    // True is named because of the literal clause: it takes bytes from that clause and str from
    // the int clause.
    const descr::RecordValue& key_true = line.named.at(descr::RecordKey::of_bool(true));
    EXPECT_TRUE(holds(key_true, u::of_str("a")));
    EXPECT_TRUE(holds(key_true, u::of_bytes("a")));
}

// Int contributes kinds 2 then 1 (int and bool), literals go to literals rather than kinds, NoneT
// gives 0, and repeats are kept. So Int, True, NoneT, None, Int yields kinds {2, 1, 0, 2, 1} and
// literals {True, None}.
TEST(RecordKeyKinds, ListsLiteralsAndKindsInMemberOrder) {
    PoolTestOracle oracle(pool_entries());
    std::optional<relate::KeyKinds> k =
        relate::record_key_kinds(Or({Int(), Lit(B_TRUE), NoneT(), Lit(NONE_C), Int()}), oracle);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->kinds, (std::vector<uint8_t>{2, 1, 0, 2, 1}));
    EXPECT_EQ(k->literals, (std::vector<descr::RecordKey>{descr::RecordKey::of_bool(true),
                                                          descr::RecordKey::none()}));
    std::optional<relate::KeyKinds> all = relate::record_key_kinds(Anything(), oracle);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->kinds, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 7, 9, 255}));
    // Nothing admits no key, so both lists are empty.
    std::optional<relate::KeyKinds> none = relate::record_key_kinds(Nothing(), oracle);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->kinds.empty() && none->literals.empty());
}

// --- Windows ---------------------------------------------------------------------------------

struct WindowCase {
    const char* name;
    std::function<SchemaNode()> node;
    // Whether table_for_query is expected to return a table.
    bool translated;
};

// A translatable refinement, a give-up caused by the opaque literal, and a recursion through
// definition 0 that must be unrolled.
const WindowCase WINDOW_CASES[] = {
    {"translated", [] { return Refine(Int(), {Gt(I_5), MultipleOf(I_3)}); }, true},
    {"given_up", [] { return Or({Str(), Lit(OPAQUE)}); }, false},
    {"recursive_unrolled_once", [] { return List(List(Edge(0))); }, true},
};

// Pairs each case with the budget that the enclosing window sets.
class QueryWindow : public ::testing::TestWithParam<std::tuple<WindowCase, uint64_t>> {};

TEST_P(QueryWindow, LeavesTheBudgetAsFound) {
    const auto& [c, before] = GetParam();
    PoolTestOracle oracle(pool_entries());
    std::vector<SchemaNode> defs{List(Edge(0))};
    // The window sets the budget to before; after the query, descr_budget_left() must read before
    // again, whether the query translated or gave up.
    descr::DescrWindow outer(before);
    relate::OptionalTable t =
        relate::table_for_query(c.node(), defs, relate::Polarity::widen, oracle);
    EXPECT_EQ(t.has_value(), c.translated);
    EXPECT_EQ(descr::descr_budget_left(), before);
}

INSTANTIATE_TEST_SUITE_P(Translate, QueryWindow,
                         ::testing::Combine(::testing::ValuesIn(WINDOW_CASES),
                                            ::testing::Values(uint64_t{0}, uint64_t{3},
                                                              descr::DESCR_UNLIMITED)),
                         [](const auto& info) {
                             // Test names carry the budget modulo 1000 to stay short; they stay
                             // unique only while DESCR_UNLIMITED % 1000 differs from 0 and 3.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param) % 1000);
                         });

TEST(TranslateQuery, RecursionIsUnrolledOnceWithTheQuerysPolarity) {
    // The recursive list L = list[L], asked for through its back edge: widened once it is
    // list[anything], narrowed once list[nothing], which holds only the empty list.
    PoolTestOracle oracle(pool_entries());
    // Definition 0 is L = list[L], reached through Edge(0).
    std::vector<SchemaNode> defs{List(Edge(0))};
    relate::OptionalTable wide =
        relate::table_for_query(Edge(0), defs, relate::Polarity::widen, oracle);
    relate::OptionalTable narrow =
        relate::table_for_query(Edge(0), defs, relate::Polarity::narrow, oracle);
    ASSERT_TRUE(wide && narrow);
    // A list holding a list of int is in the widened table, as is a list of str, since one
    // unrolling leaves list[anything].
    UValue nested = u::list_of({u::list_of({u::of_int(1)})});
    UValue empty = u::list_of({});
    EXPECT_TRUE(u::in_table(*wide, nested));
    EXPECT_TRUE(u::in_table(*wide, u::list_of({u::of_str("a")})));
    // The narrowed table is list[nothing], so a list whose one item is the empty list is out; the
    // empty list itself is in both tables.
    EXPECT_FALSE(u::in_table(*narrow, u::list_of({empty})));
    EXPECT_TRUE(u::in_table(*narrow, empty));
    EXPECT_TRUE(u::in_table(*wide, empty));
}

}  // namespace
