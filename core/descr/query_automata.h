// The text automata of one relation query: each pattern's built once, and one interrupt poll.
//
// A query meets the same pattern again and again: a tuple of sixteen equal refinements, both
// sides of an equivalence, the structural stage and then the descriptor stage. Building a
// pattern's automaton is the dearest step the relation side takes (a counted repeat of a
// Unicode class is thousands of states), so the query opens a `QueryAutomata` scope (the
// relation context holds one) and, while it is open, every pattern automaton the thread builds is
// kept in it under the pattern's text, flags included, and the text mode, and handed back when
// the same pattern is met again; so is every give-up of a cap or an unreadable pattern. Scopes
// nest (a query may run user code that asks a query of its own), and the innermost counts.
// Nothing outlives the query: there is no process-wide cache of automata that nothing would
// bound.
//
// The scope also holds the interrupt poll of the query. Every automaton build of the thread
// counts its work on the current scope's poll (a build outside any scope on one of its own), and
// gives up (absent) when the poll says stop. The poll stays stopped once it has, so every later
// build of the scope gives up at once, nothing is kept for an interrupted build, and the
// relation context, which steps the same poll, spends its budget: the whole query winds down to
// "undecided" and the host reports the interrupt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/descr/dfa.h"
#include "core/regex/search.h"
#include "core/relate/answers.h"
#include "core/util/interrupt.h"

namespace kestrune::descr {

class QueryAutomata {
public:
    QueryAutomata();
    ~QueryAutomata();
    QueryAutomata(const QueryAutomata&) = delete;
    QueryAutomata& operator=(const QueryAutomata&) = delete;

    // The innermost scope open on this thread, or null.
    static QueryAutomata* current();

    InterruptPoll& poll() { return poll_; }

    // `pattern_dfa`'s automaton, built on the first request and kept.
    std::optional<SharedDfa> pattern_dfa(std::string_view pattern, TextMode mode);

    // The search automaton of a str pattern (`regex::search_automaton`), made on the first
    // request and kept with the states searches add to it; null when the pattern has none.
    regex::SearchAutomaton* search_automaton(std::string_view pattern);

    // `str_patterns_inhabited`, answered once per question and kept.
    relate::Inhabitation str_patterns_inhabited(std::span<const std::string_view> patterns,
                                                uint64_t min_length,
                                                std::optional<uint64_t> max_length);

private:
    enum class Kind : uint8_t { str_dfa, bytes_dfa, search_automaton, search_answer };
    struct Entry {
        Kind kind;
        std::string key;
        std::optional<SharedDfa> dfa;
        std::unique_ptr<regex::SearchAutomaton> search;
        relate::Inhabitation answer = relate::Inhabitation::undecided;
    };

    // The number of the entry of (kind, key), or absent.
    std::optional<uint32_t> find(Kind kind, std::string_view key) const;
    // Adds the entry (kind, key), which is not there yet, and answers its number.
    uint32_t add(Entry entry);
    size_t slot_of(Kind kind, std::string_view key) const;
    void grow();

    std::vector<Entry> entries_;
    std::vector<uint32_t> index_;  // open addressing: entry number + 1, 0 when free
    InterruptPoll poll_;
    QueryAutomata* outer_;
};

// The poll an automaton build counts its work on: the current scope's, or `own` outside any.
InterruptPoll& automaton_poll(InterruptPoll& own);

// Whether some str value of at least `min_length` and at most `max_length` code points (no
// upper end when absent) is matched as a whole by every pattern (at least one), each read as
// the membership check reads a stored pattern: inhabited when a search through the patterns'
// lazily built automata (`regex::find_common_text`) finds such a text, empty when the search
// shows there is none, undecided when a pattern cannot be searched (it does not compile, or uses
// \b or \B), a cap is crossed, or an interrupt stops the search. Kept for the query when a
// scope is open.
relate::Inhabitation str_patterns_inhabited(std::span<const std::string_view> patterns,
                                            uint64_t min_length,
                                            std::optional<uint64_t> max_length);

}  // namespace kestrune::descr
