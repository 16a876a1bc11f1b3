// Normal-form constructors: flattening, absorption, complementary pairs, sorting, records, refinements.
#include <gtest/gtest.h>

#include "core/ir/interner.h"
#include "core/ir/normal_form.h"

using namespace kestrune;
using namespace kestrune::ir;

namespace {

SchemaNode leaf(NodeKind k) { return SchemaNode::leaf(k); }
SchemaNode I() { return leaf(NodeKind::Int); }
SchemaNode S() { return leaf(NodeKind::Str); }
SchemaNode B() { return leaf(NodeKind::Bytes); }
// Any() is the written any, whose flag the table checks as 1; anything() is checked as 0.
SchemaNode Any() { return SchemaNode::any_written(); }
SchemaNode anything() { return SchemaNode::anything(); }
SchemaNode nothing() { return SchemaNode::nothing(); }
SchemaNode cls(uint64_t i) { return SchemaNode::instance(i); }
SchemaNode lst(SchemaNode e) { return make_sequence(0, ir::list_of(std::move(e))); }
// Complements go through the normal-form constructor, so no(no(x)) gives x back.
SchemaNode no(SchemaNode x) { return complement_of(std::move(x)); }
// The definitions view defaults to empty and is filled only where back edges must be followed into
// definitions.
SchemaNode join(std::vector<SchemaNode> v, DefinitionsView defs = {}) {
    return join_nodes(std::move(v), defs);
}
SchemaNode meet(std::vector<SchemaNode> v, DefinitionsView defs = {}) {
    return meet_nodes(std::move(v), defs);
}
SchemaNode refine(SchemaNode base, std::vector<Constraint> cs) {
    return build_refinement(std::move(base), std::move(cs));
}
Constraint ge(uint64_t i) { return Constraint::of_word(ConstraintKind::Ge, i); }
Constraint lt(uint64_t i) { return Constraint::of_word(ConstraintKind::Lt, i); }
// Predicate constraints carry a word index like Ge and Lt; a refinement holding one keeps its
// complementary pair unfolded, as join_predicate_pair_stays expects.
Constraint pred(uint64_t i) { return Constraint::of_word(ConstraintKind::Predicate, i); }

// A hand-assembled union, to state expected results without going through the constructor.
SchemaNode raw(NodeKind k, std::vector<SchemaNode> members) {
    // raw neither sorts nor folds, so expected unions must list their members already in normal
    // order.
    return SchemaNode::members(k, make_node_list(members));
}

// A separate flag is needed because nodes_equal treats any_written and anything as equal, so only
// the flag shows which one a join kept.
struct FormCase {
    const char* name;
    SchemaNode (*build)();
    SchemaNode (*expected)();
    int flag = -1;  // when not -1, the result's flag byte too
};

// Absorption keeps the first absorbing member in input order: Int, Any, anything gives Any with
// flag 1. A complementary pair folds to anything in a join and to nothing in a meet only when it
// is pure; instance, predicate, placeholder and dangling back-edge pairs stay a two-member node.
const FormCase FORM_CASES[] = {
    {"join_of_nothing_is_nothing", [] { return join({}); }, nothing},
    {"join_of_one_is_it", [] { return join({I()}); }, I},
    {"join_sorts", [] { return join({S(), I()}); },
     [] { return raw(NodeKind::Union, {I(), S()}); }},
    {"join_any_absorbs_keeping_flag", [] { return join({I(), Any(), S()}); }, Any, 1},
    {"join_anything_absorbs", [] { return join({anything(), I()}); }, anything, 0},
    {"join_first_kind0_wins", [] { return join({I(), Any(), anything()}); }, Any, 1},
    {"join_drops_nothing", [] { return join({nothing(), I(), nothing()}); }, I},
    {"join_flattens_one_level", [] { return join({join({I(), S()}), B()}); },
     [] { return raw(NodeKind::Union, {I(), S(), B()}); }},
    {"join_dedups", [] { return join({I(), I()}); }, I},
    {"join_pure_complementary_pair", [] { return join({I(), no(I())}); }, anything, 0},
    {"join_instance_pair_stays", [] { return join({cls(3), no(cls(3))}); },
     [] { return raw(NodeKind::Union, {no(cls(3)), cls(3)}); }},
    {"join_predicate_pair_stays",
     [] { return join({refine(I(), {pred(1)}), no(refine(I(), {pred(1)}))}); },
     [] { return raw(NodeKind::Union, {no(refine(I(), {pred(1)})), refine(I(), {pred(1)})}); }},
    {"join_placeholder_pair_stays",
     [] { return join({SchemaNode::placeholder(5), no(SchemaNode::placeholder(5))}); },
     [] {
         // The complement is written first, in the order the join's sort produces, since raw keeps
         // the order it is given.
         return raw(NodeKind::Union, {no(SchemaNode::placeholder(5)), SchemaNode::placeholder(5)});
     }},
    {"join_dangling_back_edge_pair_stays",
     [] { return join({SchemaNode::back_edge(0), no(SchemaNode::back_edge(0))}); },
     [] { return raw(NodeKind::Union, {no(SchemaNode::back_edge(0)), SchemaNode::back_edge(0)}); }},
    {"join_pair_deep_inside_list_folds", [] { return join({no(lst(lst(I()))), lst(lst(I()))}); },
     anything, 0},
    {"meet_of_nothing_is_anything", [] { return meet({}); }, anything, 0},
    {"meet_drops_any", [] { return meet({Any()}); }, anything, 0},
    {"meet_nothing_absorbs", [] { return meet({I(), nothing(), S()}); }, nothing},
    {"meet_pure_complementary_pair", [] { return meet({I(), no(I())}); }, nothing},
    {"meet_instance_pair_stays", [] { return meet({no(cls(2)), cls(2)}); },
     [] { return raw(NodeKind::Intersection, {no(cls(2)), cls(2)}); }},
    {"meet_flattens_and_sorts", [] { return meet({meet({S(), lst(I())}), I()}); },
     [] { return raw(NodeKind::Intersection, {I(), S(), lst(I())}); }},
    {"meet_pair_is_meet", [] { return meet_pair(S(), Any(), {}); }, S},
    {"complement_unwraps", [] { return no(no(I())); }, I},
    {"complement_of_any_is_nothing", [] { return no(Any()); }, nothing},
    {"complement_of_nothing_is_anything", [] { return no(nothing()); }, anything, 0},
    {"refinement_sorts_and_dedups", [] { return refine(I(), {lt(5), ge(0), ge(0)}); },
     [] {
         // lt(5), ge(0), ge(0) sorts Ge before Lt and drops the repeated ge(0), leaving ge(0),
         // lt(5).
         return SchemaNode::refinement(make_node_ref(I()),
                                       make_constraint_list(std::vector{ge(0), lt(5)}));
     }},
    {"refinement_without_constraints_is_base", [] { return refine(lst(S()), {}); },
     [] { return lst(S()); }},
};

class NormalForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(NormalForm, BuildsTheExpectedNode) {
    const auto& c = GetParam();
    SchemaNode got = c.build();
    SchemaNode want = c.expected();
    // The kind is compared on its own as well, so a kind mismatch is reported apart from the deep
    // comparison.
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_TRUE(nodes_equal(got, want));
    // Only rows that set a flag check it.
    if (c.flag >= 0) {
        EXPECT_EQ(got.flag, c.flag);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NormalForm, ::testing::ValuesIn(FORM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NormalFormJoin, OrderOfInputDoesNotMatterAndResultsShare) {
    // Both inputs hold the same members in another order, b with Int twice; after sorting and
    // dedup the interner hands out one member list, so the header pointers in .a match.
    SchemaNode a = join({lst(S()), I(), B()});
    SchemaNode b = join({B(), lst(S()), I(), I()});
    EXPECT_EQ(a.a, b.a);  // the same interned member list
}

TEST(NormalFormPurity, BackEdgesAreFollowedIntoDefinitions) {
    std::vector<SchemaNode> defs{lst(SchemaNode::back_edge(0)), lst(cls(1))};
    // Definition 0 is pure (it only refers to itself); definition 1 holds an instance node.
    SchemaNode folded = join({SchemaNode::back_edge(0), no(SchemaNode::back_edge(0))}, defs);
    // Back edge 0 leads to a definition that refers only to itself, so the pair counts as pure and
    // folds.
    EXPECT_EQ(folded.kind, NodeKind::Anything);
    // Back edge 1 reaches a definition holding an instance node, so its pair stays a union.
    SchemaNode kept = join({SchemaNode::back_edge(1), no(SchemaNode::back_edge(1))}, defs);
    EXPECT_EQ(kept.kind, NodeKind::Union);
}

TEST(NormalFormPurity, QuestionAnsweringYesMakesInstancePure) {
    std::vector<SchemaNode> members{no(cls(4)), cls(4)};
    // The question carries a null context and answers yes for every instance, which lets the
    // cls(4) pair count as complementary; the declining question keeps it apart.
    relate::InstanceQuestion yes{
        nullptr, [](void*, const SchemaNode&) { return relate::OracleAnswer::yes; }};
    EXPECT_TRUE(has_complementary_pair(members, yes, {}));
    EXPECT_FALSE(has_complementary_pair(members, relate::declining_question(), {}));
}

// required defaults to 1.
RecordField field(const char* key, SchemaNode v, uint8_t required = 1) {
    return RecordField{std::move(v), make_key_text(key), required};
}

TEST(NormalFormRecord, FieldsSortStablyByKeyAndClausesDedup) {
    std::vector<RecordField> fields;
    fields.push_back(field("b", I()));
    fields.push_back(field("a", S()));
    fields.push_back(field("a", B(), 0));
    fields.push_back(field("ab", I()));
    // The third clause repeats the first and is dropped; the two left sort by key, Int before Str.
    std::vector<RecordClause> clauses{{S(), I()}, {I(), I()}, {S(), I()}};
    // Fields given as b, a (str), a (bytes, optional), ab come out as a, a, ab, b.
    SchemaNode r = make_record(std::move(fields), std::move(clauses));
    ASSERT_EQ(r.kind, NodeKind::Record);
    auto f = r.fields();
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].key_view(), "a");
    EXPECT_EQ(f[0].value.kind, NodeKind::Str);  // equal keys keep their input order
    EXPECT_EQ(f[1].key_view(), "a");
    EXPECT_EQ(f[1].value.kind, NodeKind::Bytes);
    EXPECT_EQ(f[2].key_view(), "ab");
    EXPECT_EQ(f[3].key_view(), "b");
    auto c = r.clauses();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].key.kind, NodeKind::Int);
    EXPECT_EQ(c[1].key.kind, NodeKind::Str);
}

