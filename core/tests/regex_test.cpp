// Table tests of the pattern engine: refusals, limits, anchoring, every matching path, DFA export.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/regex/regex.h"

namespace kestrune::regex {
namespace {

const unsigned char* u(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

struct Refusal {
    const char* name;
    const char* pattern;
    const char* names;  // the message must hold this
};

class RegexRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RegexRefusal, NamesTheConstruct) {
    auto r = compile_pattern(GetParam().pattern);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error.find(GetParam().names), std::string::npos) << r.error;
}

INSTANTIATE_TEST_SUITE_P(
    RegexConstructs, RegexRefusal,
    ::testing::Values(
        Refusal{"backreference_number", "(a)\\1",
                "backreference \\1 at position 3 is not supported"},
        Refusal{"backreference_named", "(?P<x>a)(?P=x)", "backreference"},
        Refusal{"lookahead", "a(?=b)", "look-ahead assertion"},
        Refusal{"negative_lookahead", "a(?!b)", "look-ahead assertion"},
        Refusal{"lookbehind", "(?<=a)b", "look-behind assertion"},
        Refusal{"negative_lookbehind", "(?<!a)b", "look-behind assertion"},
        Refusal{"conditional_group", "(a)?(?(1)b|c)", "conditional group"},
        Refusal{"possessive_star", "a*+", "possessive quantifier"},
        Refusal{"possessive_count", "a{1,2}+", "possessive quantifier"},
        Refusal{"atomic_group", "(?>ab)", "atomic group"},
        Refusal{"ascii_flag", "(?a)x", "inline flag 'a'"},
        Refusal{"unicode_flag", "(?u)x", "inline flag 'u'"},
        Refusal{"ascii_flag_scoped", "(?a:x)", "inline flag 'a'"},
        Refusal{"locale_flag", "(?L)x", "'L' flag"},
        // Anchoring is structural: the pattern is read alone, as `re` reads it.
        Refusal{"unbalanced_parenthesis", "a)|(?:b", "unbalanced parenthesis at position 1"},
        Refusal{"reversed_range", "[b-a]", "bad character range b-a"},
        Refusal{"multiple_repeat", "a**", "multiple repeat"},
        Refusal{"bad_escape", "\\q", "bad escape \\q"},
        Refusal{"unknown_character_name", "\\N{NO SUCH NAME}", "undefined character name"},
        Refusal{"global_flags_not_first", "(?i)a(?m)b", "global flags not at the start"},
        Refusal{"invalid_utf8", "\xff", "not valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegexLimits, NestingOf250IsTheLimit) {
    std::string ok = std::string(250, '(') + "a" + std::string(250, ')');
    EXPECT_TRUE(compile_pattern(ok));
    std::string deep = std::string(251, '(') + "a" + std::string(251, ')');
    auto r = compile_pattern(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error.find("deeper than 250"), std::string::npos) << r.error;
    // A class counts as one more level.
    std::string with_class = std::string(250, '(') + "[a]" + std::string(250, ')');
    EXPECT_FALSE(compile_pattern(with_class));
}

TEST(RegexLimits, ProgramOver10MiBIsRefused) {
    auto r = compile_pattern("(?:\\w{1000}){1000}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error.find("exceeds 10 MiB"), std::string::npos) << r.error;
    EXPECT_TRUE(compile_pattern("a{1000}"));
}

TEST(RegexLimits, ProgramWhoseStatesOverflowTheCacheIsRefused) {
    auto r = compile_pattern("(?:a|b){100000}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error.find("2 MiB"), std::string::npos) << r.error;
}

// Patterns that once cost seconds: a count far past the program limit was unrolled up to the
// limit before being refused, and minimising a long chain took one pass per state.
struct CostCase {
    const char* name;
    const char* pattern;
    bool compiles;
    bool exported;  // an automaton of at most 4096 states exists
};

class RegexCost : public ::testing::TestWithParam<CostCase> {};

// Compiling and exporting both ways, in milliseconds.
double compile_and_export_ms(const std::string& pattern) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)compile_pattern(pattern);
    (void)compile_pattern_dfa(pattern, true);
    (void)compile_pattern_dfa(pattern, false);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Each case once cost seconds (unrolling before refusing, pass-by-pass minimisation). Its cost
// is judged against a plain pattern of similar size compiled in the same run, so a loaded
// machine slows both alike.
TEST_P(RegexCost, CompilesAndExportsQuickly) {
    const CostCase& c = GetParam();
    auto r = compile_pattern(c.pattern);
    EXPECT_EQ(static_cast<bool>(r), c.compiles) << r.error;
    if (!c.compiles) {
        EXPECT_NE(r.error.find("exceeds 10 MiB"), std::string::npos) << r.error;
    }
    EXPECT_EQ(compile_pattern_dfa(c.pattern, true).has_value(), c.exported);
    EXPECT_EQ(compile_pattern_dfa(c.pattern, false).has_value(), c.exported);
    const double plain = compile_and_export_ms("(?:[a-z]x){1500}");
    const double ms = compile_and_export_ms(c.pattern);
    EXPECT_LT(ms, 20 * plain + 50) << c.pattern << ": " << ms << " ms against " << plain << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    RegexLimits, RegexCost,
    ::testing::Values(
        CostCase{"huge_count_refused", "(?i)stra\\S[a[c]{2,333333333}T", false, false},
        CostCase{"nested_huge_count_refused", "(?:[ab]{1000}){1000000}", false, false},
        CostCase{"long_repeat_not_exported", "a{20000}", true, false},
        CostCase{"long_chain_not_exported", "(?:abcdefghij){2000}", true, false},
        CostCase{"chain_of_3000_exported", "(?:[a-z]x){1500}", true, true},
        CostCase{"repeat_of_4094_exported", "a{4094}", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Best of three runs of `compile_pattern`, each expected to compile (or to be refused): the
// fastest run is the one least disturbed by other work on the machine.
double best_compile_ms(const std::string& pattern, bool compiles = true) {
    double best = 1e18;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = compile_pattern(pattern);
        best = std::min(
            best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                      .count());
        EXPECT_EQ(static_cast<bool>(r), compiles) << pattern;
        if (!compiles) {
            EXPECT_NE(r.error.find("exceeds 10 MiB"), std::string::npos) << r.error;
        }
    }
    return best;
}

// A case-folded class costs far more to build than to emit; eight times the copies must not
// cost anywhere near eight times the compile.
TEST(RegexCompileGrowth, FoldedClassIsBuiltOncePerCompile) {
    for (const char* cls : {"(?i)[\\u0100-\\uffff]", "(?i)(?:[\\u0100-\\u2fff]|\\u0130x)"}) {
        const double few = best_compile_ms(std::string(cls) + "{150}");
        const double many = best_compile_ms(std::string(cls) + "{1200}");
        EXPECT_LT(many, 3 * few + 5) << cls << ": " << few << " ms, then " << many << " ms";
    }
}

// Past the limit, the one copy that shows it is all the work done.
TEST(RegexCompileGrowth, RefusesAPatternPastTheLimitAfterOneCopy) {
    const double fits = best_compile_ms("(?i)(?:[\\u0100-\\uffff]{1500}){2}");
    const double refused = best_compile_ms("(?i)(?:[\\u0100-\\uffff]{1500}){3000}", false);
    EXPECT_LT(refused, 2 * fits + 5) << fits << " ms to compile, " << refused << " ms to refuse";
}

struct MatchCase {
    const char* name;
    const char* pattern;
    const char* text;
    bool matches;
};

class RegexMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RegexMatch, WholeText) {
    auto r = compile_pattern(GetParam().pattern);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.regex->full_match(std::string(GetParam().text)), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    RegexCases, RegexMatch,
    ::testing::Values(
        // A verbose pattern ending in a comment compiles as written.
        MatchCase{"verbose_comment_ends_pattern", "(?x)a # note", "a", true},
        MatchCase{"verbose_comment_is_not_text", "(?x)a # note", "a # note", false},
        // \z is accepted as the end of the text.
        MatchCase{"end_z_at_end", "a\\z", "a", true},
        MatchCase{"end_z_not_before_newline", "a\\z", "a\n", false},
        MatchCase{"dollar_then_newline", "a$\\n", "a\n", true},
        MatchCase{"dollar_not_before_final_newline", "a$", "a\n", false},
        // The match covers the whole text.
        MatchCase{"plus_covers_whole_text", "a+", "aaa", true},
        MatchCase{"plus_not_a_prefix", "a+", "aab", false},
        MatchCase{"alternation_tries_longer", "a|ab", "ab", true},
        // The shared-DFA, simulated (\b) and lazy paths.
        MatchCase{"word_boundaries_around_word", "\\bfoo\\b", "foo", true},
        MatchCase{"word_boundary_before_dash", "\\w+\\b-", "ab-", true},
        MatchCase{"non_boundary_at_start", "\\Bx", "x", false},
        MatchCase{"ignorecase_sharp_s", "(?i)stra\\u00dfe",
                  "STRA\xc3\x9f"
                  "E",
                  true},
        MatchCase{"ignorecase_sharp_s_not_ss", "(?i)stra\\u00dfe", "STRASSE", false},
        MatchCase{"ignorecase_kelvin_sign", "(?i)\\u212a", "k", true},
        MatchCase{"unicode_digit", "\\d", "\xd9\xa3", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A pattern whose DFA does not fit the shared table, matched through the per-thread lazy DFA.
TEST(RegexPaths, LazyDfaAgreesWithSimulationOnAnExponentialDfa) {
    auto lazy = compile_pattern("(?:a|b)*a(?:a|b){14}");
    auto simulated = compile_pattern("\\b(?:a|b)*a(?:a|b){14}");  // \b before a word: simulated
    ASSERT_TRUE(lazy);
    ASSERT_TRUE(simulated);
    uint32_t x = 12345;
    for (int i = 0; i < 300; ++i) {
        std::string t;
        int n = 15 + static_cast<int>(x % 40);
        for (int k = 0; k < n; ++k) {
            x = x * 1103515245u + 12345u;
            t += (x >> 16) & 1 ? 'a' : 'b';
        }
        bool expected = t.size() >= 15 && t[t.size() - 15] == 'a';
        EXPECT_EQ(lazy.regex->full_match(t), expected) << t;
        EXPECT_EQ(simulated.regex->full_match(t), expected) << t;
    }
}

TEST(RegexPaths, LinearOnAdversarialPatterns) {
    std::string text(10000, 'a');
    for (const char* p : {"(a*)*b", "(a|a)*b", "(a+)+b", "(?:a|aa)*c", "(\\w|a)*\\b!"}) {
        auto r = compile_pattern(p);
        ASSERT_TRUE(r) << p;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(r.regex->full_match(text)) << p;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        EXPECT_LT(ms, 500) << p;
    }
}

TEST(RegexPaths, SharedPatternMatchesOnManyThreads) {
    auto eager = compile_pattern("[a-z]+@[a-z]+\\.[a-z]{2,}");
    auto lazy = compile_pattern("(?:a|b)*a(?:a|b){13}");
    ASSERT_TRUE(eager);
    ASSERT_TRUE(lazy);
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            std::string hit(14, 'b'), miss(14, 'a');
            hit[0] = 'a';
            miss[0] = 'b';
            for (int k = 0; k < 2000; ++k) {
                failures[i] += !eager.regex->full_match(std::string("me@example.org"));
                failures[i] += eager.regex->full_match(std::string("me@example"));
                failures[i] += !lazy.regex->full_match(std::string(k % 7, 'b') + hit);
                failures[i] += lazy.regex->full_match(std::string(k % 5, 'a') + miss);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

// Lazy caches belong to their pattern: matching on many threads leaves at most a few idle
// caches in the pattern, and none outlive it.
TEST(RegexPaths, LazyCachesDieWithTheirPattern) {
    const std::size_t before = live_lazy_caches();
    {
        auto lazy = compile_pattern("(?:a|b)*a(?:a|b){15}");
        ASSERT_TRUE(lazy);
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i)
            threads.emplace_back([&] {
                std::string text(200, 'b');
                text[200 - 16] = 'a';
                for (int k = 0; k < 50; ++k) EXPECT_TRUE(lazy.regex->full_match(text));
            });
        for (auto& t : threads) t.join();
        EXPECT_GT(live_lazy_caches(), before);
        EXPECT_LE(live_lazy_caches(), before + 4);
    }
    EXPECT_EQ(live_lazy_caches(), before);
}

// ---- DFA export ----------------------------------------------------------------------

bool dfa_accepts(const ExportedDfa& d, const std::string& s) { return d.accepts(u(s), s.size()); }

TEST(RegexDfa, EveryWholeTextMatchCounts) {
    auto alt = compile_pattern_dfa("a|ab", true);
    ASSERT_TRUE(alt);
    EXPECT_TRUE(dfa_accepts(*alt, "a"));
    EXPECT_TRUE(dfa_accepts(*alt, "ab"));
    EXPECT_FALSE(dfa_accepts(*alt, ""));
    auto lazy = compile_pattern_dfa("a*?", true);
    ASSERT_TRUE(lazy);
    EXPECT_TRUE(dfa_accepts(*lazy, ""));
    EXPECT_TRUE(dfa_accepts(*lazy, "aa"));
}

TEST(RegexDfa, IsCompleteMinimalAndCanonical) {
    auto d = compile_pattern_dfa("(?:ab|ab)(?:c|c)*", true);
    ASSERT_TRUE(d);
    // States: start, after a, after ab (accepting, loops on c), dead.
    EXPECT_EQ(d->state_count(), 4u);
    // Classes: a, b, c and every other byte, numbered by lowest byte.
    EXPECT_EQ(d->class_count, 4);
    EXPECT_EQ(d->byte_class[0], 0);
    EXPECT_EQ(d->byte_class['a'], 1);
    EXPECT_EQ(d->byte_class['b'], 2);
    EXPECT_EQ(d->byte_class['c'], 3);
    EXPECT_EQ(d->byte_class[0xFF], 0);
    EXPECT_EQ(d->transitions.size(), d->state_count() * d->class_count);
    // Breadth-first numbering from the start, classes in order: the dead state is met first.
    EXPECT_EQ(d->transitions[0 * 4 + 0], 1u);
    EXPECT_EQ(d->transitions[0 * 4 + 1], 2u);
    auto same = compile_pattern_dfa("a(?:b)c*", true);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->transitions, d->transitions);
    EXPECT_EQ(same->accept, d->accept);
}

TEST(RegexDfa, Utf8ModeAcceptsOnlyEncodingsBytesModeAcceptsBytes) {
    auto str = compile_pattern_dfa("(?s).", true);
    ASSERT_TRUE(str);
    EXPECT_TRUE(dfa_accepts(*str, "\xc3\xa9"));
    EXPECT_FALSE(dfa_accepts(*str, "\xe9"));
    EXPECT_FALSE(dfa_accepts(*str, "\xed\xa0\x80"));  // a surrogate has no UTF-8 form
    auto bytes = compile_pattern_dfa("(?s).", false);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(dfa_accepts(*bytes, "\xe9"));
    EXPECT_FALSE(dfa_accepts(*bytes, "\xc3\xa9"));
    // In bytes mode a character up to U+00FF is that byte, and "-u" is accepted.
    auto e = compile_pattern_dfa("\xc3\xa9", false);
    ASSERT_TRUE(e);
    EXPECT_TRUE(dfa_accepts(*e, "\xe9"));
    auto unit = compile_pattern_dfa("(?s-u:[\\xC2-\\xDF][\\x80-\\xBF]){0,2}", false);
    ASSERT_TRUE(unit);
    EXPECT_TRUE(dfa_accepts(*unit, "\xc3\xa9\xc3\xa9"));
    EXPECT_FALSE(dfa_accepts(*unit, "\xc3\xa9\xc3\xa9\xc3\xa9"));
    EXPECT_FALSE(compile_pattern_dfa("(?-u:a)", true));
    EXPECT_FALSE(compile_pattern_dfa("\xcf\x83", false));  // sigma is no byte
    EXPECT_FALSE(compile_pattern_dfa("\\u00e9", false));
}

TEST(RegexDfa, AnchorsAreStatedBoundariesAreNot) {
    auto end = compile_pattern_dfa("a$", true);
    ASSERT_TRUE(end);
    EXPECT_TRUE(dfa_accepts(*end, "a"));
    EXPECT_FALSE(dfa_accepts(*end, "a\n"));  // the match would end before the newline
    auto before_nl = compile_pattern_dfa("a$\\s", true);
    ASSERT_TRUE(before_nl);
    EXPECT_TRUE(dfa_accepts(*before_nl, "a\n"));
    EXPECT_FALSE(dfa_accepts(*before_nl, "a "));
    auto lines = compile_pattern_dfa("(?m)a$\\n^b", true);
    ASSERT_TRUE(lines);
    EXPECT_TRUE(dfa_accepts(*lines, "a\nb"));
    EXPECT_FALSE(compile_pattern_dfa("\\ba", true));
    EXPECT_FALSE(compile_pattern_dfa("a\\B", false));
    EXPECT_FALSE(compile_pattern_dfa("(", true));
}

TEST(RegexDfa, AbsentPastFourThousandNinetySixStates) {
    // (a|b)*a(a|b){n} needs 2^(n+1) states however it is minimised.
    EXPECT_TRUE(compile_pattern_dfa("(?:a|b)*a(?:a|b){10}", true));
    EXPECT_FALSE(compile_pattern_dfa("(?:a|b)*a(?:a|b){12}", true));
    auto chain = compile_pattern_dfa("a{4094}", true);  // 4095 prefixes, one dead state
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->state_count(), 4096u);
    EXPECT_FALSE(compile_pattern_dfa("a{4095}", true));
}

}  // namespace
}  // namespace kestrune::regex
