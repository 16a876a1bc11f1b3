// Equality, order, identity equality and hashing of schema nodes.
#include <gtest/gtest.h>

#include "core/ir/node.h"

using namespace kestrune::ir;

namespace {

// Builds a sequence with an empty prefix and the element as its tail, so flag 0 and FLAG_TUPLE
// give two nodes that differ only in the flag byte, as the list_before_tuple row needs.
SchemaNode list_of(SchemaNode elem, uint8_t tuple_flag = 0) {
    return SchemaNode::sequence(tuple_flag, make_node_list({}), make_node_ref(std::move(elem)));
}
// Items become the prefix and the tail is an empty NodeRef, so the tuple has a fixed length; the
// no_tail_before_tail row sets it against the same prefix with an Int tail.
SchemaNode tuple_fixed(std::vector<SchemaNode> items) {
    return SchemaNode::sequence(FLAG_TUPLE, make_node_list(items), NodeRef());
}
// The frozen byte goes into the node's flag, so set_of(x) and set_of(x, FLAG_FROZENSET) differ in
// that byte alone.
SchemaNode set_of(SchemaNode elem, uint8_t frozen = 0) {
    return SchemaNode::single_child(NodeKind::Set, frozen, make_node_ref(std::move(elem)));
}
// Every field value is an Int leaf and the clause list is empty, so records built here differ only
// in key texts and required bytes.
SchemaNode record(std::vector<std::pair<std::string, uint8_t>> keys) {
    std::vector<RecordField> fields;
    for (auto& [k, req] : keys)
        fields.push_back(RecordField{SchemaNode::leaf(NodeKind::Int), make_key_text(k), req});
    return SchemaNode::record(make_field_list(std::move(fields)), make_clause_list({}));
}
SchemaNode refine(SchemaNode base, std::vector<Constraint> cs) {
    return SchemaNode::refinement(make_node_ref(std::move(base)),
                                  make_constraint_list(std::move(cs)));
}

// Plain function pointers let the table's captureless lambdas convert to them; each call builds
// fresh nodes, so left and right never share an allocation and only a deep comparison can find
// them equal.
struct OrderCase {
    const char* name;
    SchemaNode (*left)();
    SchemaNode (*right)();
    int expected;  // sign of node_order(left, right)
};

// Each row gives left against right as -1 or 0; the test also checks the swapped call, so no +1
// rows are needed. The key rows show bytewise order with the shorter prefix first: "a" < "ab" <
// "b". Literals order by pool index, 3 before 7.
const OrderCase ORDER_CASES[] = {
    {"any_equals_anything", [] { return SchemaNode::any_written(); },
     [] { return SchemaNode::anything(); }, 0},
    {"kinds_ascend", [] { return SchemaNode::leaf(NodeKind::Int); },
     [] { return SchemaNode::leaf(NodeKind::Str); }, -1},
    {"list_before_tuple", [] { return list_of(SchemaNode::leaf(NodeKind::Int)); },
     [] { return list_of(SchemaNode::leaf(NodeKind::Int), FLAG_TUPLE); }, -1},
    {"set_before_frozenset", [] { return set_of(SchemaNode::leaf(NodeKind::Int)); },
     [] { return set_of(SchemaNode::leaf(NodeKind::Int), FLAG_FROZENSET); }, -1},
    {"empty_tuple_before_tuple_int", [] { return tuple_fixed({}); },
     [] { return tuple_fixed({SchemaNode::leaf(NodeKind::Int)}); }, -1},
    {"no_tail_before_tail", [] { return tuple_fixed({SchemaNode::leaf(NodeKind::Int)}); },
     [] {
         // This (int, *int) tuple must sort after the fixed (int) one that has the same prefix.
         return SchemaNode::sequence(FLAG_TUPLE,
                                     make_node_list(std::vector{SchemaNode::leaf(NodeKind::Int)}),
                                     make_node_ref(SchemaNode::leaf(NodeKind::Int)));
     },
     -1},
    {"keys_a_before_ab", [] { return record({{"a", 1}}); }, [] { return record({{"ab", 1}}); }, -1},
    {"keys_ab_before_b", [] { return record({{"ab", 1}}); }, [] { return record({{"b", 1}}); }, -1},
    {"optional_before_required", [] { return record({{"a", 0}}); },
     [] { return record({{"a", 1}}); }, -1},
    {"literals_by_pool_index", [] { return SchemaNode::literal(3); },
     [] { return SchemaNode::literal(7); }, -1},
    {"refined_int_before_refined_str",
     [] {
         // Int's refinement comes first although its Lt constraint sorts after the other side's
         // Ge, so bases are compared before constraints.
         return refine(SchemaNode::leaf(NodeKind::Int),
                       {Constraint::of_word(ConstraintKind::Lt, 1)});
     },
     [] {
         return refine(SchemaNode::leaf(NodeKind::Str),
                       {Constraint::of_word(ConstraintKind::Ge, 1)});
     },
     -1},
    {"ge_before_lt_on_equal_base",
     [] {
         // Ge 9 sorts before Lt 0 although 9 > 0, so the constraint kind is compared before its
         // word.
         return refine(SchemaNode::leaf(NodeKind::Int),
                       {Constraint::of_word(ConstraintKind::Ge, 9)});
     },
     [] {
         return refine(SchemaNode::leaf(NodeKind::Int),
                       {Constraint::of_word(ConstraintKind::Lt, 0)});
     },
     -1},
    {"patterns_bytewise",
     [] { return refine(SchemaNode::leaf(NodeKind::Str), {Constraint::of_pattern("ab")}); },
     [] { return refine(SchemaNode::leaf(NodeKind::Str), {Constraint::of_pattern("b")}); }, -1},
    {"equal_structures_built_apart",
     [] { return list_of(set_of(SchemaNode::leaf(NodeKind::Bytes))); },
     [] { return list_of(set_of(SchemaNode::leaf(NodeKind::Bytes))); }, 0},
};

class NodeOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(NodeOrder, OrderAgreesWithEqualityBothWays) {
    const auto& c = GetParam();
    SchemaNode l = c.left(), r = c.right();
    // Reduces any result to -1, 0 or 1, e.g. -5 gives 0 - 1 = -1, so only the sign of node_order
    // is checked.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(node_order(l, r)), c.expected);
    // Swapping the arguments must negate the sign, and equality must hold exactly when the order
    // is 0, in both directions.
    EXPECT_EQ(sign(node_order(r, l)), -c.expected);
    EXPECT_EQ(nodes_equal(l, r), c.expected == 0);
    EXPECT_EQ(nodes_equal(r, l), c.expected == 0);
}

// The row name becomes the test name, so each must be unique and made of letters, digits and
// underscores, as all here are.
INSTANTIATE_TEST_SUITE_P(Table, NodeOrder, ::testing::ValuesIn(ORDER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The two any forms are deep-equal, yet both the shallow equality and the shallow hash must tell
// them apart.
TEST(NodeIdentity, AnyAndAnythingDifferOnlyForTheInterner) {
    SchemaNode any = SchemaNode::any_written(), anything = SchemaNode::anything();
    EXPECT_TRUE(nodes_equal(any, anything));
    EXPECT_FALSE(shallow_node_eq(any, anything));
    kestrune::MulRotHash h1, h2;
    hash_node_shallow(any, h1);
    hash_node_shallow(anything, h2);
    EXPECT_NE(h1.finish(), h2.finish());
}

// a and b point at the same elem allocation while c holds its own equal Int leaf, so shallow
// equality accepts only a with b even though all three are deep-equal.
TEST(NodeIdentity, ShallowEqualityComparesChildAllocations) {
    NodeRef elem = make_node_ref(SchemaNode::leaf(NodeKind::Int));
    SchemaNode a = SchemaNode::single_child(NodeKind::Set, 0, elem);
    SchemaNode b = SchemaNode::single_child(NodeKind::Set, 0, elem);
    SchemaNode c = set_of(SchemaNode::leaf(NodeKind::Int));
    EXPECT_TRUE(shallow_node_eq(a, b));
    EXPECT_FALSE(shallow_node_eq(a, c));
    EXPECT_TRUE(nodes_equal(a, c));
    kestrune::MulRotHash ha, hb;
    hash_node_shallow(a, ha);
    hash_node_shallow(b, hb);
    // Shallow-equal nodes must give the same shallow hash.
    EXPECT_EQ(ha.finish(), hb.finish());
}

// Only adjacent duplicates collapse, to the first of their run: Int, Int, Str, Str, Str leaves
// Int, Str.
TEST(NodeTools, DedupKeepsFirstOfEachRun) {
    std::vector<SchemaNode> v{SchemaNode::leaf(NodeKind::Int), SchemaNode::leaf(NodeKind::Int),
                              SchemaNode::leaf(NodeKind::Str), SchemaNode::leaf(NodeKind::Str),
                              SchemaNode::leaf(NodeKind::Str)};
    dedup_nodes(v);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].kind, NodeKind::Int);
    EXPECT_EQ(v[1].kind, NodeKind::Str);

    // The two any forms are deep-equal, so they collapse, and FLAG_ANY on the survivor shows the
    // first one is kept.
    std::vector<SchemaNode> w{SchemaNode::any_written(), SchemaNode::anything()};
    dedup_nodes(w);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].flag, FLAG_ANY);
}

