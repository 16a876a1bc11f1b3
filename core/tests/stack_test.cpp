// The stack floor: inside the thread's own stack, below the caller, and a recursion that
// respects it ends before the stack does.
#include <gtest/gtest.h>
#include <pthread.h>
#if defined(__linux__)
#include <ucontext.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>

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

}  // namespace
}  // namespace kestrune
