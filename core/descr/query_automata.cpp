// The text automata of one relation query: each pattern's built once, and one interrupt poll.
#include "core/descr/query_automata.h"

#include <cstring>

#include "core/util/hash.h"

namespace kestrune::descr {

using relate::Inhabitation;

namespace {

thread_local QueryAutomata* current_scope = nullptr;

constexpr size_t MAX_KEPT_SEARCH_BYTES = size_t(256) << 10;

void append_word(std::string& out, uint64_t word) {
    char bytes[8];
    std::memcpy(bytes, &word, 8);
    out.append(bytes, 8);
}

// The key of a search question: each pattern's length and text, then the bounds.
std::string search_key(std::span<const std::string_view> patterns, uint64_t min_length,
                       std::optional<uint64_t> max_length) {
    std::string key;
    for (std::string_view p : patterns) {
        append_word(key, p.size());
        key.append(p);
    }
    append_word(key, min_length);
    key.push_back(max_length ? '\1' : '\0');
    append_word(key, max_length.value_or(0));
    return key;
}

Inhabitation search(std::span<regex::SearchAutomaton* const> automata, uint64_t min_length,
                    std::optional<uint64_t> max_length, InterruptPoll& poll) {
    switch (regex::find_common_text(automata, min_length, max_length, poll)) {
        case regex::SearchResult::found:
            return Inhabitation::inhabited;
        case regex::SearchResult::none:
            return Inhabitation::empty;
        default:
            return Inhabitation::undecided;
    }
}

}  // namespace

// The index is allocated with the first entry: most queries meet no pattern at all.
QueryAutomata::QueryAutomata() : outer_(current_scope) { current_scope = this; }

QueryAutomata::~QueryAutomata() { current_scope = outer_; }

QueryAutomata* QueryAutomata::current() { return current_scope; }

size_t QueryAutomata::slot_of(Kind kind, std::string_view key) const {
    MulRotHash h;
    h.add(static_cast<uint64_t>(kind));
    h.add(hash_bytes_word(key.data(), key.size()));
    const size_t mask = index_.size() - 1;
    size_t i = h.finish() & mask;
    while (index_[i] != 0) {
        const Entry& e = entries_[index_[i] - 1];
        if (e.kind == kind && e.key == key) break;
        i = (i + 1) & mask;
    }
    return i;
}

std::optional<uint32_t> QueryAutomata::find(Kind kind, std::string_view key) const {
    if (index_.empty()) return std::nullopt;
    const uint32_t v = index_[slot_of(kind, key)];
    if (v == 0) return std::nullopt;
    return v - 1;
}

uint32_t QueryAutomata::add(Entry entry) {
    if ((entries_.size() + 1) * 2 > index_.size()) grow();
    const size_t i = slot_of(entry.kind, entry.key);
    entries_.push_back(std::move(entry));
    index_[i] = static_cast<uint32_t>(entries_.size());
    return index_[i] - 1;
}

void QueryAutomata::grow() {
    index_.assign(index_.empty() ? 16 : index_.size() * 2, 0);
    // Keys are distinct, so each finds a free slot of its own.
    for (size_t n = 0; n < entries_.size(); ++n)
        index_[slot_of(entries_[n].kind, entries_[n].key)] = static_cast<uint32_t>(n + 1);
}

std::optional<SharedDfa> QueryAutomata::pattern_dfa(std::string_view pattern, TextMode mode) {
    const Kind kind = mode == TextMode::str ? Kind::str_dfa : Kind::bytes_dfa;
    if (std::optional<uint32_t> n = find(kind, pattern)) return entries_[*n].dfa;
    std::optional<SharedDfa> dfa = compile_pattern_dfa(pattern, mode == TextMode::str, poll_);
    // An interrupted build says nothing about the pattern: nothing is kept, and every later
    // build of the query gives up as well.
    if (poll_.stopped()) return std::nullopt;
    add(Entry{kind, std::string(pattern), dfa, nullptr});
    return dfa;
}

regex::SearchAutomaton* QueryAutomata::search_automaton(std::string_view pattern) {
    if (std::optional<uint32_t> n = find(Kind::search_automaton, pattern))
        return entries_[*n].search.get();
    const uint32_t n = add(Entry{Kind::search_automaton, std::string(pattern), std::nullopt,
                                 regex::search_automaton(pattern)});
    return entries_[n].search.get();
}

Inhabitation QueryAutomata::str_patterns_inhabited(std::span<const std::string_view> patterns,
                                                   uint64_t min_length,
                                                   std::optional<uint64_t> max_length) {
    std::string key = search_key(patterns, min_length, max_length);
    if (std::optional<uint32_t> n = find(Kind::search_answer, key)) return entries_[*n].answer;
    std::vector<regex::SearchAutomaton*> automata;
    automata.reserve(patterns.size());
    Inhabitation answer = Inhabitation::undecided;
    for (std::string_view p : patterns) {
        automata.push_back(search_automaton(p));
        if (!automata.back()) break;
    }
    if (!automata.empty() && automata.back()) {
        answer = search(automata, min_length, max_length, poll_);
        // The states a search built are kept for the next question about the pattern, but not
        // past a small bound: an exhaustive search fills its automata, and a query may hold
        // dozens of patterns.
        for (regex::SearchAutomaton* a : automata)
            if (a->core().memory() > MAX_KEPT_SEARCH_BYTES)
                a->core().reset_keeping(a->core().start());
    }
    if (poll_.stopped()) return Inhabitation::undecided;
    add(Entry{Kind::search_answer, std::move(key), std::nullopt, nullptr, answer});
    return answer;
}

InterruptPoll& automaton_poll(InterruptPoll& own) {
    QueryAutomata* scope = QueryAutomata::current();
    return scope ? scope->poll() : own;
}

Inhabitation str_patterns_inhabited(std::span<const std::string_view> patterns, uint64_t min_length,
                                    std::optional<uint64_t> max_length) {
    if (QueryAutomata* scope = QueryAutomata::current())
        return scope->str_patterns_inhabited(patterns, min_length, max_length);
    std::vector<std::unique_ptr<regex::SearchAutomaton>> own;
    std::vector<regex::SearchAutomaton*> automata;
    for (std::string_view p : patterns) {
        own.push_back(regex::search_automaton(p));
        if (!own.back()) return Inhabitation::undecided;
        automata.push_back(own.back().get());
    }
    InterruptPoll poll;
    return search(automata, min_length, max_length, poll);
}

}  // namespace kestrune::descr