TEST(NormalFormRecord, SharedListsForEmptyAndOpenClauses) {
    // An empty record takes the shared empty field and clause lists, compared by header pointer.
    SchemaNode closed = make_record({}, {});
    EXPECT_EQ(closed.a, empty_field_list().header());
    EXPECT_EQ(closed.b, empty_clause_list().header());
    // A lone Any-to-Any clause is taken as the catch-all and gets the shared open list.
    SchemaNode open = make_record({}, {RecordClause{Any(), Any()}});
    EXPECT_EQ(open.b, open_clause_list().header());
    SchemaNode open_twice =
        make_record({}, {RecordClause{anything(), anything()}, RecordClause{Any(), anything()}});
    EXPECT_EQ(open_twice.b, open_clause_list().header());
}

TEST(NormalFormRefinement, ConstraintListsAreNeverShared) {
    // Each call allocates its own constraint list, so .b differs while the two nodes stay
    // deep-equal.
    SchemaNode x = refine(I(), {ge(1)});
    SchemaNode y = refine(I(), {ge(1)});
    EXPECT_EQ(x.a, y.a);  // the base is interned
    EXPECT_NE(x.b, y.b);
    EXPECT_TRUE(nodes_equal(x, y));
}

TEST(NormalFormSequence, PartsShapes) {
    // A fixed sequence has a two-element prefix and an empty tail.
    SequenceParts fixed = sequence_parts({I(), S()});
    EXPECT_EQ(fixed.prefix.size(), 2u);
    EXPECT_FALSE(fixed.tail);
    SequenceParts empty = sequence_parts({});
    // An empty prefix reuses the shared empty node list.
    EXPECT_EQ(empty.prefix.header(), empty_node_list().header());
    // A tail is held as a one-element list, read as tail[0].
    SequenceParts with_tail = sequence_parts_with_tail({I()}, S());
    EXPECT_EQ(with_tail.tail[0].kind, NodeKind::Str);
    // make_sequence keeps the parts' own allocations, as the header pointers in .a and .b show.
    SchemaNode tuple = make_sequence(FLAG_TUPLE, sequence_parts_with_tail({I()}, S()));
    EXPECT_EQ(tuple.flag, FLAG_TUPLE);
    EXPECT_EQ(tuple.a, with_tail.prefix.header());
    EXPECT_EQ(tuple.b, with_tail.tail.header());
}