TEST(NodeTools, PushChildrenOrder) {
    std::vector<RecordClause> clauses;
    clauses.push_back(
        RecordClause{SchemaNode::leaf(NodeKind::Str), SchemaNode::leaf(NodeKind::Bytes)});
    std::vector<RecordField> fields;
    fields.push_back(RecordField{SchemaNode::leaf(NodeKind::Int), make_key_text("k"), 1});
    SchemaNode rec = SchemaNode::record(make_field_list(std::move(fields)),
                                        make_clause_list(std::move(clauses)));
    std::vector<const SchemaNode*> stack;
    // Field values are pushed first, then each clause's key before its value: Int, then Str and
    // Bytes.
    push_children(rec, stack);
    ASSERT_EQ(stack.size(), 3u);
    EXPECT_EQ(stack[0]->kind, NodeKind::Int);
    EXPECT_EQ(stack[1]->kind, NodeKind::Str);
    EXPECT_EQ(stack[2]->kind, NodeKind::Bytes);
    stack.clear();
    // A back edge pushes no children, so a walk does not follow it.
    push_children(SchemaNode::back_edge(0), stack);
    EXPECT_TRUE(stack.empty());
}

TEST(SharedStorage, WeakReferenceOutlivesStrongOnes) {
    NodeRef r = make_node_ref(set_of(SchemaNode::leaf(NodeKind::Int)));
    SharedHeader* h = r.header();
    // The weak count keeps the header alive after r goes; the successful upgrade takes a strong
    // reference, which shared_release gives back before r is dropped.
    shared_retain_weak(h);
    EXPECT_TRUE(shared_try_upgrade(h));
    shared_release(h);
    r = NodeRef();  // last strong reference: elements destroyed, memory kept for the weak one
    EXPECT_FALSE(shared_try_upgrade(h));
    shared_release_weak(h);
}

