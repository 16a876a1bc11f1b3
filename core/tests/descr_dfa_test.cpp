// Text automata: brute-force checks of the set operations, the canonical form, the UTF-8 and
// pattern automata, emptiness and the descriptor order.
#include "core/descr/dfa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/regex/regex.h"
#include "core/util/fault.h"

namespace kestrune::descr {
namespace {

// The bytes the brute-force checks spell their strings with: two letters, a byte that is never
// valid UTF-8, and NUL.
const std::string ALPHABET = std::string("ab\xff", 3) + std::string(1, '\0');

// Builds every string over `alphabet` of length 0 to max_len, one length at a time; for "ab" and
// max_len 2 it gives "", a, b, aa, ab, ba, bb, and for the four-byte ALPHABET with 4 it gives
// 1+4+16+64+256 = 341 strings.
std::vector<std::string> strings_up_to(const std::string& alphabet, size_t max_len) {
    std::vector<std::string> out{""};
    // `begin` marks where the strings of the previous length start in `out`.
    for (size_t begin = 0, len = 0; len < max_len; ++len) {
        const size_t end = out.size();
        // `end` is taken before any push, so the strings added in this pass are extended only in
        // the next one.
        for (size_t i = begin; i < end; ++i)
            for (char ch : alphabet) out.push_back(out[i] + ch);
        begin = end;
    }
    return out;
}

// A random complete automaton. Classes may outnumber the bytes that use them and states may be
// unreachable, so inputs are seldom canonical.
Dfa random_dfa(std::mt19937& rng, size_t max_states = 6, uint64_t max_classes = 5) {
    // pick(n) is uniform over 0 to n - 1, so n must be at least 1.
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    Dfa dfa;
    // Between 1 and max_classes classes are given to bytes.
    const uint64_t used = 1 + pick(max_classes);
    // Now and then a class no byte uses, whose column must not tell states apart.
    dfa.class_count = used + (pick(3) == 0);
    // Most bytes share class 0, the alphabet's bytes are spread over the used classes.
    for (int b = 0; b < 256; ++b) dfa.byte_classes[b] = pick(4) == 0 ? pick(used) : 0;
    // The alphabet's bytes are drawn from the used classes, so NUL and 0xff can take any of them.
    for (char ch : ALPHABET) dfa.byte_classes[uint8_t(ch)] = pick(used);
    const size_t n = 1 + pick(max_states);
    // Rows are laid out by state: the edge of state s under class k is at s * class_count + k.
    // Targets are drawn from all n states, so some states may be unreachable.
    for (size_t i = 0; i < n * dfa.class_count; ++i) dfa.transitions.push_back(pick(n));
    // About one state in three accepts.
    for (size_t i = 0; i < n; ++i) dfa.accept.push_back(pick(3) == 0);
    return dfa;
}

// The same language written differently: states permuted (the start kept first), one state
// duplicated with some edges sent to the copy, byte classes split, and an unreachable accepting
// state appended.
Dfa scrambled(const Dfa& in, std::mt19937& rng) {
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    const size_t n = in.state_count();
    const uint64_t c = in.class_count;
    // Split: every class gets a twin with the same column; half the bytes move to the twin.
    Dfa split;
    split.class_count = 2 * c;
    // Byte b keeps class k or moves to twin k + c, and both carry the same column, so the language
    // is unchanged.
    for (int b = 0; b < 256; ++b) split.byte_classes[b] = in.byte_classes[b] + (pick(2) ? c : 0);
    for (size_t s = 0; s < n; ++s) {
        // k % c maps twin column k + c back to original column k.
        for (uint64_t k = 0; k < 2 * c; ++k)
            split.transitions.push_back(in.transitions[s * c + (k % c)]);
    }
    split.accept = in.accept;
    // Duplicate state d as state n; every edge into d goes to either copy.
    const uint32_t d = pick(n);
    for (uint64_t k = 0; k < 2 * c; ++k)
        split.transitions.push_back(split.transitions[d * 2 * c + k]);
    split.accept.push_back(split.accept[d]);
    // About half of the edges that point at d are sent to the copy, including edges in the copy's
    // own row.
    for (uint32_t& t : split.transitions)
        if (t == d && pick(2)) t = n;
    // Unreachable accepting state n + 1, looping to itself.
    for (uint64_t k = 0; k < 2 * c; ++k) split.transitions.push_back(n + 1);
    split.accept.push_back(1);
    // Permute every state but the start.
    const size_t m = split.state_count();
    std::vector<uint32_t> perm(m);
    for (size_t i = 0; i < m; ++i) perm[i] = i;
    // perm[0] stays 0, so the start state keeps index 0.
    std::shuffle(perm.begin() + 1, perm.end(), rng);
    Dfa out;
    out.byte_classes = split.byte_classes;
    out.class_count = split.class_count;
    out.transitions.resize(split.transitions.size());
    out.accept.resize(m);
    for (size_t s = 0; s < m; ++s) {
        out.accept[perm[s]] = split.accept[s];
        for (uint64_t k = 0; k < 2 * c; ++k)
            out.transitions[perm[s] * 2 * c + k] = perm[split.transitions[s * 2 * c + k]];
    }
    return out;
}

// The number of residual languages among the reachable states, by plain Moore refinement: an
// oracle for minimality written independently of the minimiser.
size_t residual_count(const Dfa& dfa) {
    const uint64_t c = dfa.class_count;
    // States reachable from state 0, found breadth-first; only these are partitioned.
    std::vector<uint32_t> reach{0};
    std::vector<bool> seen(dfa.state_count());
    seen[0] = true;
    for (size_t i = 0; i < reach.size(); ++i)
        for (uint64_t k = 0; k < c; ++k) {
            uint32_t t = dfa.transitions[reach[i] * c + k];
            if (!seen[t]) seen[t] = true, reach.push_back(t);
        }
    // Only classes some byte uses can tell states apart.
    std::set<uint16_t> used(dfa.byte_classes.begin(), dfa.byte_classes.end());
    std::vector<uint32_t> block(dfa.state_count());
    // The first partition splits reachable states into accepting (1) and rejecting (0).
    for (uint32_t s : reach) block[s] = dfa.accept[s];
    size_t count = 0;
    while (true) {
        std::map<std::vector<uint32_t>, uint32_t> sig;
        std::vector<uint32_t> next(dfa.state_count());
        for (uint32_t s : reach) {
            // A state's signature is its own block followed by the blocks of its successors under
            // each used class.
            std::vector<uint32_t> key{block[s]};
            for (uint16_t k : used) key.push_back(block[dfa.transitions[s * c + k]]);
            // sig.size() is read before the insert, so new keys are numbered in order of first
            // appearance, while equal keys share the first number.
            next[s] = sig.emplace(key, sig.size()).first->second;
        }
        block = next;
        // Refinement only splits blocks, so an unchanged block count means the partition is
        // stable; the first pass starts from 0 and always runs again.
        if (sig.size() == count) return count;
        count = sig.size();
    }
}

void expect_canonical(const Dfa& dfa) {
    const uint64_t c = dfa.class_count;
    const size_t n = dfa.state_count();
    // Classes numbered by lowest byte, every class used.
    uint16_t next_class = 0;
    // A byte may use only an existing class or the next new number, so each class first appears at
    // a higher byte than all lower-numbered classes. For example, 0,0,1,0,2 passes, but 0,2 fails.
    for (int b = 0; b < 256; ++b) {
        ASSERT_LE(dfa.byte_classes[b], next_class) << "byte " << b;
        if (dfa.byte_classes[b] == next_class) ++next_class;
    }
    // The count of classes met must equal class_count, so every class is used by some byte.
    EXPECT_EQ(next_class, c);
    // Breadth-first numbering from the start, every state reached.
    std::vector<uint32_t> order{0}, number(n, UINT32_MAX);
    number[0] = 0;
    for (size_t i = 0; i < order.size(); ++i)
        for (uint64_t k = 0; k < c; ++k) {
            uint32_t t = dfa.transitions[order[i] * c + k];
            // States are numbered in the order breadth-first search meets them, going through
            // classes in order. The form is canonical when that order is 0, 1, 2, and so on.
            if (number[t] == UINT32_MAX) number[t] = order.size(), order.push_back(t);
        }
    ASSERT_EQ(order.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(order[i], i);
    // No two classes with equal columns, no two states with one language.
    std::set<std::vector<uint32_t>> columns;
    // Column k lists each state's target under class k. Two equal columns would be two classes
    // doing the same thing.
    for (uint64_t k = 0; k < c; ++k) {
        std::vector<uint32_t> col;
        for (size_t s = 0; s < n; ++s) col.push_back(dfa.transitions[s * c + k]);
        EXPECT_TRUE(columns.insert(col).second) << "class " << k;
    }
    // The automaton is minimal when the number of distinct languages equals its state count.
    EXPECT_EQ(residual_count(dfa), n);
}

// `byte` is put in class 1 and every other byte in class 0. State i stays put on class 0 and moves
// to (i + 1) % modulus on `byte`; for modulus 3 the rows are {0,1}, {1,2}, {2,0}. Only state 0
// accepts unless all_accept is set.
Dfa counter(char byte, uint32_t modulus, bool all_accept) {
    Dfa dfa;
    dfa.byte_classes[uint8_t(byte)] = 1;
    dfa.class_count = 2;
    for (uint32_t i = 0; i < modulus; ++i) {
        dfa.transitions.push_back(i);
        dfa.transitions.push_back((i + 1) % modulus);
        dfa.accept.push_back(all_accept || i == 0);
    }
    return dfa;
}

TEST(DfaBruteForce, OperationsAgreeWithTheirOperandsOnShortStrings) {
    std::mt19937 rng(1234);
    const std::vector<std::string> texts = strings_up_to(ALPHABET, 4);
    for (int round = 0; round < 300; ++round) {
        const Dfa a = random_dfa(rng), b = random_dfa(rng);
        // The complement below is taken of this minimised form.
        const Dfa ma = minimize_dfa(a);
        auto meet = meet_dfas(a, b);
        auto join = join_dfas(a, b);
        // Products can come back absent past their state cap; these small operands must fit.
        ASSERT_TRUE(meet && join);
        const SharedDfa not_a = complement_dfa(ma);
        for (const std::string& t : texts) {
            const bool in_a = a.accepts(t), in_b = b.accepts(t);
            ASSERT_EQ(ma.accepts(t), in_a) << round;
            ASSERT_EQ((*meet)->accepts(t), in_a && in_b) << round;
            ASSERT_EQ((*join)->accepts(t), in_a || in_b) << round;
            ASSERT_EQ(not_a->accepts(t), !in_a) << round;
        }
    }
}

TEST(DfaMinimize, OutputIsCanonicalAndMinimal) {
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        // Larger inputs here: up to 8 states and 6 classes.
        const Dfa m = minimize_dfa(random_dfa(rng, 8, 6));
        expect_canonical(m);
        // Minimising an automaton that is already canonical must return it unchanged.
        EXPECT_EQ(minimize_dfa(m), m) << "a canonical automaton comes back unchanged";
    }
    // Products and complements keep the form too.
    for (int round = 0; round < 100; ++round) {
        const Dfa a = random_dfa(rng), b = random_dfa(rng);
        // The product result wraps a SharedDfa, so it is dereferenced twice.
        expect_canonical(**meet_dfas(a, b));
        expect_canonical(**join_dfas(a, b));
        expect_canonical(*complement_dfa(minimize_dfa(a)));
    }
}

TEST(DfaMinimize, OneLanguageInTwoWritingsMinimisesToOneValue) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        const Dfa a = random_dfa(rng);
        const Dfa b = scrambled(a, rng);
        // Equal languages must minimise to equal values under operator==, not merely to automata
        // of the same size.
        ASSERT_EQ(minimize_dfa(b), minimize_dfa(a)) << round;
    }
}