struct LackCase {
    const char* name;
    SchemaNode (*base)();
    // Each column is the expected answer of one base_lacks_* call; the table holds 0, 1 and 2.
    uint8_t length, text, number, order_str;
};

// A union gives 0 where any member gives 0 (str_or_int is 0 throughout); int_or_instance turns
// every column Int does not answer 0 into 2; an empty union gives 1 throughout; a refinement
// answers for its base, so refined_refined_str matches str.
const LackCase LACK_CASES[] = {
    {"str", S, 0, 0, 1, 0},
    {"bytes", B, 0, 1, 1, 1},
    {"int", I, 1, 1, 0, 1},
    {"none", [] { return leaf(NodeKind::None); }, 1, 1, 1, 1},
    {"record", [] { return make_record({}, {}); }, 0, 1, 1, 1},
    {"anything", anything, 2, 2, 2, 2},
    {"literal", [] { return SchemaNode::literal(0); }, 2, 2, 2, 2},
    {"str_or_int", [] { return join({S(), I()}); }, 0, 0, 0, 0},
    {"int_or_none", [] { return join({I(), leaf(NodeKind::None)}); }, 1, 1, 0, 1},
    {"int_or_instance", [] { return join({I(), cls(0)}); }, 2, 2, 0, 2},
    {"refined_refined_str", [] { return refine(refine(S(), {ge(0)}), {lt(1)}); }, 0, 0, 1, 0},
    {"empty_union", [] { return raw(NodeKind::Union, {}); }, 1, 1, 1, 1},
};

