// Interning caches, shared lists and scratch pools: sharing, weak slots across threads, teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/ir/interner.h"
#include "core/util/fault.h"

using namespace kestrune;
using namespace kestrune::ir;

namespace {

SchemaNode leaf(NodeKind k) { return SchemaNode::leaf(k); }

SchemaNode list_node(SchemaNode elem) {
    return SchemaNode::sequence(0, empty_node_list(), intern_node(std::move(elem)));
}

std::vector<RecordField> fields_ab() {
    std::vector<RecordField> v;
    v.push_back(RecordField{leaf(NodeKind::Int), make_key_text("a"), 1});
    v.push_back(RecordField{list_node(leaf(NodeKind::Str)), make_key_text("b"), 0});
    return v;
}

std::vector<RecordClause> clauses_str_int() {
    std::vector<RecordClause> v;
    v.push_back(RecordClause{leaf(NodeKind::Str), leaf(NodeKind::Int)});
    return v;
}

// Each case interns two separately built but equal values and reports the two allocations.
struct ShareCase {
    const char* name;
    std::pair<SharedHeader*, SharedHeader*> (*run)(std::vector<Shared<char>>& keep);
    bool same;
};

template <class T>
SharedHeader* kept(Shared<T> s, std::vector<Shared<char>>& keep) {
    SharedHeader* h = s.header();
    keep.emplace_back(s.release());  // holds the allocation alive for the comparison
    return h;
}

const ShareCase SHARE_CASES[] = {
    {"anything_twice",
     [](auto& keep) {
         return std::pair{kept(intern_node(SchemaNode::anything()), keep),
                          kept(intern_node(SchemaNode::anything()), keep)};
     },
     true},
    {"any_then_anything_differ",
     [](auto& keep) {
         return std::pair{kept(intern_node(SchemaNode::any_written()), keep),
                          kept(intern_node(SchemaNode::anything()), keep)};
     },
     false},
    {"nested_list_twice",
     [](auto& keep) {
         return std::pair{kept(intern_node(list_node(list_node(leaf(NodeKind::Bytes)))), keep),
                          kept(intern_node(list_node(list_node(leaf(NodeKind::Bytes)))), keep)};
     },
     true},
    {"literals_by_index",
     [](auto& keep) {
         return std::pair{kept(intern_node(SchemaNode::literal(4)), keep),
                          kept(intern_node(SchemaNode::literal(5)), keep)};
     },
     false},
    {"node_list_twice",
     [](auto& keep) {
         std::vector<SchemaNode> v{leaf(NodeKind::Int), list_node(leaf(NodeKind::Str))};
         std::vector<SchemaNode> w{leaf(NodeKind::Int), list_node(leaf(NodeKind::Str))};
         return std::pair{kept(intern_node_slice(v), keep), kept(intern_node_slice(w), keep)};
     },
     true},
    {"field_list_twice_keys_built_apart",
     [](auto& keep) {
         auto v = fields_ab();
         auto w = fields_ab();
         return std::pair{kept(intern_fields(v), keep), kept(intern_fields(w), keep)};
     },
     true},
    {"field_list_required_flag_differs",
     [](auto& keep) {
         auto v = fields_ab();
         auto w = fields_ab();
         w[1].required = 1;
         return std::pair{kept(intern_fields(v), keep), kept(intern_fields(w), keep)};
     },
     false},
    {"clause_list_twice",
     [](auto& keep) {
         auto v = clauses_str_int();
         auto w = clauses_str_int();
         return std::pair{kept(intern_clauses(v), keep), kept(intern_clauses(w), keep)};
     },
     true},
    {"any_any_clause_is_open_list",
     [](auto& keep) {
         std::vector<RecordClause> v(1);
         v[0].key = SchemaNode::any_written();
         v[0].value = SchemaNode::any_written();
         return std::pair{kept(intern_clauses(v), keep), kept(open_clause_list(), keep)};
     },
     true},
    {"empty_node_list_is_shared",
     [](auto& keep) {
         return std::pair{kept(intern_node_slice({}), keep), kept(empty_node_list(), keep)};
     },
     true},
};

class InternSharing : public ::testing::TestWithParam<ShareCase> {};

TEST_P(InternSharing, EqualValuesShareOneAllocationWhileAlive) {
    std::vector<Shared<char>> keep;
    auto [first, second] = GetParam().run(keep);
    EXPECT_EQ(first == second, GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(Table, InternSharing, ::testing::ValuesIn(SHARE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Interner, MissMovesFieldsOutAndHitLeavesThem) {
    auto v = fields_ab();
    FieldList first = intern_fields(v);
    EXPECT_TRUE(v.empty());
    EXPECT_GE(v.capacity(), 2u);
    auto w = fields_ab();
    FieldList second = intern_fields(w);
    EXPECT_EQ(first.header(), second.header());
    EXPECT_EQ(w.size(), 2u);  // a hit leaves the caller's vector to the caller
}

TEST(Interner, DroppedNodeIsNotRevived) {
    SchemaNode probe = list_node(leaf(NodeKind::Float));
    NodeRef first = intern_node(probe);
    first = NodeRef();  // the slot keeps only a weak reference now
    NodeRef second = intern_node(probe);
    ASSERT_TRUE(second);
    EXPECT_EQ(second.header()->strong.load(), 1u);
    EXPECT_TRUE(nodes_equal(second[0], probe));
}

TEST(Interner, CollisionReplacesOlderEntryAndBothStayValid) {
    std::vector<SchemaNode> five(5, leaf(NodeKind::Int));
    std::vector<SchemaNode> other = five;
    other[4] = leaf(NodeKind::Str);  // the hash sees only the first four elements
    ASSERT_EQ(node_list_slot(five), node_list_slot(other));
    NodeList a = intern_node_slice(five);
    NodeList b = intern_node_slice(other);
    EXPECT_NE(a.header(), b.header());
    EXPECT_EQ(a[4].kind, NodeKind::Int);
    EXPECT_EQ(b[4].kind, NodeKind::Str);
    // `b` now holds the slot, so interning `five` again misses although `a` is alive.
    NodeList again = intern_node_slice(five);
    EXPECT_NE(again.header(), a.header());
    EXPECT_EQ(intern_node_slice(five).header(), again.header());
}

TEST(Interner, OtherThreadsBuildTheirOwnAllocations) {
    SchemaNode mine = list_node(list_node(leaf(NodeKind::Int)));
    NodeRef here = intern_node(mine);
    NodeRef there;
    std::thread([&] { there = intern_node(list_node(list_node(leaf(NodeKind::Int)))); }).join();
    EXPECT_NE(here.header(), there.header());
    EXPECT_TRUE(nodes_equal(here[0], there[0]));
    // The shared lists are process-wide.
    NodeList empty_there;
    std::thread([&] { empty_there = empty_node_list(); }).join();
    EXPECT_EQ(empty_there.header(), empty_node_list().header());
}

// Nodes interned on one thread are dropped on others while their slots still point at them; the
// interning thread must then miss cleanly (run under the sanitizers this catches a slot that
// reads freed elements or frees a header twice).
TEST(Interner, NodeDyingOnAnotherThreadLeavesADeadSlot) {
    constexpr int ROUNDS = 2000;
    for (int round = 0; round < 4; ++round) {
        std::vector<NodeRef> handed;
        for (int i = 0; i < ROUNDS; ++i)
            handed.push_back(intern_node(SchemaNode::literal(1000 + i)));
        std::thread dropper([moved = std::move(handed)]() mutable { moved.clear(); });
        // Meanwhile this thread keeps interning the same values: every lookup either hits a live
        // node or finds a dead one and replaces it.
        for (int i = 0; i < ROUNDS; ++i) {
            NodeRef again = intern_node(SchemaNode::literal(1000 + i));
            ASSERT_EQ(again[0].word, uint64_t(1000 + i));
        }
        dropper.join();
        for (int i = 0; i < ROUNDS; ++i) {
            NodeRef again = intern_node(SchemaNode::literal(1000 + i));
            ASSERT_EQ(again.header()->strong.load(), 1u);  // nothing else holds it any more
        }
    }
}

TEST(Interner, ManyThreadsShareFinishedTreesAndInternAtOnce) {
    NodeRef shared = intern_node(list_node(list_node(leaf(NodeKind::Bytes))));
    std::atomic<int> equal{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                NodeRef copy = shared;  // shared across threads by atomic counts
                NodeRef built = intern_node(list_node(list_node(leaf(NodeKind::Bytes))));
                if (nodes_equal(copy[0], built[0])) equal.fetch_add(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(equal.load(), 4 * 3000);
    EXPECT_EQ(shared.header()->strong.load(), 1u);
}

TEST(InternerScratch, GivenBackVectorIsReusedEmptyWithItsCapacity) {
    std::vector<SchemaNode> v = take_node_vector();
    v.assign(64, leaf(NodeKind::Int));
    const SchemaNode* buffer = v.data();
    give_node_vector(std::move(v));
    std::vector<SchemaNode> again = take_node_vector();
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.data(), buffer);
    give_node_vector(std::move(again));
}

// A thread-local built before the first interning call is destroyed after the caches; its
// destructor interns and must get the internal fault, not touch a freed table.
std::atomic<int> g_teardown_outcome{0};  // 1 fault seen, 2 no fault

struct LateInterner {
    ~LateInterner() {
        try {
            NodeRef r = intern_node(SchemaNode::literal(7));
            g_teardown_outcome = 2;
        } catch (const InternalFault&) {
            g_teardown_outcome = 1;
        }
    }
};

TEST(InternerTeardown, InterningAfterTheCacheDiedIsAnInternalFault) {
    g_teardown_outcome = 0;
    std::thread([] {
        static thread_local LateInterner late;
        (void)&late;
        NodeRef r = intern_node(SchemaNode::literal(7));
    }).join();
    EXPECT_EQ(g_teardown_outcome.load(), 1);
}

}  // namespace
