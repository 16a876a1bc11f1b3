// The stack floor: inside the thread's own stack, below the caller, and a recursion that
// respects it ends before the stack does; then every walk of the core a schema's depth drives,
// run on a thread too small for its fixture, stops at the floor the way it is meant to.
#include <gtest/gtest.h>
#include <pthread.h>
#if defined(__linux__)
#include <ucontext.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/descr/budget.h"
#include "core/descr/table_ops.h"
#include "core/ir/finish.h"
#include "core/ir/open_close.h"
#include "core/ir/remap.h"
#include "core/regex/regex.h"
#include "core/relate/classify.h"
#include "core/relate/fallback.h"
#include "core/relate/inhabit.h"
#include "core/relate/region.h"
#include "core/relate/simplify.h"
#include "core/relate/translate.h"
#include "core/relate/unroll.h"
#include "core/tests/relate_nodes.h"
#include "core/util/stack.h"

namespace kestrune {
namespace {

// Recurses with about 1 KiB per level until the frame reaches the floor; answers the depth.
[[gnu::noinline]] int descend(std::uintptr_t floor, int depth) {
    volatile char frame[1024];
    std::memset(const_cast<char*>(frame), depth & 0xff, sizeof frame);
    if (stack_position() < floor) return depth;
    const int reached = descend(floor, depth + 1);
    frame[0] = 0;  // a use after the call keeps it from becoming a jump
    return reached;
}

struct Outcome {
    std::size_t stack_size;
    std::uintptr_t floor = 0, here = 0;
    int depth = 0;
};

void* run(void* arg) {
    auto* out = static_cast<Outcome*>(arg);
    out->here = stack_position();
    out->floor = stack_floor_here();
    out->depth = descend(out->floor, 0);
    return nullptr;
}

class StackFloor : public ::testing::TestWithParam<std::size_t> {};

// A thread of the given size: the recursion stops at the floor instead of overflowing, and
// goes deeper on a larger stack.
TEST_P(StackFloor, RecursionStopsAboveTheEndOfTheThreadsStack) {
    Outcome out{GetParam()};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, out.stack_size), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run, &out), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_NE(out.floor, 0u);
    EXPECT_LT(out.floor, out.here);
    EXPECT_GT(out.here - out.floor, out.stack_size / 2 - STACK_RESERVE);
    // At least half the room above the floor went to the recursion, at about 1 KiB a level
    // (sanitizer builds use larger frames, hence the generous slack).
    EXPECT_GT(out.depth, static_cast<int>((out.here - out.floor) / 1024 / 8));
}

INSTANTIATE_TEST_SUITE_P(Sizes, StackFloor, ::testing::Values(128 * 1024, 1024 * 1024),
                         [](const auto& info) {
                             return std::to_string(info.param / 1024) + "_KiB";
                         });

TEST(StackFloor, IsBelowTheCallerOnThisThread) {
    EXPECT_NE(stack_floor_here(), 0u);
    EXPECT_LT(stack_floor_here(), stack_position());
}

#if defined(__linux__)
// Code running on a stack of its own, as coroutine libraries arrange, is outside the thread's
// stack: no floor there, so nothing is refused.
ucontext_t main_context, side_context;
std::uintptr_t floor_on_side_stack = 1;

void on_side_stack() { floor_on_side_stack = stack_floor_here(); }

TEST(StackFloor, AStackOfItsOwnHasNoFloor) {
    stack_floor_here();  // read this thread's bounds first
    static char side_stack[256 * 1024];
    ASSERT_EQ(getcontext(&side_context), 0);
    side_context.uc_stack.ss_sp = side_stack;
    side_context.uc_stack.ss_size = sizeof side_stack;
    side_context.uc_link = &main_context;
    makecontext(&side_context, on_side_stack, 0);
    ASSERT_EQ(swapcontext(&main_context, &side_context), 0);
    EXPECT_EQ(floor_on_side_stack, 0u);
}
#endif

// ---------------------------------------------------------------------------------------------
// Walks at the floor

using namespace kestrune::testing;
using ir::SchemaNode;