class NormalFormBaseTests : public ::testing::TestWithParam<LackCase> {};

TEST_P(NormalFormBaseTests, AnswerPerProperty) {
    const auto& c = GetParam();
    SchemaNode b = c.base();
    EXPECT_EQ(base_lacks_length(b), c.length);
    EXPECT_EQ(base_lacks_text(b), c.text);
    EXPECT_EQ(base_lacks_number(b), c.number);
    EXPECT_EQ(base_lacks_order(b, ORDER_STR), c.order_str);
}

INSTANTIATE_TEST_SUITE_P(Table, NormalFormBaseTests, ::testing::ValuesIn(LACK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NormalFormBaseTests, OrderClassesOfSequencesAndNumbers) {
    // A tuple falls in the tuple order class but not the list one, and Float falls in
    // ORDER_NUMBERS.
    SchemaNode tuple = make_sequence(FLAG_TUPLE, sequence_parts({I()}));
    EXPECT_EQ(base_lacks_order(tuple, ORDER_TUPLE), 0);
    EXPECT_EQ(base_lacks_order(tuple, ORDER_LIST), 1);
    EXPECT_EQ(base_lacks_order(lst(I()), ORDER_LIST), 0);
    EXPECT_EQ(base_lacks_order(make_set(1, I()), ORDER_SET), 0);
    EXPECT_EQ(base_lacks_order(leaf(NodeKind::Float), ORDER_NUMBERS), 0);
    EXPECT_EQ(base_lacks_order(leaf(NodeKind::Bool), ORDER_NONE), 1);
    EXPECT_EQ(base_lacks_order(make_record({}, {}), ORDER_NUMBERS), 1);
}

}  // namespace
