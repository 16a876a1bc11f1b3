// libFuzzer target for the pattern engine: parser, compiler, matcher and DFA export.
//
// Input: the pattern, a NUL byte, then the text (no NUL: the whole input is the pattern and
// the text is empty). Both are cut to 200 bytes so every input costs bounded work and a
// timeout means a real blow-up. The text is made valid UTF-8 (each byte that starts no valid
// sequence becomes U+FFFD), as callers guarantee before full_match.
//
// Checks: compiling either succeeds or gives a message; a compiled pattern matches the text
// and the empty text without fault; the exported automaton of either mode is well-formed
// (class map, transition range, accept vector, at most MAX_EXPORT_STATES states, classes
// numbered by lowest byte with no two identical columns, states numbered breadth-first, and
// minimal when small enough to check cheaply). Against the matcher: the UTF-8 automaton
// accepts a text exactly when full_match does, never accepts bytes that are not UTF-8, and
// exists only for patterns that compile; for an ASCII pattern and an ASCII text (without
// the separators U+001C..U+001F that str patterns count as \s) the bytes automaton answers
// as the matcher does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex/regex.h"

namespace {

using namespace kestrune::regex;

constexpr std::size_t MAX_PATTERN = 200;
constexpr std::size_t MAX_TEXT = 200;
constexpr std::size_t MAX_MINIMALITY_CHECK = 512;  // states

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_pattern invariant broken: %s\n", what);
    std::abort();
}

#define CHECK(cond)               \
    do {                          \
        if (!(cond)) fail(#cond); \
    } while (0)

// The length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, cp = c & 0x07;
    else
        return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

std::string to_utf8(std::string_view s, bool& was_valid) {
    std::string out;
    was_valid = true;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            was_valid = false;
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool plain_ascii(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || (c >= 0x1C && c <= 0x1F)) return false;
    }
    return true;
}

bool accepts(const ExportedDfa& d, std::string_view s) {
    return d.accepts(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

void check_well_formed(const ExportedDfa& d) {
    const std::size_t n = d.state_count();
    const std::size_t cc = d.class_count;
    CHECK(n >= 1 && n <= MAX_EXPORT_STATES);
    CHECK(cc >= 1 && cc <= 256);
    CHECK(d.transitions.size() == n * cc);
    // Every class is used, and classes are numbered in order of their lowest byte.
    std::size_t next_new = 0;
    for (int b = 0; b < 256; ++b) {
        const std::size_t c = d.byte_class[b];
        CHECK(c < cc);
        CHECK(c <= next_new);
        if (c == next_new) ++next_new;
    }
    CHECK(next_new == cc);
    for (std::uint32_t t : d.transitions) CHECK(t < n);
    for (std::uint8_t a : d.accept) CHECK(a <= 1);
    // Merged classes: no two columns agree.
    std::map<std::vector<std::uint32_t>, std::size_t> columns;
    for (std::size_t c = 0; c < cc; ++c) {
        std::vector<std::uint32_t> col(n);
        for (std::size_t s = 0; s < n; ++s) col[s] = d.transitions[s * cc + c];
        CHECK(columns.emplace(std::move(col), c).second);
    }
    // Breadth-first numbering from state 0, classes in order, every state reachable.
    std::vector<std::uint32_t> order{0};
    std::vector<bool> seen(n, false);
    seen[0] = true;
    for (std::size_t k = 0; k < order.size(); ++k) {
        for (std::size_t c = 0; c < cc; ++c) {
            const std::uint32_t t = d.transitions[order[k] * cc + c];
            if (!seen[t]) {
                seen[t] = true;
                CHECK(t == order.size());
                order.push_back(t);
            }
        }
    }
    CHECK(order.size() == n);
    // Minimal: Moore refinement separates every pair of states.
    if (n > MAX_MINIMALITY_CHECK) return;
    std::vector<std::uint32_t> block(n);
    for (std::size_t s = 0; s < n; ++s) block[s] = d.accept[s];
    std::size_t blocks = 0;
    for (;;) {
        std::map<std::vector<std::uint32_t>, std::uint32_t> ids;
        std::vector<std::uint32_t> next(n);
        for (std::size_t s = 0; s < n; ++s) {
            std::vector<std::uint32_t> sig{block[s]};
            for (std::size_t c = 0; c < cc; ++c) sig.push_back(block[d.transitions[s * cc + c]]);
            next[s] =
                ids.emplace(std::move(sig), static_cast<std::uint32_t>(ids.size())).first->second;
        }
        block.swap(next);
        if (ids.size() == blocks) break;
        blocks = ids.size();
    }
    CHECK(blocks == n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    std::string_view pattern_view = input.substr(0, cut);
    std::string_view raw_view =
        cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    if (pattern_view.size() > MAX_PATTERN || raw_view.size() > MAX_TEXT)
        return -1;  // keep out of the corpus
    // Exact-size copies, so ASan sees any read past either end.
    const std::string pattern(pattern_view);
    const std::string raw(raw_view);
    bool raw_is_utf8;
    const std::string text = to_utf8(raw, raw_is_utf8);

    const CompileResult compiled = compile_pattern(pattern);
    CHECK(compiled.regex == nullptr || compiled.error.empty());
    CHECK(compiled.regex != nullptr || !compiled.error.empty());
    std::optional<bool> matched, matched_empty;
    if (compiled) {
        matched = compiled.regex->full_match(text);
        matched_empty = compiled.regex->full_match(std::string_view());
    }

    if (auto dfa = compile_pattern_dfa(pattern, true)) {
        check_well_formed(*dfa);
        CHECK(compiled);
        CHECK(accepts(*dfa, text) == *matched);
        CHECK(accepts(*dfa, std::string_view()) == *matched_empty);
        if (!raw_is_utf8) CHECK(!accepts(*dfa, raw));
    }

    if (auto bytes = compile_pattern_dfa(pattern, false)) {
        check_well_formed(*bytes);
        if (compiled && plain_ascii(pattern) && plain_ascii(raw))
            CHECK(accepts(*bytes, raw) == *matched);
    }
    return 0;
}