constexpr size_t DEEP = 2000;       // levels of the deep fixtures
constexpr size_t QUERY_DEEP = 300;  // within the relation procedures' own nesting limit

// `levels` unions wrapped around `leaf`, each with a second member; built as written (new lists,
// nothing interned), so two chains built alike share no allocation below their roots. Fixtures
// are built once, on the thread with room, and kept: dropping a tree this deep recurses too.
SchemaNode union_chain(size_t levels, SchemaNode leaf) {
    for (size_t i = 0; i < levels; ++i) leaf = Or({std::move(leaf), Int()});
    return leaf;
}

const SchemaNode& chain_a() {
    static const SchemaNode n = union_chain(DEEP, Int());
    return n;
}
const SchemaNode& chain_b() {
    static const SchemaNode n = union_chain(DEEP, Int());
    return n;
}

std::string order_walk() { return ir::node_order(chain_a(), chain_b()) == 0 ? "equal" : "unequal"; }
std::string equality_walk() { return ir::nodes_equal(chain_a(), chain_b()) ? "equal" : "unequal"; }
std::string remap_walk() {
    static const SchemaNode n = union_chain(DEEP, Lit(0));
    ir::PoolRemap remap;
    remap.offset = 1;
    return ir::remap_pool_indices(n, remap).kind == NodeKind::Unchanged ? "unchanged" : "rewritten";
}
std::string substitute_walk() {
    static const SchemaNode n = union_chain(DEEP, SchemaNode::placeholder(7));
    return ir::substitute_placeholder(n, 7, 0).kind == NodeKind::Union ? "rewritten" : "unchanged";
}
// The depth bound is checked before renumbering, so a root too deep for the bound never reaches
// the renumbering's recursion, whatever the stack.
std::string finish_walk() {
    static const SchemaNode n = union_chain(DEEP, Edge(1));
    ir::FinishResult r = ir::finish_schema(n, {Int(), Str()});
    return r.ok() ? "finished" : r.error.substr(0, r.error.find(':'));
}
std::string open_walk() {
    static const SchemaNode n = [] {
        SchemaNode r = Int();
        for (size_t i = 0; i < DEEP; ++i) r = Record({Field("a", std::move(r))}, {});
        return r;
    }();
    return ir::open_close_node(n, ir::MODE_OPEN).kind == NodeKind::Unchanged ? "unchanged"
                                                                             : "rewritten";
}
std::string simplify_walk() {
    static const SchemaNode n = [] {
        SchemaNode r = Not(Int());
        for (size_t i = 0; i < DEEP; ++i) r = Set(std::move(r));
        return r;
    }();
    return relate::simplify_node(n).kind == NodeKind::Set ? "rewritten" : "unchanged";
}
std::string region_walk() {
    static const SchemaNode n = [] {
        SchemaNode r = Int();
        for (size_t i = 0; i < DEEP; ++i) r = Not(Or({std::move(r), NoneT()}));
        return r;
    }();
    return relate::region_mask(n) ? "mask" : "no mask";
}
// The inhabitation procedure reads a leaf's mask unchecked: a leaf has one at any depth.
std::string leaf_region_step() { return relate::region_mask(Int()) ? "mask" : "no mask"; }
std::string union_region_step() {
    return relate::region_mask(Or({Int(), Str()})) ? "mask" : "no mask";
}
std::string disjoint_walk() {
    relate::NullOracle oracle;
    return relate::nodes_disjoint(chain_a(), Str(), oracle) ? "disjoint" : "not shown disjoint";
}
std::string ordered_walk() {
    relate::NullOracle oracle;
    return relate::ordered_values(chain_a(), oracle) ? "ordered" : "not shown ordered";
}
std::string unroll_walk() {
    static const SchemaNode n = union_chain(DEEP, Edge(0));
    static const std::vector<SchemaNode> definitions{Int()};
    SchemaNode out = relate::unroll_back_edges(n, definitions, 1, relate::Polarity::widen);
    return out.kind == NodeKind::Union && out.a != n.a ? "rewritten" : "unchanged";
}
std::string decision_name(relate::Decision d) {
    switch (d) {
        case relate::Decision::proved:
            return "proved";
        case relate::Decision::refuted:
            return "refuted";
        default:
            return "undecided";
    }
}
std::string inclusion_walk() {
    static const SchemaNode lhs = [] {
        SchemaNode r = Int();
        for (size_t i = 0; i < QUERY_DEEP; ++i) r = List(std::move(r));
        return r;
    }();
    static const SchemaNode rhs = [] {
        SchemaNode r = Or({Int(), Str()});
        for (size_t i = 0; i < QUERY_DEEP; ++i) r = List(std::move(r));
        return r;
    }();
    relate::NullOracle oracle;
    relate::WorkBudget budget;
    relate::RelationContext ctx{oracle, {}, budget};
    return decision_name(relate::decide_inclusion(lhs, rhs, ctx));
}
// A list nested deep within a recursive JSON-like type, where every level of the list unfolds
// the type and meets a union of seven members: a level handed "undecided" from below has other
// rules to try, each of which would descend to the floor again, so a query that went on after
// meeting the floor spent its whole budget. It ends there instead, within a few steps a level,
// and its context answers a further inclusion (an equivalence's second) at once, without a step.
std::string json_inclusion_walk() {
    static const SchemaNode lhs = [] {
        SchemaNode r = Int();
        for (size_t i = 0; i < QUERY_DEEP; ++i) r = List(std::move(r));
        return r;
    }();
    static const std::vector<SchemaNode> definitions{
        Or({NoneT(), Bool(), Int(), Float(), Str(), List(Edge(0)),
            Record({}, {Clause(Str(), Edge(0))})})};
    const SchemaNode json = Edge(0);
    relate::NullOracle oracle;
    relate::WorkBudget budget;
    relate::RelationContext ctx{oracle, definitions, budget};
    std::string out = decision_name(relate::decide_inclusion(lhs, json, ctx));
    const uint64_t spent = relate::RELATION_BUDGET - budget.remaining;
    out += spent <= 20 * QUERY_DEEP ? ", few steps" : ", " + std::to_string(spent) + " steps";
    if (!ctx.floor_met) return out;
    out += ", floor met";
    const relate::Decision again = relate::decide_inclusion(json, lhs, ctx);
    out += ", then " + decision_name(again);
    if (budget.remaining != relate::RELATION_BUDGET - spent) out += " with steps";
    return out;
}
std::string emptiness_walk() {
    static const SchemaNode n = [] {
        SchemaNode r = Nothing();
        for (size_t i = 0; i < QUERY_DEEP; ++i) r = Record({Field("a", std::move(r))}, {});
        return r;
    }();
    relate::NullOracle oracle;
    return relate::decide_is_empty(n, oracle, {}) ? "empty" : "not shown empty";
}
std::string pattern_walk() {
    std::string pattern = std::string(200, '(') + "a" + std::string(200, ')');
    return regex::compile_pattern(pattern) ? "compiled" : "rejected";
}

