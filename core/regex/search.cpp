// Searching the lazily built automata of str patterns for one text they all match as a whole.
//
// Whether a str refined by patterns and lengths has a value is a question about the product of
// the patterns' automata with a count of code points. Building each pattern's whole automaton
// answers it, but costs what the whole automaton costs: a counted repeat of a Unicode class such
// as \W{12}\w has thousands of states, while a text it matches lies a dozen steps from the start.
// So the search walks the product depth first and builds each automaton's states only as it
// reaches them (the subset construction the lazy matcher runs, kept in the pattern's
// `DfaCore`), and it stops at the first state where every automaton accepts and the count lies
// within the bounds. A search that runs out of states to visit has shown that no text fits; one
// that crosses a cap, or that an interrupt stops, knows nothing.
//
// Exactness rests on the automata being the matcher's own: the same program and the same
// subset construction, in UTF-8 mode, where an automaton accepts exactly the UTF-8 encodings of
// the str values the pattern matches. So the bytes of a path to an accepting state encode a str
// each pattern matches, and that str's code points are the path's bytes that are not
// continuation bytes (10xxxxxx). The search steps over byte classes that no automaton tells
// apart and that keep continuation bytes apart from the rest, so one representative byte stands
// for its class in the automata and in the count alike. A count past the upper bound never comes
// back down, so such states are dropped; without an upper bound, every count from the lower
// bound on behaves alike and is kept as the lower bound, which keeps the product finite.
//
// Patterns with \b or \B get no search automaton: a byte automaton cannot see the characters on
// both sides of a position, which is why the matcher simulates those programs.
//
// Limits: MAX_SEARCH_STATES product states visited per search, and MAX_SEARCH_STATES states and
// MAX_SEARCH_BYTES of memory per automaton, kept across the searches of one query; every
// automaton step counts on the interrupt poll.
#include "core/regex/search.h"

#include <vector>

#include "core/util/hash.h"

namespace kestrune::regex {

namespace {

constexpr uint32_t ABSENT = 0xFFFFFFFFu;

bool continuation_byte(unsigned byte) { return (byte & 0xC0) == 0x80; }

// The byte classes of one search: bytes that no automaton tells apart and that are alike in
// being continuation bytes or not. `rep[j]` is the lowest byte of class j, and `of[j * n + i]`
// the class of that byte in automaton i.
struct SearchClasses {
    std::vector<uint8_t> rep;
    std::vector<uint32_t> of;
};

SearchClasses search_classes(std::span<SearchAutomaton* const> automata) {
    const size_t n = automata.size();
    SearchClasses out;
    std::vector<uint32_t> signature(n + 1);
    for (unsigned byte = 0; byte < 256; ++byte) {
        signature[n] = continuation_byte(byte);
        for (size_t i = 0; i < n; ++i) signature[i] = automata[i]->program().byte_class[byte];
        bool known = false;
        // At most 256 classes of a few words each: a scan costs less than hashing them.
        for (size_t j = 0; j < out.rep.size() && !known; ++j) {
            known = continuation_byte(out.rep[j]) == (signature[n] != 0);
            for (size_t i = 0; i < n && known; ++i) known = out.of[j * n + i] == signature[i];
        }
        if (known) continue;
        out.rep.push_back(static_cast<uint8_t>(byte));
        out.of.insert(out.of.end(), signature.begin(), signature.begin() + n);
    }
    return out;
}

// The product states a search has visited, each a key of `width` words (the automata's state
// offsets, then the count as two words), numbered in order of visit.
class VisitedStates {
public:
    explicit VisitedStates(size_t width) : width_(width), index_(64, 0) {}