TEST(DfaMinimize, SmallCases) {
    // An unreachable accepting state disappears.
    Dfa unreachable;
    unreachable.class_count = 1;
    // State 0 loops to itself and rejects. State 1 accepts but is only reached from itself.
    unreachable.transitions = {0, 1};
    unreachable.accept = {0, 1};
    const Dfa m = minimize_dfa(unreachable);
    // Nothing accepted: one rejecting state, one class, looping to itself.
    Dfa nothing;
    nothing.class_count = 1;
    nothing.transitions = {0};
    nothing.accept = {0};
    EXPECT_EQ(m, nothing);
    std::mt19937 rng(5);
    Dfa many_classes = random_dfa(rng);
    // With no accepting state, the language is empty whatever the classes, so the result is the
    // same one-state value.
    std::fill(many_classes.accept.begin(), many_classes.accept.end(), 0);
    EXPECT_EQ(minimize_dfa(many_classes), nothing);
}

struct Malformed {
    const char* name;
    std::function<void(Dfa&)> spoil;
};

class DfaMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(DfaMalformed, IsAnInternalFault) {
    // counter('a', 3, false) has 3 states, 2 classes and 6 transitions, which each shape below
    // spoils.
    Dfa dfa = counter('a', 3, false);
    GetParam().spoil(dfa);
    EXPECT_THROW(minimize_dfa(dfa), InternalFault);
    EXPECT_THROW(meet_dfas(dfa, *universal_dfa()), InternalFault);
    EXPECT_THROW(complement_dfa(dfa), InternalFault);
}