// Walks whose nesting is small by design, run from below the floor.
std::string translate_step() {
    relate::NullOracle oracle;
    uint32_t fuel = descr::TRANSLATE_FUEL;
    return relate::translate_node(Int(), oracle, fuel, descr::TRANSLATE_DEPTH) ? "table"
                                                                               : "gave up";
}
std::string inhabited_step() {
    descr::DescrWindow window;
    return descr::decide_table_inhabited(descr::full_table()) == relate::Inhabitation::inhabited
               ? "inhabited"
               : "undecided";
}
std::string combine_step() {
    descr::DescrWindow window;
    return descr::combine_tables(descr::full_table(), descr::full_table(), descr::TableOp::meet)
               ? "table"
               : "gave up";
}
std::string complement_step() {
    descr::DescrWindow window;
    descr::DescrTable t = descr::complement_table(descr::full_slot_table(descr::KIND_INT));
    return t.slot_of_kind(descr::KIND_INT).negated ? "negated" : "positive";
}

struct FloorCase {
    const char* name;
    std::string (*walk)();
    bool from_below_the_floor;  // else: the deep fixture on a small thread
    const char* with_room;      // the outcome on a large stack
    const char* at_the_floor;
};

std::string outcome_of(std::string (*walk)()) {
    try {
        return walk();
    } catch (const StackExhausted&) {
        return "refused";
    }
}

