// Searching the lazily built automata of str patterns for one text they all match as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/regex/dfa.h"
#include "core/regex/program.h"
#include "core/util/interrupt.h"

namespace kestrune::regex {

// A str pattern's program with the DFA over it, whose states are built only as searches reach
// them and kept for later searches. Not thread-safe: it belongs to one query.
class SearchAutomaton {
public:
    explicit SearchAutomaton(Program prog) : prog_(std::move(prog)), core_(prog_) {}
    SearchAutomaton(const SearchAutomaton&) = delete;
    SearchAutomaton& operator=(const SearchAutomaton&) = delete;

    const Program& program() const { return prog_; }
    DfaCore& core() { return core_; }

private:
    Program prog_;
    DfaCore core_;
};

// The search automaton of a str pattern, compiled as `compile_pattern` compiles it; null when
// the pattern does not compile or uses \b or \B, which a byte automaton cannot state.
std::unique_ptr<SearchAutomaton> search_automaton(std::string_view utf8_pattern);

// The states one search may visit, and the states and memory one automaton may hold.
inline constexpr size_t MAX_SEARCH_STATES = 16384;
inline constexpr size_t MAX_SEARCH_BYTES = size_t(8) << 20;

enum class SearchResult : uint8_t { none, found, gave_up };

// Whether some str value of at least `min_length` and at most `max_length` code points (no upper
// end when absent) is matched as a whole by every automaton: `found` with such a text, `none`
// when the search has seen every state that could lead to one, `gave_up` past a cap or when
// `poll` says stop (and with no automaton at all). `witness`, when given, receives the UTF-8
// bytes of the text found.
SearchResult find_common_text(std::span<SearchAutomaton* const> automata, uint64_t min_length,
                              std::optional<uint64_t> max_length, InterruptPoll& poll,
                              std::string* witness = nullptr);

}  // namespace kestrune::regex