// NoStates clears every row. ClassPastCount maps 'z' to class 2 when class_count is 2.
// TargetPastStates points an edge at state 3 of 3. ShortRows leaves 5 of the 6 entries. NoClasses
// sets class_count to 0 while 'a' still uses class 1.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DfaMalformed,
    ::testing::Values(Malformed{"NoStates",
                                [](Dfa& d) { d.accept.clear(), d.transitions.clear(); }},
                      Malformed{"ClassPastCount", [](Dfa& d) { d.byte_classes['z'] = 2; }},
                      Malformed{"TargetPastStates", [](Dfa& d) { d.transitions[3] = 3; }},
                      Malformed{"ShortRows", [](Dfa& d) { d.transitions.pop_back(); }},
                      Malformed{"NoClasses", [](Dfa& d) { d.class_count = 0; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DfaProduct, TheCapAllows4096StatesAndRefusesThe4097th) {
    // Counting a's and b's apart: every pair of counts is a product state.
    auto full = meet_dfas(counter('a', 64, false), counter('b', 64, false));
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)->state_count(), 4096u);
    EXPECT_TRUE(join_dfas(counter('a', 64, false), counter('b', 64, false)));
    // 64 × 65 = 4160 pairs, past the 4096 cap, so both products are refused.
    EXPECT_FALSE(meet_dfas(counter('a', 64, false), counter('b', 65, false)));
    EXPECT_FALSE(join_dfas(counter('a', 64, false), counter('b', 65, false)));
    // The cap is on the walk, not on the result: this product accepts everything.
    EXPECT_FALSE(meet_dfas(counter('a', 64, true), counter('b', 65, true)));
    // A lone 4097-state operand, paired with the one-state universal automaton, already exceeds
    // the cap.
    EXPECT_FALSE(meet_dfas(counter('a', 4097, false), *universal_dfa()));
}