// A key text's length is counted in 32 bits: a longer text (a dict key of 4 GiB met by a walk) is
// refused before a byte is copied, rather than cut to a count its copy would overrun.
TEST(SharedStorage, TextLongerThanItsCountCanHoldIsRefused) {
    const char byte = 'k';
    // The view claims UINT32_MAX + 2 bytes behind a single char; cut to 32 bits that length would
    // be 4294967297 mod 2^32 = 1.
    const std::string_view longest(&byte, size_t{UINT32_MAX} + 2);
    EXPECT_THROW(make_key_text(longest), std::bad_alloc);
    kestrune::InterruptPoll poll;
    // The overload taking an InterruptPoll must refuse the same length.
    EXPECT_THROW(make_key_text(longest, poll), std::bad_alloc);
}

TEST(StableSort, MergeAndInsertionAgree) {
    for (size_t n : {5u, 20u, 21u, 100u}) {
        std::vector<std::pair<int, int>> v;
        for (size_t i = 0; i < n; ++i)
            v.push_back({static_cast<int>((i * 7) % 5), static_cast<int>(i)});
        auto expected = v;
        std::stable_sort(expected.begin(), expected.end(),
                         [](auto& a, auto& b) { return a.first < b.first; });
        stable_sort_small(v, [](auto& a, auto& b) { return a.first < b.first; });
        EXPECT_EQ(v, expected) << n;
    }
}

}  // namespace
