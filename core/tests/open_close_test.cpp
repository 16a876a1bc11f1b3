// The open and close rewrites: rest clauses, typed clauses, redundant fields, nesting, sharing.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/ir/interner.h"
#include "core/ir/normal_form.h"
#include "core/ir/open_close.h"

using namespace kestrune::ir;

namespace {

SchemaNode I() { return SchemaNode::leaf(NodeKind::Int); }
SchemaNode S() { return SchemaNode::leaf(NodeKind::Str); }
SchemaNode Any() { return SchemaNode::any_written(); }
SchemaNode anything() { return SchemaNode::anything(); }
SchemaNode never() { return SchemaNode::nothing(); }
// Complements go through the normal-form constructor, so a complement of a complement unwraps.
SchemaNode no(SchemaNode x) { return complement_of(std::move(x)); }
SchemaNode lst(SchemaNode e) { return make_sequence(0, list_of(std::move(e))); }
SchemaNode set_of(SchemaNode e) { return make_set(0, std::move(e)); }
SchemaNode join(std::vector<SchemaNode> v) { return join_nodes(std::move(v), {}); }
SchemaNode meet(std::vector<SchemaNode> v) { return meet_nodes(std::move(v), {}); }

// Required byte 1; opt below builds the same field with 0.
RecordField req(const char* key, SchemaNode v) {
    return RecordField{std::move(v), make_key_text(key), 1};
}
RecordField opt(const char* key, SchemaNode v) {
    return RecordField{std::move(v), make_key_text(key), 0};
}
// Records go through make_record, so fields and clauses are sorted and deduplicated before any
// rewrite.
SchemaNode rec(std::vector<RecordField> fields, std::vector<RecordClause> clauses = {}) {
    return make_record(std::move(fields), std::move(clauses));
}
RecordClause clause(SchemaNode k, SchemaNode v) { return RecordClause{std::move(k), std::move(v)}; }

// `dict`: no field, the catch-all clause.
SchemaNode dict_class() { return rec({}, {clause(anything(), anything())}); }
// `dict[str, int]`
SchemaNode dict_str_int() { return rec({}, {clause(S(), I())}); }
// A closed record {"a": int}.
SchemaNode closed_a() { return rec({req("a", I())}); }
// {"a": int} with the catch-all clause.
SchemaNode open_a() { return rec({req("a", I())}, {clause(anything(), anything())}); }
// A class-based typed dict with extra str keys of any value.
SchemaNode typed_extras() { return rec({req("a", I())}, {clause(S(), anything())}); }
// A mapping whose value schema is a closed record: the clause value is not the record's shape.
SchemaNode map_of_closed() { return rec({}, {clause(S(), closed_a())}); }

// open_close always yields a whole node, while open_close_node, used further down, can answer
// Unchanged instead.
SchemaNode rewrite_open(SchemaNode n) { return open_close(n, MODE_OPEN); }
SchemaNode rewrite_close(SchemaNode n) { return open_close(n, MODE_CLOSE); }

// open holds MODE_OPEN or MODE_CLOSE and is passed straight on as the mode.
struct RewriteCase {
    const char* name;
    SchemaNode (*input)();
    bool open;
    SchemaNode (*expected)();
};

// Opening adds the catch-all clause; a typed mapping also gets a clause from the complement of its
// key to anything. Closing drops both of those but keeps typed ones such as str to int. Opening
// typed_extras folds str-to-anything with the added not-str-to-anything into the catch-all, giving
// open_a.
const RewriteCase REWRITE_CASES[] = {
    {"close_dict_class_is_closed_empty", dict_class, MODE_CLOSE, [] { return rec({}); }},
    {"open_closed_empty_is_dict_class", [] { return rec({}); }, MODE_OPEN, dict_class},
    {"open_literal_adds_catch_all", closed_a, MODE_OPEN, open_a},
    {"close_open_literal", open_a, MODE_CLOSE, closed_a},
    {"open_typed_mapping_adds_complement_clause", dict_str_int, MODE_OPEN,
     [] { return rec({}, {clause(S(), I()), clause(no(S()), anything())}); }},
    {"close_removes_the_added_complement_clause", [] { return rewrite_open(dict_str_int()); },
     MODE_CLOSE, dict_str_int},
    {"close_dict_str_int_keeps_it", dict_str_int, MODE_CLOSE, dict_str_int},
    {"close_keeps_typed_extras_clause", typed_extras, MODE_CLOSE, typed_extras},
    {"open_merges_typed_extras_into_catch_all", typed_extras, MODE_OPEN, open_a},
    // Optional fields that add nothing to the rewritten record go.
    {"close_drops_optional_never", [] { return rec({opt("a", never())}); }, MODE_CLOSE,
     [] { return rec({}); }},
    {"open_drops_optional_any",
     [] { return rec({opt("a", Any())}, {clause(anything(), anything())}); }, MODE_OPEN,
     dict_class},
    // ... but a field that now carries the only word on its key stays.
    {"close_keeps_optional_any",
     [] { return rec({opt("a", Any())}, {clause(anything(), anything())}); }, MODE_CLOSE,
     [] { return rec({opt("a", Any())}); }},
    {"open_keeps_optional_never", [] { return rec({opt("a", never())}); }, MODE_OPEN,
     [] { return rec({opt("a", never())}, {clause(anything(), anything())}); }},
    {"required_never_is_kept", [] { return rec({req("a", never())}); }, MODE_CLOSE,
     [] { return rec({req("a", never())}); }},
    // Nesting: every position but a clause is rewritten.
    {"under_list", [] { return lst(closed_a()); }, MODE_OPEN, [] { return lst(open_a()); }},
    {"under_set", [] { return set_of(closed_a()); }, MODE_OPEN, [] { return set_of(open_a()); }},
    {"under_tuple_prefix_and_tail",
     [] { return make_sequence(1, sequence_parts_with_tail({I(), closed_a()}, closed_a())); },
     MODE_OPEN,
     [] { return make_sequence(1, sequence_parts_with_tail({I(), open_a()}, open_a())); }},
    {"under_union", [] { return join({I(), closed_a()}); }, MODE_OPEN,
     [] { return join({I(), open_a()}); }},
    {"under_intersection", [] { return meet({no(I()), closed_a()}); }, MODE_OPEN,
     [] { return meet({no(I()), open_a()}); }},
    {"under_complement", [] { return no(closed_a()); }, MODE_OPEN, [] { return no(open_a()); }},
    {"under_refinement",
     [] {
         // Only the base record is rewritten; the MinLength constraint carries over as it is.
         return build_refinement(closed_a(), {Constraint::of_word(ConstraintKind::MinLength, 1)});
     },
     MODE_OPEN,
     [] {
         return build_refinement(open_a(), {Constraint::of_word(ConstraintKind::MinLength, 1)});
     }},
    {"under_object_attribute",
     [] { return SchemaNode::object(make_field_list({req("x", closed_a())})); }, MODE_OPEN,
     [] { return SchemaNode::object(make_field_list({req("x", open_a())})); }},
    {"under_field_value", [] { return rec({req("inner", closed_a())}); }, MODE_CLOSE,
     [] { return rec({req("inner", closed_a())}); }},
    {"under_field_value_opened", [] { return rec({req("inner", closed_a())}); }, MODE_OPEN,
     [] { return rec({req("inner", open_a())}, {clause(anything(), anything())}); }},
    {"clause_value_record_untouched", map_of_closed, MODE_OPEN,
     [] { return rec({}, {clause(S(), closed_a()), clause(no(S()), anything())}); }},
    // Members that become equal collapse, and the normal form folds again.
    {"equal_after_open_collapse", [] { return join({closed_a(), open_a()}); }, MODE_OPEN, open_a},
    {"closed_inside_union_stays", [] { return join({I(), lst(closed_a())}); }, MODE_CLOSE,
     [] { return join({I(), lst(closed_a())}); }},
    {"no_records_is_same_tree", [] { return join({I(), lst(S()), no(S())}); }, MODE_OPEN,
     [] { return join({I(), lst(S()), no(S())}); }},
};

class RewriteTable : public ::testing::TestWithParam<RewriteCase> {};

// The rewrite must hand back a real node, never the Unchanged marker.
TEST_P(RewriteTable, GivesExpectedNode) {
    const RewriteCase& c = GetParam();
    SchemaNode got = open_close(c.input(), c.open);
    EXPECT_TRUE(nodes_equal(got, c.expected()));
    EXPECT_NE(got.kind, NodeKind::Unchanged);
}

INSTANTIATE_TEST_SUITE_P(OpenClose, RewriteTable, ::testing::ValuesIn(REWRITE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenClose, ShapesOfTheClauseLists) {
    // Closing `dict` gives the shared empty list, opening again the shared catch-all list.
    SchemaNode closed = rewrite_close(dict_class());
    EXPECT_EQ(closed.b, empty_clause_list().header());
    SchemaNode reopened = rewrite_open(closed);
    EXPECT_EQ(reopened.b, open_clause_list().header());
    // The added clause of an opened typed mapping is the complement of its key, after the typed one.
    SchemaNode opened = rewrite_open(dict_str_int());
    ASSERT_EQ(opened.clauses().size(), 2u);
    EXPECT_TRUE(nodes_equal(opened.clauses()[0].key, S()));
    EXPECT_EQ(opened.clauses()[1].key.kind, NodeKind::Complement);
    EXPECT_EQ(opened.clauses()[1].value.flag, 0);
}

// Rewriting a result once more must report Unchanged in both modes, so one rewrite already reaches
// a fixed point.
TEST(OpenClose, RewriteIsIdempotent) {
    for (auto build : {closed_a, open_a, dict_class, dict_str_int, typed_extras, map_of_closed}) {
        for (bool mode : {MODE_OPEN, MODE_CLOSE}) {
            SchemaNode once = open_close(build(), mode);
            EXPECT_EQ(open_close_node(once, mode).kind, NodeKind::Unchanged);
        }
    }
}

TEST(OpenClose, UnchangedSubtreesShareStorage) {
    SchemaNode untouched = lst(join({I(), S()}));
    // The tuple's first item holds no record and the second is closed_a, so only the second item
    // changes.
    SchemaNode tuple = make_sequence(1, sequence_parts({untouched, closed_a()}));
    SchemaNode out = rewrite_open(tuple);
    ASSERT_EQ(out.kind, NodeKind::Sequence);
    ASSERT_EQ(out.prefix().size(), 2u);
    // The first item's tail allocation is the very one of the input.
    EXPECT_EQ(out.prefix()[0].b, tuple.prefix()[0].b);
    EXPECT_TRUE(nodes_equal(out.prefix()[1], open_a()));

    // A tree with no record answers unchanged and the copy shares its children.
    SchemaNode plain = join({I(), lst(S())});
    EXPECT_EQ(open_close_node(plain, MODE_OPEN).kind, NodeKind::Unchanged);
    // For a tree without records, open_close returns a node whose member list is the input's own
    // allocation.
    EXPECT_EQ(open_close(plain, MODE_CLOSE).a, plain.a);
}

TEST(OpenClose, InputIsNotModified) {
    SchemaNode input = join({I(), closed_a()});
    // before is taken ahead of the rewrite; the input must stay deep-equal to it while the output
    // differs.
    SchemaNode before = input;
    SchemaNode out = rewrite_open(input);
    EXPECT_TRUE(nodes_equal(input, before));
    EXPECT_FALSE(nodes_equal(out, input));
}

TEST(OpenClose, BackEdgesAndPlaceholdersAreNotFollowed) {
    // Each of these leaves reports Unchanged, and a list over a back edge does too, so the
    // definition behind the edge is not visited.
    for (SchemaNode leaf :
         {SchemaNode::back_edge(0), SchemaNode::placeholder(7), SchemaNode::instance(2)})
        EXPECT_EQ(open_close_node(leaf, MODE_OPEN).kind, NodeKind::Unchanged);
    SchemaNode l = lst(SchemaNode::back_edge(0));
    EXPECT_EQ(open_close_node(l, MODE_CLOSE).kind, NodeKind::Unchanged);
}

// index picks the clause under test within the list; rest is the expected answer.
struct RestCase {
    const char* name;
    std::vector<RecordClause> (*clauses)();
    size_t index;
    bool rest;
};

// A rest clause has an anything or Any value, and a key that is anything or Any or the complement
// of another clause's key: not-str after a str clause is rest, not-int after a str clause is not,
// and a lone str key is not.
const RestCase REST_CASES[] = {
    {"catch_all_alone", [] { return std::vector{clause(anything(), anything())}; }, 0, true},
    {"catch_all_written_any", [] { return std::vector{clause(Any(), Any())}; }, 0, true},
    {"complement_of_other_key",
     [] { return std::vector{clause(S(), I()), clause(no(S()), anything())}; }, 1, true},
    {"typed_clause_is_not_rest",
     [] { return std::vector{clause(S(), I()), clause(no(S()), anything())}; }, 0, false},
    {"typed_value_is_not_rest", [] { return std::vector{clause(anything(), I())}; }, 0, false},
    {"key_not_the_complement",
     [] { return std::vector{clause(S(), I()), clause(no(I()), anything())}; }, 1, false},
    {"narrow_key_alone", [] { return std::vector{clause(S(), anything())}; }, 0, false},
};

class RestTable : public ::testing::TestWithParam<RestCase> {};

TEST_P(RestTable, RecognisesRestClause) {
    const RestCase& c = GetParam();
    auto clauses = c.clauses();
    // The whole list is passed, since a complement key is matched against the other clauses' keys.
    EXPECT_EQ(is_rest_clause(clauses, c.index), c.rest);
}

INSTANTIATE_TEST_SUITE_P(OpenClose, RestTable, ::testing::ValuesIn(REST_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenClose, MergeClausesByValueKeepsFirstPosition) {
    // Clauses 0 and 2 share the value anything; their keys str and not-str join into anything at
    // clause 0's place, while the Bytes-valued int clause stays after it.
    std::vector<RecordClause> clauses{clause(S(), anything()),
                                      clause(I(), SchemaNode::leaf(NodeKind::Bytes)),
                                      clause(no(S()), anything())};
    merge_clauses_by_value(clauses);
    ASSERT_EQ(clauses.size(), 2u);
    EXPECT_EQ(clauses[0].key.kind, NodeKind::Anything);  // str joined with not-str folds
    EXPECT_TRUE(nodes_equal(clauses[1].key, I()));
}

TEST(OpenClose, SortFieldsByKeyIsStable) {
    // Input b, a (optional), ab, a (required) sorts to a, a, ab, b, the optional a first because
    // it came first; "a" precedes "ab" as its shorter prefix.
    std::vector<RecordField> fields{req("b", I()), opt("a", I()), req("ab", S()), req("a", S())};
    sort_fields_by_key(fields);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0].key_view(), "a");
    EXPECT_EQ(fields[0].required, 0);
    EXPECT_EQ(fields[1].key_view(), "a");
    EXPECT_EQ(fields[1].required, 1);
    EXPECT_EQ(fields[2].key_view(), "ab");
    EXPECT_EQ(fields[3].key_view(), "b");
}

}  // namespace
