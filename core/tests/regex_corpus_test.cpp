// Differential test of the pattern engine against Python's re.fullmatch on a generated corpus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/regex/regex.h"

namespace kestrune::regex {
namespace {

// A field of "-" decodes to the empty string. Otherwise each pair of hex digits becomes one byte,
// so "6162" gives "ab". The i + 1 < size bound drops a lone trailing digit.
std::string from_hex(const std::string& h) {
    if (h == "-") return {};
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// One corpus case gathers a P line and the T, B and N lines after it. boundary marks a pattern for
// which neither export mode may give an automaton. bytes_readable is cleared by an N line, and
// then bytes-mode export must give none.
struct Case {
    std::string pattern;
    std::string kind;  // ok, refused, unsupported
    bool boundary = false;
    bool bytes_readable = true;
    std::vector<std::pair<std::string, bool>> texts, bytes;
};

// The path comes from the environment first, then from the build-time macro. With neither, or with
// a file that cannot be read, the corpus is empty and CorpusIsPresentAndLarge fails. Each line is
// a tag and up to three whitespace-separated fields, and T, B and N lines attach to the last P
// case read.
std::vector<Case> load_corpus() {
    const char* path = std::getenv("KESTRUNE_REGEX_CORPUS");
#ifdef KESTRUNE_REGEX_CORPUS
    if (!path) path = KESTRUNE_REGEX_CORPUS;
#endif
    std::vector<Case> cases;
    if (!path) return cases;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string tag, a, b, c;
        ls >> tag >> a >> b >> c;
        if (tag == "P") {
            // The fields are the hex pattern, its kind, and "1" when the pattern holds a boundary.
            cases.push_back(Case{from_hex(a), b, c == "1", true, {}, {}});
        } else if (tag == "T") {
            cases.back().texts.emplace_back(from_hex(a), b == "1");
        } else if (tag == "B") {
            cases.back().bytes.emplace_back(from_hex(a), b == "1");
        } else if (tag == "N") {
            cases.back().bytes_readable = false;
        }
    }
    return cases;
}

// The function-local static reads the file once, and every test shares the result.
const std::vector<Case>& corpus() {
    static const std::vector<Case> c = load_corpus();
    return c;
}

// The engine's match and accept calls take unsigned bytes, so the string's chars are viewed as
// those.
const unsigned char* bytes_of(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The size floor keeps a missing or truncated corpus from letting the other tests pass on almost
// nothing.
TEST(RegexCorpus, CorpusIsPresentAndLarge) {
    ASSERT_GT(corpus().size(), 2000u)
        << "set KESTRUNE_REGEX_CORPUS or build the kestrune_regex_corpus target";
}

TEST(RegexCorpus, MatcherAgreesWithFullmatch) {
    size_t compared = 0, matched = 0;
    for (const auto& c : corpus()) {
        auto r = compile_pattern(c.pattern);
        // Every kind other than ok must be refused, and the kind only chooses the failure message.
        if (c.kind != "ok") {
            EXPECT_FALSE(r) << "accepted a pattern that "
                            << (c.kind == "refused" ? "re refuses" : "must be refused") << ": "
                            << c.pattern;
            continue;
        }
        ASSERT_TRUE(r) << "refused " << c.pattern << ": " << r.error;
        for (const auto& [text, expected] : c.texts) {
            EXPECT_EQ(r.regex->full_match(bytes_of(text), text.size()), expected)
                << "pattern " << c.pattern << " text \"" << text << "\"";
            ++compared;
            matched += expected;
        }
    }
    // These floors show that many texts were compared, and that both outcomes were among them.
    EXPECT_GT(compared, 20000u);
    EXPECT_GT(matched, 3000u);
}

TEST(RegexCorpus, ExportedDfaAcceptsTheUtf8OfMatchedTexts) {
    size_t exported = 0, absent = 0;
    for (const auto& c : corpus()) {
        if (c.kind != "ok") continue;
        // true asks for the UTF-8 automaton, so each text is checked as its encoded bytes.
        auto dfa = compile_pattern_dfa(c.pattern, true);
        if (c.boundary) {
            EXPECT_FALSE(dfa) << c.pattern;
            continue;
        }
        // Several large Unicode classes under repetition can need more subset states
        // than the conversion may spend; such a pattern has no automaton, and only
        // those may lack one.
        if (!dfa) {
            ++absent;
            continue;
        }
        ASSERT_LE(dfa->state_count(), MAX_EXPORT_STATES);
        ++exported;
        for (const auto& [text, expected] : c.texts)
            EXPECT_EQ(dfa->accepts(bytes_of(text), text.size()), expected)
                << "pattern " << c.pattern << " text \"" << text << "\"";
    }
    EXPECT_GT(exported, 2000u);
    // Absence stays under one in a hundred exported patterns: with 2100 exported, at most 20 may
    // lack an automaton.
    EXPECT_LT(absent * 100, exported) << absent << " patterns without an automaton";
}

TEST(RegexCorpus, BytesModeDfaAcceptsTheMatchedByteStrings) {
    size_t exported = 0;
    for (const auto& c : corpus()) {
        if (c.kind != "ok") continue;
        // Bytes mode is compared against the B byte strings. Unlike UTF-8 mode, every readable
        // pattern without a boundary must export here; none may be absent.
        auto dfa = compile_pattern_dfa(c.pattern, false);
        if (!c.bytes_readable || c.boundary) {
            EXPECT_FALSE(dfa) << c.pattern;
            continue;
        }
        ASSERT_TRUE(dfa) << c.pattern;
        ++exported;
        for (const auto& [b, expected] : c.bytes)
            EXPECT_EQ(dfa->accepts(bytes_of(b), b.size()), expected)
                << "pattern " << c.pattern << " bytes " << b;
    }
    EXPECT_GT(exported, 500u);
}

}  // namespace
}  // namespace kestrune::regex
