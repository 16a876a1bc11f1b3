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
        Refusal{"(a)\\1", "backreference \\1 at position 3 is not supported"},
        Refusal{"(?P<x>a)(?P=x)", "backreference"}, Refusal{"a(?=b)", "look-ahead assertion"},
        Refusal{"a(?!b)", "look-ahead assertion"}, Refusal{"(?<=a)b", "look-behind assertion"},
        Refusal{"(?<!a)b", "look-behind assertion"}, Refusal{"(a)?(?(1)b|c)", "conditional group"},
        Refusal{"a*+", "possessive quantifier"}, Refusal{"a{1,2}+", "possessive quantifier"},
        Refusal{"(?>ab)", "atomic group"}, Refusal{"(?a)x", "inline flag 'a'"},
        Refusal{"(?u)x", "inline flag 'u'"}, Refusal{"(?a:x)", "inline flag 'a'"},
        Refusal{"(?L)x", "'L' flag"},
        // Anchoring is structural: the pattern is read alone, as `re` reads it.
        Refusal{"a)|(?:b", "unbalanced parenthesis at position 1"},
        Refusal{"[b-a]", "bad character range b-a"}, Refusal{"a**", "multiple repeat"},
        Refusal{"\\q", "bad escape \\q"}, Refusal{"\\N{NO SUCH NAME}", "undefined character name"},
        Refusal{"(?i)a(?m)b", "global flags not at the start"},
        Refusal{"\xff", "not valid UTF-8"}));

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
    const char* pattern;
    bool compiles;
    bool exported;  // an automaton of at most 4096 states exists
};

class RegexCost : public ::testing::TestWithParam<CostCase> {};

TEST_P(RegexCost, CompilesAndExportsQuickly) {
    const CostCase& c = GetParam();
    auto t0 = std::chrono::steady_clock::now();
    auto r = compile_pattern(c.pattern);
    EXPECT_EQ(static_cast<bool>(r), c.compiles) << r.error;
    if (!c.compiles) {
        EXPECT_NE(r.error.find("exceeds 10 MiB"), std::string::npos) << r.error;
    }
    EXPECT_EQ(compile_pattern_dfa(c.pattern, true).has_value(), c.exported);
    EXPECT_EQ(compile_pattern_dfa(c.pattern, false).has_value(), c.exported);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LT(ms, 1000) << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(RegexLimits, RegexCost,
                         ::testing::Values(CostCase{"(?i)stra\\S[a[c]{2,333333333}T", false, false},
                                           CostCase{"(?:[ab]{1000}){1000000}", false, false},
                                           CostCase{"a{20000}", true, false},
                                           CostCase{"(?:abcdefghij){2000}", true, false},
                                           CostCase{"(?:[a-z]x){1500}", true, true},
                                           CostCase{"a{4094}", true, true}));

struct MatchCase {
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
        MatchCase{"(?x)a # note", "a", true}, MatchCase{"(?x)a # note", "a # note", false},
        // \z is accepted as the end of the text.
        MatchCase{"a\\z", "a", true}, MatchCase{"a\\z", "a\n", false},
        MatchCase{"a$\\n", "a\n", true}, MatchCase{"a$", "a\n", false},
        // The match covers the whole text.
        MatchCase{"a+", "aaa", true}, MatchCase{"a+", "aab", false}, MatchCase{"a|ab", "ab", true},
        // The shared-DFA, simulated (\b) and lazy paths.
        MatchCase{"\\bfoo\\b", "foo", true}, MatchCase{"\\w+\\b-", "ab-", true},
        MatchCase{"\\Bx", "x", false},
        MatchCase{"(?i)stra\\u00dfe",
                  "STRA\xc3\x9f"
                  "E",
                  true},
        MatchCase{"(?i)stra\\u00dfe", "STRASSE", false}, MatchCase{"(?i)\\u212a", "k", true},
        MatchCase{"\\d", "\xd9\xa3", true}));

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