TEST(DfaProduct, JointClassesAreNumberedByFirstByte) {
    std::array<uint16_t, 256> a{}, b{};
    for (int x = 'a'; x < 256; ++x) a[x] = 1;
    for (int x = 'b'; x < 256; ++x) b[x] = 1;
    b['z'] = 2;
    // Bytes below 'a' give pair (0,0), 'a' gives (1,0), 'b' through 'y' give (1,1), 'z' gives
    // (1,2), and bytes past 'z' return to (1,1). Joint numbers follow the first byte of each pair.
    JointClasses j = merge_byte_classes(a, b);
    using P = std::pair<uint16_t, uint16_t>;
    EXPECT_EQ(j.pairs, (std::vector<P>{{0, 0}, {1, 0}, {1, 1}, {1, 2}}));
    EXPECT_EQ(j.byte_classes[0], 0);
    EXPECT_EQ(j.byte_classes['a'], 1);
    EXPECT_EQ(j.byte_classes['b'], 2);
    EXPECT_EQ(j.byte_classes['z'], 3);
    EXPECT_EQ(j.byte_classes[255], 2);
}

TEST(DfaLiteral, AcceptsExactlyItsBytes) {
    const std::vector<std::string> texts = strings_up_to(ALPHABET, 4);
    // The literals checked are the empty string, "aba", and NUL followed by 0xff.
    for (const std::string& lit : {std::string(), std::string("aba"), std::string("\0\xff", 2)}) {
        const SharedDfa d = exact_string_dfa(lit);
        for (const std::string& t : texts) EXPECT_EQ(d->accepts(t), t == lit) << t;
    }
    const SharedDfa aba = exact_string_dfa("aba");
    // Class 0 covers the unused bytes, then 'a' and 'b' get 1 and 2 in order of their lowest byte.
    EXPECT_EQ(aba->class_count, 3u);
    EXPECT_EQ(aba->byte_classes['a'], 1);
    EXPECT_EQ(aba->byte_classes['b'], 2);
    EXPECT_EQ(aba->byte_classes['c'], 0);
    // Every byte value used: no byte is left for the "other bytes" class.
    std::string every;
    // Every byte from 0 to 255 in order, so each byte gets its own class.
    for (int b = 0; b < 256; ++b) every.push_back(char(b));
    const SharedDfa all = exact_string_dfa(every);
    EXPECT_TRUE(all->accepts(every));
    // substr(1) drops the leading NUL.
    EXPECT_FALSE(all->accepts(every.substr(1)));
    EXPECT_FALSE(all->accepts(every + every));
    expect_canonical(*all);
}

TEST(DfaLiteral, JoinOfTwoLiteralsHoldsBoth) {
    auto ab = join_dfas(*exact_string_dfa("a"), *exact_string_dfa("b"));
    ASSERT_TRUE(ab);
    for (const std::string& t : strings_up_to(ALPHABET, 3))
        EXPECT_EQ((*ab)->accepts(t), t == "a" || t == "b") << t;
}

TEST(DfaComplement, OfEverythingIsNothingAndTwiceIsTheStart) {
    EXPECT_TRUE(dfa_is_empty(*complement_dfa(*universal_dfa())));
    const SharedDfa lit = exact_string_dfa("ab");
    // Complementing twice must give back the identical canonical value, not just the same
    // language.
    EXPECT_EQ(*complement_dfa(*complement_dfa(*lit)), *lit);
}

// Plain UTF-8 bit layout for 1 to 4 bytes, with no exception for U+D800 to U+DFFF; for example,
// 0xE9 becomes C3 A9.
std::string encode_surrogatepass(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xF0 | (c >> 18));
        s += char(0x80 | ((c >> 12) & 0x3F));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
    return s;
}

TEST(DfaUtf8, AcceptsEveryCodePointSurrogatesIncluded) {
    const SharedDfa u = utf8_dfa();
    // Covers all 1,114,112 code points, one at a time.
    for (uint32_t c = 0; c <= 0x10FFFF; ++c)
        ASSERT_TRUE(u->accepts(encode_surrogatepass(c))) << std::hex << c;
    std::mt19937 rng(3);
    std::uniform_int_distribution<uint32_t> cp(0, 0x10FFFF);
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        // Five random code points are joined, so acceptance must also hold across sequence
        // boundaries.
        for (int j = 0; j < 5; ++j) text += encode_surrogatepass(cp(rng));
        ASSERT_TRUE(u->accepts(text));
    }
}

TEST(DfaUtf8, CountsOfAcceptedStringsMatchTheEncodings) {
    // The encodings form a prefix code, so the number of valid strings of length L follows
    // from how many code points encode in 1, 2, 3 and 4 bytes.
    std::array<uint64_t, 5> by_len{};
    // These come to 128 one-byte, 1920 two-byte, 63488 three-byte (surrogates included) and
    // 1048576 four-byte code points.
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) ++by_len[encode_surrogatepass(c).size()];
    const Dfa& u = *utf8_dfa();
    std::vector<uint64_t> class_size(u.class_count);
    // class_size[k] is the number of bytes that map to class k.
    for (uint16_t k : u.byte_classes) ++class_size[k];
    // ways[s] counts the byte strings of the current length that end in state s, starting from one
    // empty string at state 0.
    std::vector<uint64_t> ways(u.state_count()), expected{1};
    ways[0] = 1;
    for (size_t len = 1; len <= 7; ++len) {
        std::vector<uint64_t> next(u.state_count());
        for (size_t s = 0; s < u.state_count(); ++s)
            for (uint64_t k = 0; k < u.class_count; ++k)
                next[u.transitions[s * u.class_count + k]] += ways[s] * class_size[k];
        ways = next;
        uint64_t want = 0;
        // Splitting off the first code point of width w: for length 2 this gives 128 × 128 + 1920
        // × 1 = 18304. The largest count, 256^7, still fits in 64 bits.
        for (size_t w = 1; w <= 4 && w <= len; ++w) want += by_len[w] * expected[len - w];
        expected.push_back(want);
        uint64_t got = 0;
        for (size_t s = 0; s < u.state_count(); ++s)
            if (u.accept[s]) got += ways[s];
        EXPECT_EQ(got, want) << "length " << len;
    }
}

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

