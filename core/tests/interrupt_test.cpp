// Long parses and matches stop when the interrupt hook asks, and only then.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/json/tree.h"
#include "core/regex/regex.h"
#include "core/util/interrupt.h"

namespace kestrune {
namespace {

std::atomic<int> hook_calls{0};
std::atomic<int> stop_after{-1};  // the call that answers stop; -1 never

bool counting_hook() {
    const int n = ++hook_calls;
    return stop_after >= 0 && n >= stop_after;
}

// Installs the counting hook for one test and removes it afterwards.
class InterruptHook : public ::testing::Test {
protected:
    void SetUp() override {
        hook_calls = 0;
        stop_after = -1;
        set_interrupt_hook(&counting_hook);
    }
    void TearDown() override { set_interrupt_hook(nullptr); }
};

std::string long_array(int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += i ? ",{\"k\":[1,2.5,\"x\"]}" : "{\"k\":[1,2.5,\"x\"]}";
    return s + "]";
}

TEST_F(InterruptHook, JsonTreeParseAsksEveryFewThousandValuesAndStops) {
    const std::string doc = long_array(20000);  // 100,000 values
    json::Document tree;
    ASSERT_TRUE(tree.parse(doc).ok());
    EXPECT_GE(hook_calls.load(), 100000 / static_cast<int>(INTERRUPT_POLL_STEPS) - 1);
    hook_calls = 0;
    stop_after = 2;
    const json::ParseResult r = tree.parse(doc);
    EXPECT_EQ(r.code, json::ErrorCode::builder_failed);
    EXPECT_EQ(hook_calls.load(), 2);
    EXPECT_LT(r.index, doc.size() / 2);  // stopped early, not at the end
}

struct LongMatchCase {
    const char* name;
    const char* pattern;
};

class LongMatch : public InterruptHook, public ::testing::WithParamInterface<LongMatchCase> {};

// Each of the three ways of matching (shared DFA, lazy DFA, simulation) asks the hook on a long
// text and answers no match once it says stop.
TEST_P(LongMatch, AsksTheHookAndStops) {
    auto r = regex::compile_pattern(GetParam().pattern);
    ASSERT_TRUE(r) << r.error;
    std::string text(1 << 20, 'a');
    text[0] = 'b';
    EXPECT_TRUE(r.regex->full_match(text));
    EXPECT_GT(hook_calls.load(), 10);
    hook_calls = 0;
    stop_after = 1;
    EXPECT_FALSE(r.regex->full_match(text));
    EXPECT_EQ(hook_calls.load(), 1);
    // A short text never asks.
    hook_calls = 0;
    EXPECT_TRUE(r.regex->full_match(std::string("baaa")));
    EXPECT_EQ(hook_calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, LongMatch,
                         ::testing::Values(LongMatchCase{"shared", "b[ab]*"},
                                           LongMatchCase{"lazy", "[ab]*(?:b[ab]{15}|a+)"},
                                           LongMatchCase{"simulated", "\\bb[ab]*"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune
