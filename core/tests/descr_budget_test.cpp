// The descriptor step counter: spending rules, query windows and the per-thread start value.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include "core/descr/budget.h"

using namespace kestrune::descr;

namespace {

// Spends steps until the counter refuses one; answers how many were granted.
uint64_t drain() {
    // The refused step is not counted, so the result is exactly the number of steps left when the
    // call began.
    uint64_t granted = 0;
    while (take_descr_step()) ++granted;
    return granted;
}

// An operation that gives up when the budget runs out, as every descriptor operation does.
std::optional<int> costly(uint64_t steps) {
    // Stops at the first refused step, so a run that would need more steps than remain spends what
    // is left and then yields nullopt instead of 7.
    for (uint64_t i = 0; i < steps; ++i)
        if (!take_descr_step()) return std::nullopt;
    return 7;
}

TEST(DescrBudget, FreshThreadStartsUnlimited) {
    uint64_t seen = 0;
    // The lambda writes `seen` by reference, and join() makes that write visible here; no window
    // is open on the new thread.
    std::thread([&] { seen = descr_budget_left(); }).join();
    EXPECT_EQ(seen, UINT64_MAX);
}

TEST(DescrBudget, FreshThreadIgnoresOtherThreadsWindow) {
    // This window belongs to the calling thread only, so the new thread still reads UINT64_MAX
    // while this one reads 3.
    DescrWindow window(3);
    uint64_t seen = 0;
    std::thread([&] { seen = descr_budget_left(); }).join();
    EXPECT_EQ(seen, UINT64_MAX);
    EXPECT_EQ(descr_budget_left(), 3u);
}

TEST(DescrBudget, WindowGrantsExactlyTheQueryBudget) {
    DescrWindow window;
    EXPECT_EQ(descr_budget_left(), DESCR_QUERY_BUDGET);
    // i runs from 1 to DESCR_QUERY_BUDGET - 1, so this loop takes 4095 steps and leaves exactly
    // one.
    for (uint64_t i = 1; i < DESCR_QUERY_BUDGET; ++i) ASSERT_TRUE(take_descr_step()) << i;
    EXPECT_TRUE(take_descr_step());  // the 4096th
    EXPECT_FALSE(take_descr_step());
    EXPECT_EQ(descr_budget_left(), 0u);
}

TEST(DescrBudget, RefusedStepSpendsNothingAndTickGoesOn) {
    DescrWindow window(2);
    // tick_descr_step spends a step without asking permission: 2 becomes 1 here, then 0, and a
    // third tick leaves 0.
    tick_descr_step();
    EXPECT_EQ(descr_budget_left(), 1u);
    tick_descr_step();
    tick_descr_step();  // at 0: no wrap-around
    EXPECT_EQ(descr_budget_left(), 0u);
    EXPECT_FALSE(take_descr_step());
    EXPECT_EQ(descr_budget_left(), 0u);
}

enum class Exit { answer, give_up, exception };

class WindowExit : public ::testing::TestWithParam<Exit> {};

// The outer window starts at 1000 and one step is taken, so `before` is 999; every way out of the
// inner window must put 999 back.
TEST_P(WindowExit, RestoresTheSavedCounter) {
    DescrWindow outer(1000);
    ASSERT_TRUE(take_descr_step());
    const uint64_t before = descr_budget_left();
    auto run = [](Exit exit) -> std::optional<int> {
        DescrWindow window;
        switch (exit) {
            case Exit::answer:
                return costly(10);
            case Exit::give_up:
                // One step more than a fresh window grants, so costly is refused on its last step
                // and returns nullopt.
                return costly(DESCR_QUERY_BUDGET + 1);
            case Exit::exception:
                (void)costly(10);
                // The throw comes after 10 steps are spent, so the inner window is closed while
                // the stack unwinds.
                throw std::bad_alloc();
        }
        // No Exit value reaches this line; it keeps every path of the lambda returning a value.
        return std::nullopt;
    };
    switch (GetParam()) {
        case Exit::answer:
            EXPECT_EQ(run(Exit::answer), 7);
            break;
        case Exit::give_up:
            EXPECT_EQ(run(Exit::give_up), std::nullopt);
            break;
        case Exit::exception:
            EXPECT_THROW(run(Exit::exception), std::bad_alloc);
            break;
    }
    EXPECT_EQ(descr_budget_left(), before);
}

// The name generator turns each Exit value into a readable test name.
INSTANTIATE_TEST_SUITE_P(AllExits, WindowExit,
                         ::testing::Values(Exit::answer, Exit::give_up, Exit::exception),
                         [](const ::testing::TestParamInfo<Exit>& info) {
                             switch (info.param) {
                                 case Exit::answer:
                                     return "Answer";
                                 case Exit::give_up:
                                     return "GiveUp";
                                 case Exit::exception:
                                     return "Exception";
                             }
                             return "Unknown";
                         });

TEST(DescrBudget, NestedWindowStartsFullAndLeavesOuterUntouched) {
    DescrWindow outer;
    // 4091 steps are spent, leaving 5 in the outer window.
    ASSERT_EQ(costly(DESCR_QUERY_BUDGET - 5), 7);
    {
        DescrWindow inner;
        // The inner window grants the full DESCR_QUERY_BUDGET, whatever the outer window has left.
        EXPECT_EQ(drain(), DESCR_QUERY_BUDGET);
    }
    // Closing the inner window brings back the outer window's 5 steps.
    EXPECT_EQ(drain(), 5u);
}

TEST(DescrBudget, OutsideAnyWindowTheCounterIsRestoredToUnlimited) {
    uint64_t after = 0;
    std::thread([&] {
        { DescrWindow window(0); }
        after = descr_budget_left();
    }).join();
    EXPECT_EQ(after, UINT64_MAX);
}

}  // namespace
