// The automata of one query: a pattern met again gets the automaton built for it, keyed on
// everything the automaton depends on, and nothing is shared past the query.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descr/query_automata.h"

namespace kestrune::descr {
namespace {

using relate::Inhabitation;

// Twelve non-word characters followed by one word character, so every match is at least 13
// characters long; a maximum length of 12 therefore leaves nothing.
const char* const WIDE_PATTERN = "\\W{12}\\w";

TEST(QueryAutomata, APatternMetAgainGetsTheSameAutomaton) {
    // While this scope lives, pattern_dfa hands out one shared automaton per request, so the two
    // results point to the same object and not merely to equal ones.
    QueryAutomata scope;
    auto first = pattern_dfa(WIDE_PATTERN, TextMode::str);
    auto again = pattern_dfa(WIDE_PATTERN, TextMode::str);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->get(), again->get());
}

// With no scope alive, each call builds afresh: the pointers differ, yet the automata compare
// equal by value.
TEST(QueryAutomata, OutsideAQueryEachRequestBuildsItsOwn) {
    auto first = pattern_dfa(WIDE_PATTERN, TextMode::str);
    auto again = pattern_dfa(WIDE_PATTERN, TextMode::str);
    ASSERT_TRUE(first && again);
    EXPECT_NE(first->get(), again->get());
    EXPECT_EQ(**first, **again);
}

// A nested scope hides the outer one until it is destroyed, and then requests reach the outer
// scope's automaton again.
TEST(QueryAutomata, TheInnermostScopeCountsAndTheOuterOneComesBack) {
    QueryAutomata outer;
    auto in_outer = pattern_dfa("a+", TextMode::str);
    {
        QueryAutomata inner;
        auto in_inner = pattern_dfa("a+", TextMode::str);
        EXPECT_NE(in_inner->get(), in_outer->get());
        EXPECT_EQ(pattern_dfa("a+", TextMode::str)->get(), in_inner->get());
    }
    EXPECT_EQ(pattern_dfa("a+", TextMode::str)->get(), in_outer->get());
}

// Two requests that differ in anything the automaton depends on get automata of their own: each
// is the one built for it outside any query, whichever was asked first.
struct KeyCase {
    const char* name;
    std::string pattern_a;
    TextMode mode_a;
    std::string pattern_b;
    TextMode mode_b;
};

class QueryAutomataKey : public ::testing::TestWithParam<KeyCase> {};

// Both automata are built first outside any scope as references, and must differ, so a key that
// merged the two requests would hand one of them the other's automaton and fail an equality below.
TEST_P(QueryAutomataKey, EachRequestGetsItsOwnAutomaton) {
    const KeyCase& c = GetParam();
    auto own_a = pattern_dfa(c.pattern_a, c.mode_a);
    auto own_b = pattern_dfa(c.pattern_b, c.mode_b);
    ASSERT_TRUE(own_a && own_b);
    ASSERT_NE(**own_a, **own_b);
    QueryAutomata scope;
    auto a = pattern_dfa(c.pattern_a, c.mode_a);
    auto b = pattern_dfa(c.pattern_b, c.mode_b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(**a, **own_a);
    EXPECT_EQ(**b, **own_b);
}

// Each case varies one thing: an inline flag, the text mode with identical text, one extra
// character, or only the last character at equal length and equal start.
INSTANTIATE_TEST_SUITE_P(
    Keys, QueryAutomataKey,
    ::testing::Values(KeyCase{"flags", "ab", TextMode::str, "(?i)ab", TextMode::str},
                      KeyCase{"str_and_bytes", "\\xff", TextMode::str, "\\xff", TextMode::bytes},
                      KeyCase{"one_more_character", "ab", TextMode::str, "abc", TextMode::str},
                      // Patterns differing only past the first bytes, and of equal length.
                      KeyCase{"same_length_and_start", "a{1,3}b", TextMode::str, "a{1,3}c",
                              TextMode::str}),
    [](const auto& info) { return std::string(info.param.name); });

// Forty patterns a{1} to a{40}; for n = 3 the automaton must accept "aaa" and reject "aaaa", so no
// request gets a neighbour's automaton.
TEST(QueryAutomata, KeepsManyPatternsApart) {
    QueryAutomata scope;
    std::vector<SharedDfa> built;
    for (int n = 1; n <= 40; ++n)
        built.push_back(*pattern_dfa("a{" + std::to_string(n) + "}", TextMode::str));
    for (int n = 1; n <= 40; ++n) {
        auto again = pattern_dfa("a{" + std::to_string(n) + "}", TextMode::str);
        EXPECT_EQ(again->get(), built[n - 1].get()) << n;
        EXPECT_TRUE((*again)->accepts(std::string(n, 'a')));
        EXPECT_FALSE((*again)->accepts(std::string(n + 1, 'a')));
    }
}

TEST(QueryAutomata, ASearchAutomatonIsMadeOnce) {
    QueryAutomata scope;
    // The returned pointer belongs to the scope; for a pattern it cannot turn into a search
    // automaton it returns null, and it does so on each call.
    regex::SearchAutomaton* first = scope.search_automaton(WIDE_PATTERN);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(scope.search_automaton(WIDE_PATTERN), first);
    EXPECT_EQ(scope.search_automaton("\\ba"), nullptr);
    EXPECT_EQ(scope.search_automaton("\\ba"), nullptr);
}

// All patterns must hold for one string at once, with lengths between min_length and max_length
// inclusive.
struct InhabitedCase {
    const char* name;
    std::vector<std::string_view> patterns;
    uint64_t min_length;
    // No value means no upper bound.
    std::optional<uint64_t> max_length;
    Inhabitation expected;
};

class StrPatternsInhabited : public ::testing::TestWithParam<InhabitedCase> {};

// The answer is the same in a query, asked twice, and outside one.
TEST_P(StrPatternsInhabited, AnswersAlikeInAndOutOfAQuery) {
    const InhabitedCase& c = GetParam();
    EXPECT_EQ(str_patterns_inhabited(c.patterns, c.min_length, c.max_length), c.expected);
    QueryAutomata scope;
    EXPECT_EQ(str_patterns_inhabited(c.patterns, c.min_length, c.max_length), c.expected);
    EXPECT_EQ(str_patterns_inhabited(c.patterns, c.min_length, c.max_length), c.expected);
}

// "a+" and "b+" together are empty, so each pattern must match the whole string, since "ab" would
// otherwise contain a match of both; a word boundary or a pattern that fails to parse gives
// undecided rather than a guess.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrPatternsInhabited,
    ::testing::Values(
        InhabitedCase{"a_wide_pattern", {WIDE_PATTERN}, 0, std::nullopt, Inhabitation::inhabited},
        InhabitedCase{"too_short_a_maximum", {WIDE_PATTERN}, 0, 12, Inhabitation::empty},
        InhabitedCase{"two_patterns_apart", {"a+", "b+"}, 0, std::nullopt, Inhabitation::empty},
        InhabitedCase{
            "two_patterns_apart_swapped", {"b+", "a+"}, 0, std::nullopt, Inhabitation::empty},
        InhabitedCase{"a_pattern_within_bounds", {"a+"}, 2, 2, Inhabitation::inhabited},
        InhabitedCase{"a_pattern_past_a_bound", {"a{3}"}, 0, 2, Inhabitation::empty},
        InhabitedCase{"a_word_boundary", {"\\ba"}, 0, std::nullopt, Inhabitation::undecided},
        InhabitedCase{"an_unreadable_pattern", {"(a"}, 0, std::nullopt, Inhabitation::undecided}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers kept in one query answer only their own question.
TEST(StrPatternsInhabited, KeptAnswersAnswerOnlyTheirOwnQuestion) {
    // The same pattern list asked with different bounds or alongside a different second pattern
    // must not reuse an earlier answer: "a{3}" holds with maximum 3 ("aaa") but not with maximum
    // 2, holds with minimum 3 but not 4, and joined with "[ab]+" it still admits "aaa", while
    // joined with "b+" it admits nothing.
    QueryAutomata scope;
    const std::string_view a[] = {"a{3}"};
    EXPECT_EQ(str_patterns_inhabited(a, 0, 3), Inhabitation::inhabited);
    EXPECT_EQ(str_patterns_inhabited(a, 0, 2), Inhabitation::empty);
    EXPECT_EQ(str_patterns_inhabited(a, 4, std::nullopt), Inhabitation::empty);
    EXPECT_EQ(str_patterns_inhabited(a, 3, std::nullopt), Inhabitation::inhabited);
    const std::string_view ab[] = {"a{3}", "[ab]+"};
    EXPECT_EQ(str_patterns_inhabited(ab, 0, 3), Inhabitation::inhabited);
    const std::string_view ba[] = {"a{3}", "b+"};
    EXPECT_EQ(str_patterns_inhabited(ba, 0, 3), Inhabitation::empty);
}

}  // namespace
}  // namespace kestrune::descr