    // The number of a new key, or ABSENT when it was visited before.
    uint32_t insert(const uint32_t* key) {
        if ((count_ + 1) * 2 > index_.size()) grow();
        size_t i = slot_of(key);
        if (index_[i] != 0) return ABSENT;
        keys_.insert(keys_.end(), key, key + width_);
        index_[i] = ++count_;
        return count_ - 1;
    }
    const uint32_t* key(uint32_t number) const { return &keys_[size_t(number) * width_]; }
    size_t size() const { return count_; }

private:
    size_t slot_of(const uint32_t* key) const {
        const size_t mask = index_.size() - 1;
        size_t i = hash_words32(key, width_, 0) & mask;
        while (index_[i] != 0) {
            const uint32_t* other = this->key(index_[i] - 1);
            bool same = true;
            for (size_t w = 0; w < width_ && same; ++w) same = other[w] == key[w];
            if (same) break;
            i = (i + 1) & mask;
        }
        return i;
    }
    void grow() {
        index_.assign(index_.size() * 2, 0);
        const size_t mask = index_.size() - 1;
        for (uint32_t v = 1; v <= count_; ++v) {
            size_t i = hash_words32(key(v - 1), width_, 0) & mask;
            while (index_[i] != 0) i = (i + 1) & mask;
            index_[i] = v;
        }
    }

    size_t width_;
    uint32_t count_ = 0;
    std::vector<uint32_t> keys_;
    std::vector<uint32_t> index_;  // open addressing: number + 1, 0 when free
};

}  // namespace

SearchResult find_common_text(std::span<SearchAutomaton* const> automata, uint64_t min_length,
                              std::optional<uint64_t> max_length, InterruptPoll& poll,
                              std::string* witness) {
    const size_t n = automata.size();
    if (n == 0 || poll.stopped()) return SearchResult::gave_up;
    if (max_length && *max_length < min_length) return SearchResult::none;
    const SearchClasses classes = search_classes(automata);
    const size_t class_count = classes.rep.size();

    const size_t width = n + 2;
    auto count_of = [n](const uint32_t* key) { return key[n] | (uint64_t(key[n + 1]) << 32); };
    auto accepts = [&](const uint32_t* key) {
        if (count_of(key) < min_length) return false;
        for (size_t i = 0; i < n; ++i)
            if (!automata[i]->core().accepting(key[i])) return false;
        return true;
    };

    VisitedStates visited(width);
    std::vector<uint32_t> at(width, 0), next(width, 0);
    for (size_t i = 0; i < n; ++i) next[i] = automata[i]->core().start();
    visited.insert(next.data());
    if (accepts(next.data())) {
        if (witness) witness->clear();
        return SearchResult::found;
    }
    // Depth first: each frame is a visited state and the next class to try from it; `path`
    // holds the bytes that led to the frames above the first.
    struct Frame {
        uint32_t state;
        uint32_t next_class;
    };
    std::vector<Frame> stack{{0, 0}};
    std::string path;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next_class == class_count) {
            stack.pop_back();
            if (!path.empty()) path.pop_back();
            continue;
        }
        const uint32_t j = frame.next_class++;
        const uint32_t* from = visited.key(frame.state);
        at.assign(from, from + width);
        if (poll.step(static_cast<uint32_t>(n))) return SearchResult::gave_up;
        bool dead = false;
        for (size_t i = 0; i < n && !dead; ++i) {
            DfaCore& core = automata[i]->core();
            const uint32_t t = core.next(at[i], classes.of[j * n + i], MAX_SEARCH_STATES);
            if (t == DFA_UNKNOWN || core.memory() > MAX_SEARCH_BYTES) return SearchResult::gave_up;
            dead = t == core.dead();
            next[i] = t;
        }
        if (dead) continue;
        uint64_t count = count_of(at.data()) + (continuation_byte(classes.rep[j]) ? 0 : 1);
        if (max_length) {
            if (count > *max_length) continue;
        } else if (count > min_length) {
            count = min_length;
        }
        next[n] = static_cast<uint32_t>(count);
        next[n + 1] = static_cast<uint32_t>(count >> 32);
        const uint32_t number = visited.insert(next.data());
        if (number == ABSENT) continue;
        if (visited.size() > MAX_SEARCH_STATES) return SearchResult::gave_up;
        path.push_back(static_cast<char>(classes.rep[j]));
        if (accepts(next.data())) {
            if (witness) *witness = path;
            return SearchResult::found;
        }
        stack.push_back(Frame{number, 0});
    }
    return SearchResult::none;
}

}  // namespace kestrune::regex