class DfaUtf8Sequence : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(DfaUtf8Sequence, IsJudged) {
    EXPECT_EQ(utf8_dfa()->accepts(GetParam().bytes), GetParam().valid);
}

// ED A0 80 through ED BF BF are accepted surrogates. E0 needs A0 to BF next, F0 needs 90 to BF, F4
// allows only 80 to 8F, and C0, C1 and F5 to FF never lead.
INSTANTIATE_TEST_SUITE_P(
    Edges, DfaUtf8Sequence,
    ::testing::Values(Utf8Case{"empty", "", true},
                      Utf8Case{"first_surrogate", "\xED\xA0\x80", true},
                      Utf8Case{"last_surrogate", "\xED\xBF\xBF", true},
                      Utf8Case{"last_code_point", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"overlong_nul", "\xC0\x80", false},
                      Utf8Case{"overlong_two_bytes", "\xC1\xBF", false},
                      Utf8Case{"overlong_three_bytes_low", "\xE0\x80\x80", false},
                      Utf8Case{"overlong_three_bytes_high", "\xE0\x9F\xBF", false},
                      Utf8Case{"overlong_four_bytes", "\xF0\x8F\xBF\xBF", false},
                      Utf8Case{"past_the_last_code_point", "\xF4\x90\x80\x80", false},
                      Utf8Case{"lead_byte_f5", "\xF5\x80\x80\x80", false},
                      Utf8Case{"lone_continuation", "\x80", false},
                      Utf8Case{"byte_ff", "\xFF", false},
                      Utf8Case{"truncated_two_bytes", "\xC3", false},
                      Utf8Case{"truncated_surrogate", "\xED\xA0", false},
                      Utf8Case{"truncated_four_bytes", "a\xF1\x80\x80", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DfaUtf8, MinimalShapeAndMeetWithEverything) {
    const SharedDfa u = utf8_dfa();
    // ED shares a class with E1 because surrogates are accepted like any other three-byte form.
    EXPECT_EQ(u->state_count(), 8u);
    EXPECT_EQ(u->class_count, 11u);
    EXPECT_EQ(u->byte_classes[0xED], u->byte_classes[0xE1]);
    expect_canonical(*u);
    auto met = meet_dfas(*u, *universal_dfa());
    ASSERT_TRUE(met);
    // Meeting with the universal automaton must return exactly the UTF-8 automaton's value.
    EXPECT_EQ(**met, *u);
}

TEST(DfaShared, FullAutomataAreBuiltOncePerProcess) {
    // Each thread writes its own two slots, so the threads share no written element.
    std::vector<const Dfa*> seen(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] {
            seen[2 * i] = utf8_dfa().get();
            seen[2 * i + 1] = universal_dfa().get();
        });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < 8; ++i) {
        // Every thread must get the same pointer, so each automaton is built once and shared.
        EXPECT_EQ(seen[2 * i], seen[0]);
        EXPECT_EQ(seen[2 * i + 1], seen[1]);
    }
    const Dfa& all = *universal_dfa();
    EXPECT_EQ(all.class_count, 1u);
    EXPECT_EQ(all.state_count(), 1u);
    // The universal automaton has one class and one state, so any bytes are accepted, including a
    // NUL after 0xff.
    EXPECT_TRUE(all.accepts(std::string("\xff\x00", 2)));
}

// Pattern automata agree with the engine's own whole-text matcher.
struct PatternSample {
    const char* name;
    const char* pattern;
};

class DfaPattern : public ::testing::TestWithParam<PatternSample> {};

TEST_P(DfaPattern, AgreesWithTheMatcher) {
    const char* pattern = GetParam().pattern;
    auto compiled = regex::compile_pattern(pattern);
    ASSERT_TRUE(compiled) << compiled.error;
    auto dfa = pattern_dfa(pattern, TextMode::str);
    ASSERT_TRUE(dfa);
    // All 781 strings up to length 4 over a, b, A, B and newline, plus multi-byte, digit and
    // euro-sign texts.
    std::vector<std::string> texts = strings_up_to("abAB\n", 4);
    for (const char* extra : {"\xC3\xA9", "\xC3\xA9\xC3\xA9", "1", "12", "a1", "\xE2\x82\xAC"})
        texts.push_back(extra);
    for (const std::string& t : texts)
        EXPECT_EQ((*dfa)->accepts(t), compiled.regex->full_match(t)) << t;
}

