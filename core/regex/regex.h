// The pattern engine's public face: compile a pattern, match a whole text, export a DFA.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/interrupt.h"

namespace kestrune::regex {

class Regex;

// Either a compiled pattern or the engine's error text (never both). The error text is
// what a caller puts after the colon of its "invalid regular expression" message.
struct CompileResult {
    std::shared_ptr<const Regex> regex;
    std::string error;
    explicit operator bool() const { return regex != nullptr; }
};

// Reads `utf8_pattern` as Python's `re` reads a str pattern and compiles it for
// whole-text matching. Inline flags (?imsx) at the start carry what re.compile flags
// would; (?a), (?L), (?u) and every construct a linear-time engine cannot honour
// (backreferences, look-around, conditionals, possessive quantifiers, atomic groups)
// are refused with a message naming the construct. Groups nested too deep for what is left
// of the thread's stack throw `StackExhausted` (core/util/stack.h) instead.
// Building the program and the automaton counts its steps on `poll` (or on a poll of its own);
// once the poll says stop (or when it has already), the result is an error whose text says
// nothing of the pattern, and the caller, which sees the poll stopped, reports the interrupt
// instead (never "invalid regular expression"). A caller that compiles many patterns in a row
// asks the hook itself before each (`InterruptPoll::check_now`): a signal that came during the
// previous pattern's last steps is then seen before the next pattern's first.
CompileResult compile_pattern(std::string_view utf8_pattern);
CompileResult compile_pattern(std::string_view utf8_pattern, InterruptPoll& poll);

// A compiled pattern: immutable, shared freely between threads.
class Regex {
public:
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // True when the whole text matches (as re.fullmatch). The text must be valid UTF-8.
    // Thread-safe; allocates nothing in the steady state. A long text asks the interrupt hook
    // (core/util/interrupt.h) every few thousand bytes and answers false when it says stop.
    bool full_match(const unsigned char* data, size_t len) const {
        if (len > LONG_TEXT_CHUNK) [[unlikely]]
            return full_match_long(data, len);
        // The shared automaton, inlined into the caller because short texts (codes,
        // identifiers) are the common case. Each step waits on the one before, so the two-byte
        // table halves the time of a match; a mismatch leaves at once through the dead state.
        size_t s = dfa_.start;
        const unsigned char* end = data + len;
        if (dfa_.pairs) {
            for (; end - data >= 2; data += 2) {
                s = dfa_.pairs[s + dfa_.pair_high[data[0]] + dfa_.byte_class[data[1]]];
                if (s == dfa_.dead) return false;
            }
            if (data != end) s = dfa_.pairs[s + dfa_.pair_tail + dfa_.byte_class[data[0]]];
            return dfa_.accept[s] != 0;
        }
        if (!dfa_.table) [[unlikely]]
            return full_match_without_dfa(data, len);
        for (; data != end; ++data) {
            s = dfa_.table[s + dfa_.byte_class[*data]];
            if (s == dfa_.dead) return false;
        }
        return dfa_.accept[s] != 0;
    }
    bool full_match(std::string_view text) const {
        return full_match(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }

    struct Impl;
    explicit Regex(std::unique_ptr<Impl> impl);
    const Impl& impl() const { return *impl_; }

private:
    // A view of the shared automaton held by the Impl, when the whole automaton was built at
    // compile time, in one of two forms. `pairs`: rows of class_count² columns indexed by
    // pair_high[first byte] + byte_class[second byte], then class_count columns (from
    // pair_tail) for a last odd byte. `table`: rows of class_count columns, one byte per
    // step. Entries, `start` and `dead` are row offsets; `accept` is indexed by them. Both
    // are null for patterns matched lazily or by simulation.
    struct DfaView {
        const uint32_t* pairs = nullptr;
        const uint32_t* pair_high = nullptr;
        size_t pair_tail = 0;
        const uint32_t* table = nullptr;
        const uint8_t* byte_class = nullptr;
        const uint8_t* accept = nullptr;
        size_t start = 0, dead = 0;
    };
    // Texts above this many bytes (even) are matched in chunks of it, polling in between.
    static constexpr size_t LONG_TEXT_CHUNK = 16 * 1024;
    bool full_match_without_dfa(const unsigned char* data, size_t len) const;
    bool full_match_long(const unsigned char* data, size_t len) const;

    DfaView dfa_;
    std::unique_ptr<Impl> impl_;
};

// The lazy-DFA caches alive in the process: each belongs to a live pattern, idle or in use.
size_t live_lazy_caches();

// A complete deterministic automaton over bytes.
// Layout: `byte_class[b]` is the class of byte b (classes numbered in order of their
// lowest byte); the row of state s is transitions[s * class_count .. + class_count);
// accept[s] is 1 when a text that ends in state s matches as a whole. State 0 is the
// anchored start; a dead state (non-accepting, looping to itself) is included when
// needed. The automaton is minimal and its states are numbered breadth-first.
struct ExportedDfa {
    std::array<uint16_t, 256> byte_class{};
    uint16_t class_count = 1;
    std::vector<uint32_t> transitions;
    std::vector<uint8_t> accept;
    size_t state_count() const { return accept.size(); }
    // Runs the automaton over `len` bytes; true when it ends in an accepting state.
    bool accepts(const unsigned char* data, size_t len) const;
};

// The largest automaton compile_pattern_dfa hands out.
inline constexpr size_t MAX_EXPORT_STATES = 4096;
// The most states its subset construction may pass through. The program spells each UTF-8
// class as a tree of byte ranges that shares no suffixes, so a subset automaton runs a few times
// larger than the minimal one it leads to (about 1.3 times for a counted repeat of \w or \W, 2.1
// for one of any code point, 3.5 for one of \D): four times the cap keeps those, and stops what
// cannot fit before minimising it.
inline constexpr size_t MAX_EXPORT_WORK_STATES = 4 * MAX_EXPORT_STATES;

// The automaton of every text the pattern matches as a whole (every whole-text match
// counts, whatever the quantifiers' greed or the alternatives' order).
// utf8_mode true: it accepts exactly the UTF-8 encodings of the matched str values.
// utf8_mode false: the pattern is read as a bytes pattern (each character up to U+00FF
// stands for that byte; \d, \w, \s, \b and case folding are ASCII, as for `re` bytes
// patterns) and the automaton accepts exactly the matched byte strings; a character
// above U+00FF or a \u, \U or \N escape makes the pattern unusable there. In this mode
// a scoped "-u" flag, as in "(?s-u:.)", is accepted and changes nothing.
// Absent when the pattern does not compile, when it uses \b or \B (which a plain byte
// automaton cannot state), when the automaton would need more than 4096 states, or when the
// subset construction passes `MAX_EXPORT_WORK_STATES` states on the way, which stops a build
// that cannot fit long before it finishes. The work counts on an interrupt poll (the given one,
// or one of the call's own), and the result is absent too once the poll says stop. Throws
// `StackExhausted` as `compile_pattern` does.
std::optional<ExportedDfa> compile_pattern_dfa(std::string_view utf8_pattern, bool utf8_mode);
std::optional<ExportedDfa> compile_pattern_dfa(std::string_view utf8_pattern, bool utf8_mode,
                                               InterruptPoll& poll);

}  // namespace kestrune::regex
