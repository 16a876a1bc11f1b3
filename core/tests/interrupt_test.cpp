// Long parses, matches and automaton builds stop when the interrupt hook asks, and only then.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/descr/dfa.h"
#include "core/descr/query_automata.h"
#include "core/json/tree.h"
#include "core/regex/ast.h"
#include "core/regex/program.h"
#include "core/regex/regex.h"
#include "core/regex/search.h"
#include "core/relate/context.h"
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

// One JSON value of megabytes, or a few thousand strings of some kilobytes: values the builder
// hears of too seldom to ask the hook in time, gone through byte by byte or, plain ASCII, eight
// bytes at a time.
struct LongValueCase {
    const char* name;
    std::string document;
};

class LongValue : public InterruptHook, public ::testing::WithParamInterface<LongValueCase> {};

std::string repeated(std::string_view piece, size_t times) {
    std::string s;
    s.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) s += piece;
    return s;
}

// The parse asks the hook as it goes through the value, every so many bytes (the few values
// alone would ask it once at most), and stops at once when it says stop.
TEST_P(LongValue, AsksTheHookAsItGoesAndStopsWhenTold) {
    const std::string& doc = GetParam().document;
    json::Document tree;
    ASSERT_TRUE(tree.parse(doc).ok());
    EXPECT_GE(hook_calls.load(), static_cast<int>(doc.size() / json::PROGRESS_BYTES) - 1);
    hook_calls = 0;
    stop_after = 3;
    EXPECT_EQ(tree.parse(doc).code, json::ErrorCode::builder_failed);
    EXPECT_EQ(hook_calls.load(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LongValue,
    ::testing::Values(
        LongValueCase{"two_byte_characters", "\"" + repeated("\u00e9", 1 << 20) + "\""},
        LongValueCase{"escapes", "\"" + repeated("\\n", 1 << 20) + "\""},
        LongValueCase{"escaped_copy", "[\"" + repeated("x", 1 << 21) + "\\n\"]"},
        LongValueCase{"plain_ascii", "\"" + repeated("x", 1 << 21) + "\""},
        LongValueCase{"plain_ascii_after_an_escape", "\"\\n" + repeated("x", 1 << 21) + "\""},
        LongValueCase{"integer_digits", repeated("7", 1 << 21)},
        LongValueCase{"fraction_digits", "0." + repeated("7", 1 << 21)},
        LongValueCase{"exponent_digits", "1e-" + repeated("0", 1 << 21) + "5"},
        LongValueCase{"strings_of_kilobytes",
                      "[" + repeated("\"" + repeated("\u00e9", 1000) + "\",", 1000) + "0]"}),
    [](const auto& info) { return std::string(info.param.name); });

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

TEST_F(InterruptHook, APollToldToStopStaysStoppedWithoutAskingAgain) {
    InterruptPoll poll;
    EXPECT_FALSE(poll.step(INTERRUPT_POLL_STEPS - 1));
    EXPECT_EQ(hook_calls.load(), 0);
    stop_after = 1;
    EXPECT_TRUE(poll.step());
    stop_after = -1;
    EXPECT_TRUE(poll.step());
    EXPECT_TRUE(poll.stopped());
    EXPECT_EQ(hook_calls.load(), 1);
}

TEST_F(InterruptHook, ACheckNowAsksWhateverTheCountdownSays) {
    InterruptPoll poll;
    EXPECT_FALSE(poll.check_now());
    EXPECT_EQ(hook_calls.load(), 1);
    // The countdown starts again after it: the next few thousand steps do not ask.
    EXPECT_FALSE(poll.step(INTERRUPT_POLL_STEPS - 1));
    EXPECT_EQ(hook_calls.load(), 1);
    stop_after = 2;
    EXPECT_TRUE(poll.check_now());
    EXPECT_TRUE(poll.stopped());
}

// An automaton build: `prepare` makes its operands (the hook never stopping), the function it
// answers runs the build and says whether it gave an automaton (or an answer).
struct BuildCase {
    const char* name;
    std::function<std::function<bool()>()> prepare;
};

class AutomatonBuild : public InterruptHook, public ::testing::WithParamInterface<BuildCase> {};

// The build gives up at the hook's first stop; asked again once the hook lets it, it builds,
// asking the hook on the way: an interrupted build leaves nothing behind that answers for it.
TEST_P(AutomatonBuild, AsksTheHookAndGivesUpWhenItSaysStop) {
    std::function<bool()> build = GetParam().prepare();
    hook_calls = 0;
    stop_after = 1;
    EXPECT_FALSE(build());
    EXPECT_EQ(hook_calls.load(), 1);
    hook_calls = 0;
    stop_after = -1;
    EXPECT_TRUE(build());
    EXPECT_GT(hook_calls.load(), 0);
}

const char* const WIDE_PATTERN = "\\W{12}\\w";  // 4043 states, over a hundred byte classes
// A class folded over the whole BMP: tens of thousands of code points, whatever the repeat.
const char* const FOLDED_CLASS = "(?i)[\u0100-\uffff]";

// Whether `build` ran to its end rather than stopping at the poll.
template <class F>
bool not_interrupted(F build) {
    try {
        build();
        return true;
    } catch (const regex::CompileInterrupted&) {
        return false;
    }
}

std::function<bool()> product_of_patterns(bool meet) {
    auto a = descr::pattern_dfa("[ab]*a[ab]{9}", descr::TextMode::str);
    auto b = descr::pattern_dfa("[ab]*b[ab]{9}", descr::TextMode::str);
    EXPECT_TRUE(a && b);
    return [a, b, meet] {
        return (meet ? descr::meet_dfas(**a, **b) : descr::join_dfas(**a, **b)).has_value();
    };
}

INSTANTIATE_TEST_SUITE_P(
    Builds, AutomatonBuild,
    ::testing::Values(
        BuildCase{"pattern_export",
                  [] {
                      return
                          [] { return regex::compile_pattern_dfa(WIDE_PATTERN, true).has_value(); };
                  }},
        BuildCase{"pattern_automaton",
                  [] {
                      return [] {
                          return descr::pattern_dfa(WIDE_PATTERN, descr::TextMode::str).has_value();
                      };
                  }},
        // Each stage of compiling a pattern for matching, and the whole compile.
        BuildCase{"pattern_parse",
                  [] {
                      return [] {
                          const std::u32string text(3 * INTERRUPT_POLL_STEPS, U'a');
                          InterruptPoll poll;
                          return not_interrupted([&] { regex::parse_pattern(text, false, &poll); });
                      };
                  }},
        BuildCase{"pattern_program",
                  [] {
                      auto parsed = std::make_shared<regex::ParsedPattern>(
                          regex::parse_pattern(U"(?i)[\u0100-\uffff]", false));
                      return [parsed] {
                          InterruptPoll poll;
                          return not_interrupted(
                              [&] { regex::compile_program(*parsed, true, &poll); });
                      };
                  }},
        BuildCase{"pattern_compile",
                  [] {
                      return [] {
                          InterruptPoll poll;
                          const bool built = static_cast<bool>(
                              regex::compile_pattern(std::string(FOLDED_CLASS) + "{40}", poll));
                          // A compile the poll stopped is told apart by the poll alone.
                          EXPECT_EQ(built, !poll.stopped());
                          return built;
                      };
                  }},
        BuildCase{"meet", [] { return product_of_patterns(true); }},
        BuildCase{"join", [] { return product_of_patterns(false); }},
        // Lengths are kept process-wide: a bound no other test asks for.
        BuildCase{"length_automaton",
                  [] {
                      return [] {
                          return descr::length_pattern(501, descr::TextMode::str,
                                                       descr::LengthBound::at_least)
                              .has_value();
                      };
                  }},
        // Showing that no text of at most 12 characters fits visits the whole automaton.
        BuildCase{"text_search",
                  [] {
                      return [] {
                          auto automaton = regex::search_automaton(WIDE_PATTERN);
                          regex::SearchAutomaton* one[] = {automaton.get()};
                          InterruptPoll poll;
                          return regex::find_common_text(one, 0, 12, poll) ==
                                 regex::SearchResult::none;
                      };
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A pattern whose automaton cannot fit is refused once its subset construction passes its own
// cap, long before the memory bound would stop it: the work, counted in hook calls, stays
// within the cap's states times the byte classes (a, b and the rest).
TEST_F(InterruptHook, AnExportThatCannotFitStopsAtItsCap) {
    EXPECT_FALSE(regex::compile_pattern_dfa("(?:a|b)*a(?:a|b){40}", true));
    EXPECT_GT(hook_calls.load(), 0);
    EXPECT_LE(static_cast<size_t>(hook_calls.load()),
              regex::MAX_EXPORT_WORK_STATES * 3 / INTERRUPT_POLL_STEPS + 1);
}

// Once one build of a query has been stopped, every later one gives up without building or
// asking, and the query's structural steps find their budget spent; a later query builds anew.
TEST_F(InterruptHook, AnInterruptStopsTheWholeQuery) {
    {
        relate::NullOracle oracle;
        relate::WorkBudget budget;
        relate::RelationContext ctx{oracle, {}, budget};
        stop_after = 1;
        EXPECT_FALSE(descr::pattern_dfa(WIDE_PATTERN, descr::TextMode::str));
        stop_after = -1;
        EXPECT_FALSE(descr::pattern_dfa("a", descr::TextMode::str));
        const std::string_view patterns[] = {"a"};
        EXPECT_EQ(descr::str_patterns_inhabited(patterns, 0, std::nullopt),
                  relate::Inhabitation::undecided);
        EXPECT_EQ(hook_calls.load(), 1);
        ctx.take_step();
        EXPECT_EQ(budget.remaining, 0u);
        EXPECT_FALSE(ctx.take_step());
    }
    relate::NullOracle oracle;
    relate::WorkBudget budget;
    relate::RelationContext ctx{oracle, {}, budget};
    EXPECT_TRUE(descr::pattern_dfa(WIDE_PATTERN, descr::TextMode::str));
}

}  // namespace
}  // namespace kestrune
