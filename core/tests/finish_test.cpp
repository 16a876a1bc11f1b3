// The finish step: pruning and renumbering, the four bounds and their messages, substitution, sharing.
#include <gtest/gtest.h>

#include <memory>

#include "core/util/fault.h"

#include <thread>

#include "core/ir/finish.h"
#include "core/ir/interner.h"
#include "core/ir/normal_form.h"
#include "core/util/pointer_map.h"

using namespace kestrune;
using namespace kestrune::ir;

namespace {

SchemaNode I() { return SchemaNode::leaf(NodeKind::Int); }
SchemaNode S() { return SchemaNode::leaf(NodeKind::Str); }
// A list of e; the leading 0 leaves the flag bits clear, unlike tuple2 which passes FLAG_TUPLE.
SchemaNode lst(SchemaNode e) { return make_sequence(0, ir::list_of(std::move(e))); }
SchemaNode set_of(SchemaNode e) { return make_set(0, std::move(e)); }
SchemaNode tuple2(SchemaNode a, SchemaNode b) {
    std::vector<SchemaNode> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    return make_sequence(FLAG_TUPLE, sequence_parts(std::move(v)));
}
// Wraps int in levels - 1 lists, so nested_lists(128) is exactly 128 levels deep and
// nested_lists(1) is a bare int.
SchemaNode nested_lists(int levels) {  // `levels` levels in all, int innermost
    SchemaNode n = I();
    for (int i = 1; i < levels; ++i) n = lst(std::move(n));
    return n;
}
// One record node plus n required int fields keyed k0 to k(n-1): n + 1 nodes, so
// record_of_ints(99999) sits exactly at the 100000 limit.
SchemaNode record_of_ints(size_t n) {
    std::vector<RecordField> fields;
    for (size_t i = 0; i < n; ++i) {
        std::string key = "k";
        key += std::to_string(i);
        fields.push_back(RecordField{I(), make_key_text(key), 1});
    }
    return make_record(std::move(fields), {});
}

// The expected messages are compared whole, so any change to a limit or to the wording has to be
// matched here.
const char* const DEPTH_129 =
    "schema nesting is too deep: this validator reaches 129 levels of nesting, past the limit of "
    "128. A validator "
    "this deep comes from building in an unbounded loop; checking it would risk a native stack "
    "overflow. Express "
    "structural recursion with recursive(...) instead of nesting schemas.";
const char* const DEFS_129 =
    "schema holds too many recursive definitions: this validator has 129 of them, past the limit "
    "of 128. A "
    "validator with this many comes from chaining recursive schemas in an unbounded loop; "
    "rendering or deciding it "
    "would risk a native stack overflow.";
const char* const NODES_100001 =
    "schema is too large: this validator spans 100001 nodes, past the limit of 100000. A schema "
    "this large comes "
    "from combining a validator with itself in an unbounded loop, which doubles its size each "
    "step; building it "
    "would exhaust memory.";
const char* const UNRESOLVED =
    "schema holds an unresolved recursive placeholder: the validator a recursive(...) builder "
    "receives stands for "
    "the schema being defined and is only meaningful inside that call. Build the schema that uses "
    "it inside the "
    "builder, and use the validator recursive(...) returns outside.";

// Definitions 0..n-1, each referring to the next, the last to itself: all reachable from edge 0.
Definitions chain(size_t n) {
    Definitions d;
    // Each definition is a list whose back edge points at the next index and the last at itself,
    // so chain(129) gives 129 reachable definitions, one past the limit.
    for (size_t i = 0; i < n; ++i) d.push_back(lst(SchemaNode::back_edge(i + 1 < n ? i + 1 : i)));
    return d;
}

// The captureless lambdas in the table convert to these function pointers; an empty error means
// finish_schema must succeed.
struct BoundCase {
    const char* name;
    SchemaNode (*root)();
    Definitions (*defs)();
    const char* error;  // empty: passes
};

// The cases that break two bounds at once fix the order of checks: depth, then definitions, then
// nodes, then unresolved placeholders; nodes_before_placeholder counts 100001 record nodes, the
// placeholder and the union joining them, which makes 100003.
const BoundCase BOUND_CASES[] = {
    {"depth_128_passes", [] { return nested_lists(128); }, [] { return Definitions{}; }, ""},
    {"depth_129_fails", [] { return nested_lists(129); }, [] { return Definitions{}; }, DEPTH_129},
    {"defs_128_pass", [] { return SchemaNode::back_edge(0); }, [] { return chain(128); }, ""},
    {"defs_129_fail", [] { return SchemaNode::back_edge(0); }, [] { return chain(129); }, DEFS_129},
    {"nodes_100000_pass", [] { return record_of_ints(99999); }, [] { return Definitions{}; }, ""},
    {"nodes_100001_fail", [] { return record_of_ints(100000); }, [] { return Definitions{}; },
     NODES_100001},
    {"unreachable_defs_do_not_count", [] { return SchemaNode::back_edge(0); },
     [] {
         // One hundred reachable definitions; the records appended below would push both the
         // definition count to 200 and the node total past 200000 if unreachable definitions were
         // counted.
         Definitions d = chain(100);
         // Records of 2000 ints, 2001 nodes each, that no edge reaches.
         for (int i = 0; i < 100; ++i) d.push_back(record_of_ints(2000));
         return d;
     },
     ""},
    {"depth_before_definitions",
     [] { return join_nodes({nested_lists(128), SchemaNode::back_edge(0)}, {}); },
     [] { return chain(200); }, DEPTH_129},
    {"definitions_before_nodes",
     [] { return join_nodes({record_of_ints(100000), SchemaNode::back_edge(0)}, {}); },
     [] { return chain(129); }, DEFS_129},
    {"nodes_before_placeholder",
     [] { return join_nodes({record_of_ints(100000), SchemaNode::placeholder(~0ull)}, {}); },
     [] { return Definitions{}; },
     "schema is too large: this validator spans 100003 nodes, past the limit of 100000. A schema "
     "this large comes "
     "from combining a validator with itself in an unbounded loop, which doubles its size each "
     "step; building it "
     "would exhaust memory."},
    {"closed_placeholder_fails", [] { return lst(SchemaNode::placeholder(~0ull)); },
     [] { return Definitions{}; }, UNRESOLVED},
};

class FinishBounds : public ::testing::TestWithParam<BoundCase> {};

// A failed finish also replaces the root with Anything and drops every definition, so nothing of
// an over-limit schema is returned.
TEST_P(FinishBounds, FirstBrokenBoundIsReportedWordForWord) {
    const auto& c = GetParam();
    FinishResult r = finish_schema(c.root(), c.defs());
    EXPECT_EQ(r.error, c.error);
    if (!r.ok()) {
        EXPECT_EQ(r.root.kind, NodeKind::Anything);
        EXPECT_TRUE(r.definitions.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FinishBounds, ::testing::ValuesIn(BOUND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The three constraints are counted among the nodes, which the test expects to number six.
TEST(FinishMetrics, RefinementCountsItsConstraints) {
    std::vector<Constraint> cs{Constraint::of_word(ConstraintKind::Ge, 0),
                               Constraint::of_word(ConstraintKind::Le, 1),
                               Constraint::of_pattern("a")};
    SchemaNode r = build_refinement(lst(I()), std::move(cs));
    SchemaMetrics m = schema_metrics(r);
    EXPECT_EQ(m.nodes, 4u + 2u);
    EXPECT_EQ(m.depth, 3u);
    EXPECT_FALSE(m.unresolved);
}

// Each round stores one new tuple pointing twice at the previous one, so storage grows by one node
// while the written-out size becomes 2n + 1; walking every occurrence would take 2**41 - 1 steps.
TEST(FinishMetrics, SharedSubtreesCountPerOccurrenceWithoutWalkingThem) {
    // tuple[S, S] forty times over int: 2**41 - 1 nodes written out, 41 levels, 41 stored nodes.
    SchemaNode s = I();
    for (int i = 0; i < 40; ++i) s = tuple2(s, s);
    SchemaMetrics m = schema_metrics(s);
    EXPECT_EQ(m.depth, 41u);
    EXPECT_EQ(m.nodes, (uint64_t(1) << 41) - 1);
    // The size message carries the exact occurrence count.
    FinishResult r = finish_schema(s, {});
    EXPECT_EQ(r.error, node_bound_message((uint64_t(1) << 41) - 1));
    // Far past 64 bits the count saturates instead of wrapping.
    for (int i = 0; i < 60; ++i) s = tuple2(s, s);
    EXPECT_EQ(schema_metrics(s).nodes, UINT64_MAX);
}

TEST(FinishMetrics, DoublingUnionFailsOnSizeLongBeforeDepth) {
    SchemaNode s = I();
    std::string error;
    int steps = 0;
    // Each step puts s under both a list and a set joined in a union, so the node count roughly
    // doubles while the depth grows only by a small constant; the size bound trips well within
    // forty steps.
    while (error.empty() && steps < 100) {
        s = join_nodes({lst(s), set_of(s)}, {});
        ++steps;
        error = finish_schema(s, {}).error;
    }
    EXPECT_LT(steps, 40);
    // rfind at position 0 checks that the message starts with the size prefix.
    EXPECT_EQ(error.rfind("schema is too large:", 0), 0u);
}

TEST(FinishPruning, UnreachableDefinitionsGoAndBackEdgesRenumberDensely) {
    // Definition i is the literal i, so after pruning each kept definition's word still shows its
    // old index.
    Definitions defs;
    for (uint64_t i = 0; i < 200; ++i) defs.push_back(SchemaNode::literal(i));
    // Keep every odd definition: the root reaches 1, 3, ..., and 199 refers back to 1.
    std::vector<SchemaNode> refs;
    // The root references 1, 3, ..., 197; 199 is added below and itself refers back to 1.
    for (uint64_t i = 1; i < 199; i += 2) refs.push_back(SchemaNode::back_edge(i));
    defs[199] = lst(SchemaNode::back_edge(1));
    refs.push_back(SchemaNode::back_edge(199));
    refs.push_back(SchemaNode::back_edge(500));  // past the end: left alone
    SchemaNode root = join_nodes(std::move(refs), {});
    FinishResult r = finish_schema(std::move(root), std::move(defs));
    ASSERT_TRUE(r.ok()) << r.error;
    // The hundred odd indices survive and old index 2k + 1 becomes k: 197 lands at 98 and 199 at
    // 99, its edge to 1 rewritten to 0.
    ASSERT_EQ(r.definitions.size(), 100u);
    EXPECT_EQ(r.definitions[0].word, 1u);
    EXPECT_EQ(r.definitions[98].word, 197u);
    EXPECT_TRUE(nodes_equal(r.definitions[99], lst(SchemaNode::back_edge(0))));
    auto members = r.root.member_nodes();
    // Ninety-nine odd references, the one to 199 and the one to 500; the renumbered edges read 0
    // to 99 in order, with 500 unchanged at the end.
    ASSERT_EQ(members.size(), 101u);
    for (uint64_t i = 0; i < 100; ++i) EXPECT_EQ(members[i].word, i);
    EXPECT_EQ(members[100].word, 500u);
}

TEST(FinishPlaceholders, OpenOnlyWhilePushedOnThisThread) {
    // Each call yields a new id.
    uint64_t id = next_placeholder_id();
    EXPECT_NE(next_placeholder_id(), id);
    SchemaNode root = lst(SchemaNode::placeholder(id));
    {
        // The scope opens the id on this thread only: finish_schema accepts the placeholder here,
        // while a thread started inside the scope still sees the id closed.
        PlaceholderScope open(id);
        EXPECT_TRUE(finish_schema(root, {}).ok());
        bool elsewhere = true;
        std::thread([&] { elsewhere = is_placeholder_open(id); }).join();
        EXPECT_FALSE(elsewhere);
    }
    // Once the scope ends the same tree is reported as unresolved.
    EXPECT_EQ(finish_schema(root, {}).error, UNRESOLVED);
}

TEST(FinishPlaceholders, ClosingAScopeRemovesOnlyItsOwnId) {
    uint64_t outer = next_placeholder_id(), inner = next_placeholder_id();
    // The scopes are held by unique_ptr so they can be destroyed in an order their nesting would
    // not allow.
    auto first = std::make_unique<PlaceholderScope>(outer);
    auto second = std::make_unique<PlaceholderScope>(inner);
    first.reset();  // closed out of order: the inner builder's id must stay open
    EXPECT_FALSE(is_placeholder_open(outer));
    EXPECT_TRUE(is_placeholder_open(inner));
    second.reset();
    EXPECT_FALSE(is_placeholder_open(inner));
    // Popping an id that is no longer open raises an internal fault.
    EXPECT_THROW(pop_placeholder(inner), kestrune::InternalFault);
}

TEST(FinishPlaceholders, SubstitutionTurnsOnlyThatIdIntoABackEdge) {
    std::vector<RecordField> fields;
    fields.push_back(RecordField{SchemaNode::placeholder(7), make_key_text("a"), 1});
    fields.push_back(RecordField{SchemaNode::placeholder(8), make_key_text("b"), 0});
    SchemaNode rec =
        make_record(std::move(fields), {RecordClause{S(), SchemaNode::placeholder(7)}});
    // Placeholder 7 appears as a union member, as a required field value and as a clause value;
    // placeholder 8 sits in an optional field and must come through unchanged.
    SchemaNode u = join_nodes({SchemaNode::literal(0), rec, SchemaNode::placeholder(7)}, {});
    // Replaces id 7 with a back edge to definition 3 throughout the tree.
    SchemaNode out = substitute_placeholder(u, 7, 3);
    // The members are re-sorted: literal (8), record (11), then the new back edge (18).
    auto m = out.member_nodes();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].kind, NodeKind::Literal);
    EXPECT_EQ(m[1].kind, NodeKind::Record);
    EXPECT_EQ(m[2].kind, NodeKind::BackEdge);
    EXPECT_EQ(m[2].word, 3u);
    EXPECT_EQ(m[1].fields()[0].value.kind, NodeKind::BackEdge);
    EXPECT_EQ(m[1].fields()[1].value.kind, NodeKind::Placeholder);
    EXPECT_EQ(m[1].fields()[1].required, 0);
    EXPECT_EQ(m[1].clauses()[0].value.kind, NodeKind::BackEdge);
    // A tree without that placeholder comes back equal, its lists re-interned to the same ones.
    SchemaNode plain = lst(lst(S()));
    SchemaNode same = substitute_placeholder(plain, 7, 3);
    // Compares the b pointers: the list storage is the same allocation, not only equal in content.
    EXPECT_EQ(same.b, plain.b);
}

// Distinct shared allocations reachable from a node.
void collect_allocations(const SchemaNode& n, PointerMap<uint8_t>& seen) {
    std::vector<const SchemaNode*> stack{&n};
    while (!stack.empty()) {
        const SchemaNode* x = stack.back();
        stack.pop_back();
        for (SharedHeader* h : {x->a, x->b}) {
            if (!h || !seen.insert(SchemaNode::ident(h), 1).second) continue;
            if (x->kind == NodeKind::Refinement && h == x->b)
                continue;  // constraints hold no nodes
            if (h->type == SharedType::Node || h->type == SharedType::NodeList) {
                for (uint32_t i = 0; i < h->count; ++i)
                    stack.push_back(static_cast<const SchemaNode*>(h->data()) + i);
            } else if (h->type == SharedType::FieldList) {
                for (uint32_t i = 0; i < h->count; ++i) {
                    auto& f = static_cast<const RecordField*>(h->data())[i];
                    // Field keys are separate allocations with no nodes inside, so they are
                    // counted but not pushed.
                    seen.insert(SchemaNode::ident(f.key.header()), 1);
                    stack.push_back(&f.value);
                }
            } else if (h->type == SharedType::ClauseList) {
                for (uint32_t i = 0; i < h->count; ++i) {
                    auto& c = static_cast<const RecordClause*>(h->data())[i];
                    stack.push_back(&c.key);
                    stack.push_back(&c.value);
                }
            }
        }
    }
}

// A large schema whose 500 record fields each hold a separately built copy of one subtree, and
// whose definitions repeat it again: after the finish step the validator's storage holds that
// subtree once, so the allocation count does not grow with the number of copies.
TEST(FinishSharing, ValidatorHoldsEachEqualSubtreeOnce) {
    // Built afresh on each call, so the copies share no storage before the finish step.
    auto subtree = [] {
        std::vector<RecordField> inner;
        inner.push_back(RecordField{lst(join_nodes({I(), S()}, {})), make_key_text("xs"), 1});
        inner.push_back(RecordField{set_of(S()), make_key_text("tags"), 0});
        return lst(make_record(std::move(inner), {RecordClause{S(), I()}}));
    };
    // copies fields, all keyed f, each get their own subtree; the field keyed self points at
    // definition 0, so exactly one definition stays reachable.
    auto build = [&](size_t copies) {
        std::vector<RecordField> fields;
        for (size_t i = 0; i < copies; ++i)
            fields.push_back(RecordField{subtree(), make_key_text("f"), 1});
        Definitions defs;
        defs.push_back(subtree());
        defs.push_back(
            subtree());  // unreachable: pruned, which rebuilds the root through the rewriter
        fields.push_back(RecordField{SchemaNode::back_edge(0), make_key_text("self"), 1});
        return finish_schema(make_record(std::move(fields), {}), std::move(defs));
    };
    FinishResult small = build(1);
    FinishResult large = build(500);
    ASSERT_TRUE(large.ok()) << large.error;
    ASSERT_EQ(large.definitions.size(), 1u);
    auto count = [](const FinishResult& r) {
        PointerMap<uint8_t> seen;
        collect_allocations(r.root, seen);
        for (const auto& d : r.definitions) collect_allocations(d, seen);
        return seen.size();
    };
    // 500 field keys built apart are the only allocations that grow with the copies.
    EXPECT_EQ(count(large), count(small) + 499);
    EXPECT_LT(count(large), 600u);
    // Counted per occurrence the large root exceeds 4000 nodes, while fewer than 600 allocations
    // hold it.
    EXPECT_GT(schema_metrics(large.root).nodes, 4000u);
}

}  // namespace