INSTANTIATE_TEST_SUITE_P(
    Samples, DfaPattern,
    ::testing::Values(PatternSample{"shorter_or_longer", "a|ab"}, PatternSample{"lazy_star", "a*?"},
                      PatternSample{"ignore_case", "(?i)ab"},
                      PatternSample{"counted_range", "[a-b]{2,3}"}, PatternSample{"dot", "a.b"},
                      PatternSample{"dot_all", "(?s)a.b"}, PatternSample{"repeated_group", "(ab)*"},
                      PatternSample{"negated_class", "[^a]b?"},
                      PatternSample{"two_byte_character", "\xC3\xA9+"},
                      PatternSample{"digits", "\\d+"}, PatternSample{"zero_repeats", "x{0}"},
                      PatternSample{"empty", ""},
                      PatternSample{"ignore_case_two_bytes", "(?i)\xC3\xA9"},
                      PatternSample{"multiline_end", "(?m)a$"}, PatternSample{"end", "a$"},
                      PatternSample{"word_then_non_word", "\\w\\W"},
                      PatternSample{"case_differs_across_alternatives", "A|a*B"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PatternCase {
    const char* name;
    const char* pattern;
    TextMode mode;
    std::string text;
    bool accepted;
};

class DfaPatternText : public ::testing::TestWithParam<PatternCase> {};

TEST_P(DfaPatternText, IsJudged) {
    const PatternCase& c = GetParam();
    auto dfa = pattern_dfa(c.pattern, c.mode);
    ASSERT_TRUE(dfa);
    EXPECT_EQ((*dfa)->accepts(c.text), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DfaPatternText,
    ::testing::Values(
        // Every whole-text match counts, whatever the alternatives' order or the greed.
        PatternCase{"either_matches_shorter", "a|ab", TextMode::str, "a", true},
        PatternCase{"either_matches_longer", "a|ab", TextMode::str, "ab", true},
        PatternCase{"lazy_star_takes_all", "a*?", TextMode::str, "aa", true},
        PatternCase{"both_alternatives_is_no_match", "a|b", TextMode::str, "ab", false},
        PatternCase{"empty_is_no_alternative", "a|b", TextMode::str, "", false},
        // Bytes mode reads each character up to U+00FF as that byte.
        PatternCase{"bytes_ff_is_byte", "\\xff", TextMode::bytes, "\xff", true},
        PatternCase{"bytes_ff_is_not_its_encoding", "\\xff", TextMode::bytes, "\xC3\xBF", false},
        PatternCase{"str_ff_is_its_encoding", "\\xff", TextMode::str, "\xC3\xBF", true},
        PatternCase{"str_ff_is_not_the_byte", "\\xff", TextMode::str, "\xff", false},
        PatternCase{"bytes_dot_takes_high_byte", ".", TextMode::bytes, "\x80", true},
        PatternCase{"bytes_dot_skips_newline", ".", TextMode::bytes, "\n", false},
        // A lone surrogate never matches, as in the membership check.
        PatternCase{"lone_surrogate_never_matches", "(?s).", TextMode::str, "\xED\xA0\x80", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DfaPattern, WhatTheExportCannotStateIsAbsent) {
    // A pattern that fails to compile gives an absent automaton.
    EXPECT_FALSE(pattern_dfa("(a", TextMode::str));     // does not compile
    EXPECT_FALSE(pattern_dfa("\\bab", TextMode::str));  // needs both neighbours of a position
    // Remembering the last 13 characters needs 2^13 states.
    EXPECT_FALSE(pattern_dfa("(?s:.)*a(?s:.){12}", TextMode::bytes));
    // Remembering eleven characters takes 2^11 = 2048 states, and this automaton is still
    // exported.
    EXPECT_TRUE(pattern_dfa("(?s:.)*a(?s:.){10}", TextMode::bytes));
}

struct LengthCase {
    const char* name;
    uint64_t n;
    TextMode unit;
    LengthBound direction;
    std::vector<std::pair<std::string, bool>> texts;
};

class DfaLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(DfaLength, CountsUnits) {
    const LengthCase& c = GetParam();
    auto dfa = length_pattern(c.n, c.unit, c.direction);
    ASSERT_TRUE(dfa);
    for (const auto& [text, in] : c.texts) EXPECT_EQ((*dfa)->accepts(text), in) << text;
}

// One character in 2, 3 and 4 bytes; the surrogate counts as a single unit in str mode.
const std::string E_ACUTE = "\xC3\xA9", SURROGATE = "\xED\xA0\x80", EMOJI = "\xF0\x9F\x98\x80";

// In str mode a truncated sequence or 0xff bytes are rejected as not UTF-8. In bytes mode é counts
// as 2.
INSTANTIATE_TEST_SUITE_P(
    Bounds, DfaLength,
    ::testing::Values(
        LengthCase{"str_at_most_2",
                   2,
                   TextMode::str,
                   LengthBound::at_most,
                   {{"", true},
                    {E_ACUTE, true},
                    {"ab", true},
                    {"abc", false},
                    {SURROGATE + SURROGATE, true},
                    {EMOJI + E_ACUTE, true},
                    {EMOJI + "ab", false},
                    {"\xC3", false}}},
        LengthCase{"bytes_at_most_2",
                   2,
                   TextMode::bytes,
                   LengthBound::at_most,
                   {{E_ACUTE, true}, {E_ACUTE + "a", false}, {"\xff\xff", true}}},
        LengthCase{
            "str_at_least_2",
            2,
            TextMode::str,
            LengthBound::at_least,
            {{"ab", true}, {E_ACUTE, false}, {E_ACUTE + E_ACUTE, true}, {"\xff\xff", false}}},
        LengthCase{"bytes_at_least_3",
                   3,
                   TextMode::bytes,
                   LengthBound::at_least,
                   {{"ab", false}, {"abc", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The length automata are built without the pattern engine; they must be the very values it
// exports for the length patterns, and absent exactly where it gives up.
TEST(DfaLength, DirectConstructionIsThePatternsAutomaton) {
    struct Case {
        TextMode unit;
        LengthBound direction;
        uint64_t last_present;  // the largest bound within the state cap
    };
    // In bytes mode, at_least n needs n + 1 states and at_most n needs n + 2 (one more for too
    // long), so 4095 and 4094 are the largest bounds within 4096.
    const Case cases[] = {{TextMode::str, LengthBound::at_most, 584},
                          {TextMode::str, LengthBound::at_least, 584},
                          {TextMode::bytes, LengthBound::at_most, 4094},
                          {TextMode::bytes, LengthBound::at_least, 4095}};
    for (const Case& c : cases) {
        std::vector<uint64_t> bounds;
        // Bounds 0 to 20, the four values around the cap, and UINT64_MAX.
        for (uint64_t n = 0; n <= 20; ++n) bounds.push_back(n);
        for (uint64_t n = c.last_present - 1; n <= c.last_present + 2; ++n) bounds.push_back(n);
        bounds.push_back(UINT64_MAX);
        for (uint64_t n : bounds) {
            SCOPED_TRACE(::testing::Message() << "unit " << int(c.unit) << " direction "
                                              << int(c.direction) << " bound " << n);
            auto direct = length_pattern(n, c.unit, c.direction);
            auto compiled = compile_pattern_dfa(length_pattern_text(n, c.unit, c.direction), false);
            // Both paths must agree on presence before their values are compared.
            ASSERT_EQ(direct.has_value(), compiled.has_value());
            EXPECT_EQ(direct.has_value(), n <= c.last_present);
            if (direct) {
                EXPECT_EQ(**direct, **compiled);
            }
        }
    }
}

// Length automata are kept in a small table shared by the threads: asked again, a bound gets the
// automaton built for it, never one of a bound that shares its slot.
TEST(DfaLength, KeptAutomataAnswerOnlyTheirOwnBound) {
    struct Key {
        uint64_t n;
        TextMode unit;
        LengthBound direction;
    };
    std::vector<Key> keys;
    std::vector<SharedDfa> want;
    // 40 bounds × 2 units × 2 directions give 160 keys, and neighbouring keys differ in a single
    // field.
    for (uint64_t n = 0; n < 40; ++n)
        for (TextMode unit : {TextMode::str, TextMode::bytes})
            for (LengthBound direction : {LengthBound::at_most, LengthBound::at_least}) {
                keys.push_back({n, unit, direction});
                auto compiled = compile_pattern_dfa(length_pattern_text(n, unit, direction), false);
                ASSERT_TRUE(compiled);
                want.push_back(*compiled);
            }
    auto ask = [&](size_t i) {
        auto got = length_pattern(keys[i].n, keys[i].unit, keys[i].direction);
        // A bound counts as right only if its automaton equals the compiled reference by value.
        return got && **got == *want[i];
    };
    const auto again = length_pattern(7, TextMode::str, LengthBound::at_least);
    ASSERT_TRUE(again);
    // A second request for the same key returns the very same kept pointer.
    EXPECT_EQ(length_pattern(7, TextMode::str, LengthBound::at_least)->get(), again->get());
    // Keys one field apart, asked one after the other, so each finds the other one kept.
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(ask(i)) << "bound " << keys[i].n;
    // One uint8_t per thread and key, not vector<bool>, so each thread writes its own byte and
    // never shares a packed word.
    std::vector<uint8_t> right(4 * keys.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < keys.size(); ++k) {
                // Each thread its own order: forwards or backwards, from its own offset.
                const size_t step = t % 2 ? keys.size() - 1 - k : k;
                // keys.size() / 4 is 40, so thread t starts 40 × t keys in.
                const size_t i = (step + t * keys.size() / 4) % keys.size();
                right[t * keys.size() + i] = ask(i);
            }
        });
    for (auto& th : threads) th.join();
    for (size_t t = 0; t < 4; ++t)
        for (size_t i = 0; i < keys.size(); ++i)
            EXPECT_TRUE(right[t * keys.size() + i])
                << "thread " << t << " bound " << keys[i].n << " unit " << int(keys[i].unit)
                << " direction " << int(keys[i].direction);
}

TEST(DfaLength, EdgeBounds) {
    // At least zero bytes means every byte string.
    auto all = length_pattern(0, TextMode::bytes, LengthBound::at_least);
    ASSERT_TRUE(all);
    EXPECT_EQ(**all, *universal_dfa());
    // At least zero code points in str mode means every valid text, which is the UTF-8 automaton
    // itself.
    auto str_all = length_pattern(0, TextMode::str, LengthBound::at_least);
    ASSERT_TRUE(str_all);
    EXPECT_EQ(**str_all, *utf8_dfa());
    auto empty_only = length_pattern(0, TextMode::str, LengthBound::at_most);
    ASSERT_TRUE(empty_only);
    EXPECT_EQ(**empty_only, *exact_string_dfa(""));
    // At least 4095 bytes takes 4096 states, at most 4095 one more.
    auto longest = length_pattern(4095, TextMode::bytes, LengthBound::at_least);
    ASSERT_TRUE(longest);
    EXPECT_EQ((*longest)->state_count(), 4096u);
    // At most 4095 bytes would need 4097 states, one past the cap.
    EXPECT_FALSE(length_pattern(4095, TextMode::bytes, LengthBound::at_most));
    EXPECT_FALSE(length_pattern(UINT64_MAX, TextMode::bytes, LengthBound::at_most));
    EXPECT_FALSE(length_pattern(UINT64_MAX, TextMode::str, LengthBound::at_least));
}

TEST(DfaEmpty, SmallCases) {
    Dfa start_accepts;
    start_accepts.class_count = 1;
    // State 0 accepts and moves to state 1, which loops to itself.
    start_accepts.transitions = {1, 1};
    start_accepts.accept = {1, 0};
    EXPECT_FALSE(dfa_is_empty(start_accepts));
    Dfa unreachable = start_accepts;
    // Only state 1 accepts, and no edge from state 0 leads to it.
    unreachable.transitions = {0, 1};
    unreachable.accept = {0, 1};
    EXPECT_TRUE(dfa_is_empty(unreachable));
    Dfa no_classes;
    // With no classes there are no rows, so only the empty text is read and the start state's flag
    // alone decides.
    no_classes.class_count = 0;
    no_classes.accept = {1};
    EXPECT_FALSE(dfa_is_empty(no_classes));
    no_classes.accept = {0};
    EXPECT_TRUE(dfa_is_empty(no_classes));
    Dfa broken = start_accepts;
    broken.accept = {0, 0};
    // The edge to state 2 points past the two states, which is a fault.
    broken.transitions = {1, 2};
    EXPECT_THROW(dfa_is_empty(broken), InternalFault);
}

TEST(DfaEmpty, AgreesWithSearchOverClassRepresentatives) {
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        const Dfa d = random_dfa(rng, 5, 3);
        // One byte per used class; a shortest accepted word is shorter than the state count.
        std::string reps;
        std::vector<bool> have(d.class_count);
        for (int b = 0; b < 256; ++b)
            if (!have[d.byte_classes[b]]) have[d.byte_classes[b]] = true, reps += char(b);
        bool any = false;
        for (const std::string& t : strings_up_to(reps, d.state_count())) any = any || d.accepts(t);
        EXPECT_EQ(dfa_is_empty(d), !any) << round;
    }
}

TEST(DfaOrder, IsATotalOrderAgreeingWithEquality) {
    std::mt19937 rng(21);
    std::vector<Dfa> values;
    for (int i = 0; i < 40; ++i) {
        // Tiny automata, at most 3 states and 2 classes, so the random ones often equal their
        // minimised forms.
        Dfa d = random_dfa(rng, 3, 2);
        values.push_back(d);
        values.push_back(minimize_dfa(d));
    }
    values.push_back(values[0]);  // one exact repeat
    for (const Dfa& a : values)
        for (const Dfa& b : values) {
            const auto ab = cmp_dfa(a, b), ba = cmp_dfa(b, a);
            // 0 <=> (ba <=> 0) reverses ba, so cmp_dfa(a, b) must be the exact opposite of
            // cmp_dfa(b, a).
            EXPECT_EQ(ab, 0 <=> (ba <=> 0));
            const bool same = a.byte_classes == b.byte_classes && a.class_count == b.class_count &&
                              a.transitions == b.transitions && a.accept == b.accept;
            // Zero from cmp_dfa, and dfa_eq, must hold exactly when all four fields match.
            EXPECT_EQ(ab == 0, same);
            EXPECT_EQ(dfa_eq(a, b), same);
            // Transitivity: a < b and b < c must imply a < c, checked over every triple.
            if (ab < 0) {
                for (const Dfa& c : values) {
                    if (cmp_dfa(b, c) < 0) {
                        EXPECT_TRUE(cmp_dfa(a, c) < 0);
                    }
                }
            }
        }
}

TEST(DfaOrder, FieldsDecideInTheirOrder) {
    // The class map decides before everything else; then the transitions, a prefix first.
    EXPECT_TRUE(cmp_dfa(*universal_dfa(), *utf8_dfa()) < 0);
    Dfa shorter = counter('a', 2, false), longer = shorter;
    longer.transitions.insert(longer.transitions.end(), {2, 2});
    longer.accept.push_back(0);
    // longer's rows start with all of shorter's rows, and the prefix sorts first.
    EXPECT_TRUE(cmp_dfa(shorter, longer) < 0);
    Dfa flipped = shorter;
    flipped.accept = {1, 1};
    // Only the acceptance flags differ, {1,0} against {1,1}.
    EXPECT_TRUE(cmp_dfa(shorter, flipped) < 0);
}

}  // namespace
}  // namespace kestrune::descr
