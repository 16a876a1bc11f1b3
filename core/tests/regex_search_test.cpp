// Searches of lazily built pattern automata: the text found is matched, and "none" holds up
// against every short text.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/regex/regex.h"
#include "core/regex/search.h"

namespace kestrune::regex {
namespace {

// Counts every byte that is not of the form 10xxxxxx, so each ASCII or UTF-8 lead byte counts
// once. For example, "a\xC3\xA9" gives 2.
size_t code_points(const std::string& text) {
    size_t n = 0;
    for (unsigned char byte : text) n += (byte & 0xC0) != 0x80;
    return n;
}

// own keeps each automaton alive while find_common_text reads the raw pointers. A pattern with no
// automaton fails the expectation and returns gave_up, so the caller's checks still report on the
// case.
SearchResult search(const std::vector<std::string>& patterns, uint64_t min_length,
                    std::optional<uint64_t> max_length, std::string* witness) {
    std::vector<std::unique_ptr<SearchAutomaton>> own;
    std::vector<SearchAutomaton*> automata;
    for (const std::string& p : patterns) {
        own.push_back(search_automaton(p));
        EXPECT_TRUE(own.back()) << p;
        if (!own.back()) return SearchResult::gave_up;
        automata.push_back(own.back().get());
    }
    InterruptPoll poll;
    return find_common_text(automata, min_length, max_length, poll, witness);
}

// Every pattern matches the text as a whole, and its length in code points is within bounds.
void expect_fits(const std::string& text, const std::vector<std::string>& patterns,
                 uint64_t min_length, std::optional<uint64_t> max_length) {
    // The witness is checked with each compiled pattern's full_match rather than the search
    // automata, so the check stands apart from the search itself. The ASSERT leaves only this
    // helper.
    for (const std::string& p : patterns) {
        CompileResult compiled = compile_pattern(p);
        ASSERT_TRUE(compiled) << compiled.error;
        EXPECT_TRUE(compiled.regex->full_match(text)) << p << " on " << text;
    }
    EXPECT_GE(code_points(text), min_length);
    if (max_length) {
        EXPECT_LE(code_points(text), *max_length);
    }
}

// A max_length of nullopt sets no upper bound, and min_length is counted in code points.
struct SearchCase {
    const char* name;
    std::vector<std::string> patterns;
    uint64_t min_length;
    std::optional<uint64_t> max_length;
    SearchResult expected;
};

class SearchTable : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchTable, AnswersAndTheTextFoundFits) {
    const SearchCase& c = GetParam();
    std::string witness = "unset";
    // The witness is checked only when found is the expected result. An unexpected found shows up
    // as a failure of the EXPECT_EQ.
    EXPECT_EQ(search(c.patterns, c.min_length, c.max_length, &witness), c.expected);
    if (c.expected == SearchResult::found)
        expect_fits(witness, c.patterns, c.min_length, c.max_length);
}

// Short names keep the table rows readable.
constexpr auto FOUND = SearchResult::found;
constexpr auto NONE = SearchResult::none;

// For example, (?:ab)* with a minimum of 3 needs "abab", which is 4 code points. A window of
// exactly 3 is met by "ab" followed by the two-byte character.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchTable,
    ::testing::Values(
        SearchCase{"the_empty_text", {"a*"}, 0, std::nullopt, FOUND},
        SearchCase{"a_class_repeated_then_its_opposite", {"\\W{12}\\w"}, 0, std::nullopt, FOUND},
        // Its whole automaton is past the export's cap; the search needs a few dozen states.
        SearchCase{"far_past_the_cap_of_a_whole_automaton", {"\\W{40}\\w"}, 0, std::nullopt, FOUND},
        SearchCase{"a_class_of_nothing", {"[^\\s\\S]"}, 0, std::nullopt, NONE},
        SearchCase{"longer_than_the_maximum", {"a{3}"}, 0, 2, NONE},
        SearchCase{"a_repeat_pumped_to_the_minimum", {"(?:ab)*"}, 3, std::nullopt, FOUND},
        SearchCase{"a_minimum_above_the_maximum", {"a*"}, 3, 2, NONE},
        // Lengths count code points: two two-byte characters fit a maximum of 2.
        SearchCase{"two_characters_of_two_bytes", {"\xC3\xA9{2}"}, 0, 2, FOUND},
        SearchCase{"three_characters_of_two_bytes", {"\xC3\xA9{3}"}, 0, 2, NONE},
        SearchCase{"a_window_of_lengths", {"(?:ab|\xC3\xA9)+"}, 3, 3, FOUND},
        SearchCase{"no_length_fits_the_window", {"(?:ab)+"}, 3, 3, NONE},
        SearchCase{"patterns_sharing_a_text", {"[ab]+c", "b*[cd]"}, 0, std::nullopt, FOUND},
        SearchCase{"patterns_sharing_no_text", {"a+", "b+"}, 0, std::nullopt, NONE},
        SearchCase{"case_folding_meets_a_literal", {"(?i)A", "a"}, 0, std::nullopt, FOUND},
        SearchCase{"the_end_before_a_final_newline", {"a$\\n"}, 0, std::nullopt, FOUND},
        // A whole-text match of a$ ends at the end: the newline it may stand before is not in.
        SearchCase{"no_newline_after_a_whole_match", {"a$", ".*\\n"}, 0, std::nullopt, NONE},
        SearchCase{"nothing_after_the_very_end", {"a\\Z\\n"}, 0, std::nullopt, NONE},
        SearchCase{"lines_under_multiline", {"(?m)a$\\n^b"}, 0, std::nullopt, FOUND},
        // The same position must be a and b: empty, but only 2^21 states show it.
        SearchCase{"a_contradiction_past_the_search_cap",
                   {"(?:a|b)*a(?:a|b){20}", "(?:a|b)*b(?:a|b){20}"},
                   0,
                   std::nullopt,
                   SearchResult::gave_up}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Search, PatternsAutomataCannotStateHaveNone) {
    // Each refusal comes back as a null automaton rather than an error. Case folding and $
    // together still give one.
    EXPECT_FALSE(search_automaton("\\ba"));  // needs the characters on both sides
    EXPECT_FALSE(search_automaton("a\\B"));  // likewise
    EXPECT_FALSE(search_automaton("(a"));    // does not compile
    EXPECT_FALSE(search_automaton("\xff"));  // not UTF-8
    EXPECT_TRUE(search_automaton("(?i)a$"));
}

TEST(Search, NoAutomatonIsNoSearch) {
    // An empty list of automata answers gave_up, not found.
    InterruptPoll poll;
    EXPECT_EQ(find_common_text({}, 0, std::nullopt, poll), SearchResult::gave_up);
}

// Builds texts by length: each round extends only the texts added in the previous round, [begin,
// end), by every unit. Each unit is one code point, so five rounds give 1 + 4 + 16 + 64 + 256 +
// 1024 = 1365 texts. The newline serves the $, ^ and \Z patterns, and the two-byte unit serves
// code-point counting.
std::vector<std::string> texts_up_to(size_t max_len) {
    const std::vector<std::string> units = {"a", "b", "\n", "\xC3\xA9"};
    std::vector<std::string> out{""};
    for (size_t begin = 0, len = 0; len < max_len; ++len) {
        const size_t end = out.size();
        for (size_t i = begin; i < end; ++i)
            for (const std::string& u : units) out.push_back(out[i] + u);
        begin = end;
    }
    return out;
}

// Against brute force over every text of up to five characters: "none" only when no such text
// fits, and a text found always fits.
TEST(Search, AgreesWithEveryShortText) {
    // Fifteen patterns, with each pair taken once and each pattern also paired with itself. That
    // makes 120 pairs, times 2 minima and 4 maxima: 960 searches.
    const std::vector<std::string> patterns = {
        "a*", "[ab]",       "a|ab",  "b+",    "(ab)*",    "[ab]{2}", "\xC3\xA9?b", "(?i)A+",
        "a$", "(?m)^b\\n?", "[^a]*", ".{3,}", "(?s).{2}", "a\\Z",    "[^\\s\\S]"};
    std::vector<std::shared_ptr<const Regex>> compiled;
    for (const std::string& p : patterns) {
        CompileResult r = compile_pattern(p);
        ASSERT_TRUE(r) << p;
        compiled.push_back(r.regex);
    }
    const std::vector<std::string> texts = texts_up_to(5);
    // A maximum of 0 admits only the empty text.
    const std::vector<std::optional<uint64_t>> maxima = {std::nullopt, 0, 1, 3};
    for (size_t i = 0; i < patterns.size(); ++i) {
        for (size_t j = i; j < patterns.size(); ++j) {
            for (uint64_t min_length : {0, 2}) {
                for (std::optional<uint64_t> max_length : maxima) {
                    // some is true when any enumerated text within the bounds fits both patterns.
                    // Texts past five code points are never tried, so "none" from brute force does
                    // not forbid the search from finding a longer witness.
                    bool some = false;
                    for (const std::string& t : texts) {
                        const size_t n = code_points(t);
                        if (n < min_length || (max_length && n > *max_length)) continue;
                        if (compiled[i]->full_match(t) && compiled[j]->full_match(t)) {
                            some = true;
                            break;
                        }
                    }
                    std::string witness;
                    const std::vector<std::string> pair = {patterns[i], patterns[j]};
                    const SearchResult r = search(pair, min_length, max_length, &witness);
                    SCOPED_TRACE(patterns[i] + " and " + patterns[j] + ", at least " +
                                 std::to_string(min_length) + ", at most " +
                                 (max_length ? std::to_string(*max_length) : "any"));
                    // None of these small patterns may make the search give up.
                    EXPECT_NE(r, SearchResult::gave_up);
                    // found is required only when brute force saw a text, and any found witness
                    // must fit the pair whatever brute force saw.
                    if (some) {
                        EXPECT_EQ(r, SearchResult::found);
                    }
                    if (r == SearchResult::found)
                        expect_fits(witness, pair, min_length, max_length);
                }
            }
        }
    }
}

}  // namespace
}  // namespace kestrune::regex