struct Job {
    std::string (*walk)();
    bool descend;
    std::uintptr_t floor = 0;
    std::string outcome;
};

// Uses the stack down to a little below the floor, then runs the walk there.
[[gnu::noinline]] void descend_and_walk(Job& job) {
    volatile char frame[512];
    std::memset(const_cast<char*>(frame), 0, sizeof frame);
    if (stack_position() + 1024 > job.floor) {
        descend_and_walk(job);
        frame[0] = 1;  // a use after the call keeps it from becoming a jump
        return;
    }
    job.outcome = outcome_of(job.walk);
}

void* run_job(void* arg) {
    auto* job = static_cast<Job*>(arg);
    job->floor = stack_floor_here();
    if (job->descend)
        descend_and_walk(*job);
    else
        job->outcome = outcome_of(job->walk);
    return nullptr;
}

std::string run_on_thread(std::size_t stack_size, Job& job) {
    pthread_attr_t attr;
    EXPECT_EQ(pthread_attr_init(&attr), 0);
    EXPECT_EQ(pthread_attr_setstacksize(&attr, stack_size), 0);
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attr, run_job, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return job.outcome;
}

class WalkAtTheFloor : public ::testing::TestWithParam<FloorCase> {};

// With room the walk answers; on a thread whose stack ends inside the fixture (or from below
// the floor) it stops the way it is meant to: a refusal, or its own "don't know", never a crash.
TEST_P(WalkAtTheFloor, AnswersWithRoomAndStopsAtTheFloor) {
    const FloorCase& c = GetParam();
    Job large{c.walk, false, 0, {}};
    EXPECT_EQ(run_on_thread(64 << 20, large), c.with_room);
    Job small{c.walk, c.from_below_the_floor, 0, {}};
    EXPECT_EQ(run_on_thread(c.from_below_the_floor ? 256 << 10 : 64 << 10, small), c.at_the_floor);
    EXPECT_NE(small.floor, 0u);
}

const FloorCase FLOOR_CASES[] = {
    {"NodeOrder", order_walk, false, "equal", "refused"},
    {"NodesEqual", equality_walk, false, "equal", "refused"},
    {"Remap", remap_walk, false, "rewritten", "refused"},
    {"SubstitutePlaceholder", substitute_walk, false, "rewritten", "refused"},
    {"FinishRefusesByDepthFirst", finish_walk, false, "schema nesting is too deep",
     "schema nesting is too deep"},
    {"OpenClose", open_walk, false, "rewritten", "refused"},
    {"Simplify", simplify_walk, false, "rewritten", "refused"},
    {"RegionMask", region_walk, false, "mask", "no mask"},
    {"LeafRegionMask", leaf_region_step, true, "mask", "mask"},
    {"UnionRegionMask", union_region_step, true, "mask", "no mask"},
    {"NodesDisjoint", disjoint_walk, false, "disjoint", "not shown disjoint"},
    {"OrderedValues", ordered_walk, false, "ordered", "not shown ordered"},
    {"Unroll", unroll_walk, false, "rewritten", "refused"},
    {"InclusionQuery", inclusion_walk, false, "proved", "undecided"},
    {"InclusionQueryEndsAtTheFloor", json_inclusion_walk, false, "proved, few steps",
     "undecided, few steps, floor met, then undecided"},
    {"EmptinessQuery", emptiness_walk, false, "empty", "not shown empty"},
    {"PatternGroups", pattern_walk, false, "compiled", "refused"},
    {"Translation", translate_step, true, "table", "gave up"},
    {"TableInhabited", inhabited_step, true, "inhabited", "undecided"},
    {"TableMeet", combine_step, true, "table", "gave up"},
    {"TableComplement", complement_step, true, "positive", "negated"},
};

INSTANTIATE_TEST_SUITE_P(Walks, WalkAtTheFloor, ::testing::ValuesIn(FLOOR_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune
