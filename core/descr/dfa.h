// Text automata: the atom of the str and bytes slots, with its canonical form and set algebra.
//
// A `Dfa` is a complete deterministic automaton over bytes whose alphabet is compressed into
// byte classes. The str slot reads the UTF-8 encoding of a text, the bytes slot the bytes
// themselves. Every automaton the algebra stores has been through `minimize_dfa`, whose output
// is canonical (one state per residual language, every state reachable, states numbered
// breadth-first from 0, byte classes numbered by their lowest byte, no two classes with equal
// columns), so equal languages give equal values and the structural order below stands for
// set order wherever the algebra sorts and deduplicates. `complement_dfa` keeps that form
// without minimising again.
//
// Automata are immutable once built and shared between atoms and threads through
// `SharedDfa`, whose count is atomic. Operations that may give up answer `std::nullopt`
// (the algebra's give-up); none of them spends the `DescrBudget`: their work is bounded by
// the product cap instead. The builds that may give up (products, patterns, lengths) also count
// their work on an interrupt poll, the open query's (query_automata.h) or one of their own, and
// give up once it says stop. Allocation failure surfaces as `std::bad_alloc`.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/interrupt.h"

namespace kestrune::descr {

// Layout: the successor of state s on class c is transitions[s * class_count + c];
// accept[s] is 1 for an accepting state, 0 otherwise, and its length is the state count.
// State 0 is the start. Every byte_classes entry is below class_count, every target below
// the state count. Fields are declared in the order the descriptor order compares them.
struct Dfa {
    std::array<uint16_t, 256> byte_classes{};
    uint64_t class_count = 1;
    std::vector<uint32_t> transitions;
    std::vector<uint8_t> accept;

    size_t state_count() const { return accept.size(); }
    // The successor of `state` on `byte`; a position past the transitions is an internal fault.
    uint32_t next(uint32_t state, uint8_t byte) const;
    // True when the walk from state 0 over `bytes` ends in an accepting state.
    bool accepts(std::string_view bytes) const;

    // Structural: two automata of one language with different numberings are unequal.
    friend bool operator==(const Dfa&, const Dfa&) = default;
    // The descriptor order: class map, class count, transitions, accept bytes, each
    // lexicographic with a proper prefix first.
    friend std::strong_ordering operator<=>(const Dfa&, const Dfa&) = default;
};

using SharedDfa = std::shared_ptr<const Dfa>;

// What a text is read as: its UTF-8 encoding (str) or its bytes.
enum class TextMode : uint8_t { str = 0, bytes = 1 };

// Which side of a length bound a length automaton admits.
enum class LengthBound : uint8_t { at_most = 0, at_least = 1 };

// The joint alphabet of two automata: byte_classes maps each byte to its joint class, and
// pairs[j] is the (class in the first, class in the second) of joint class j, numbered in
// order of first appearance over the bytes 0..255.
struct JointClasses {
    std::array<uint16_t, 256> byte_classes{};
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
    size_t class_count() const { return pairs.size(); }
};

JointClasses merge_byte_classes(const std::array<uint16_t, 256>& a,
                                const std::array<uint16_t, 256>& b);

// The state pairs of a product walk. Pairs are numbered in order of discovery and expanded in
// that same order, so the pair being expanded always owns the next row of the product. The
// caller applies its own caps (and spending) between `find` and `add`.
class StatePairQueue {
public:
    // The number of (p, q), or absent when it was never added.
    std::optional<uint32_t> find(uint32_t p, uint32_t q) const;
    // Numbers a pair not yet added and queues it; answers its number.
    uint32_t add(uint32_t p, uint32_t q);
    size_t size() const { return pairs_.size(); }
    bool has_next() const { return next_ < pairs_.size(); }
    // The next pair to expand; its number is the count of pairs taken before it.
    std::pair<uint32_t, uint32_t> take() { return pairs_[next_++]; }

private:
    std::vector<std::pair<uint32_t, uint32_t>> pairs_;
    size_t next_ = 0;
    // Open addressing: slot holds the pair's number + 1, 0 when free.
    std::vector<uint32_t> index_;
    size_t slot_of(uint32_t p, uint32_t q) const;
    void grow();
};

// A queue holding the start pair (0, 0) as number 0.
StatePairQueue start_pair_queue();

// The canonical automaton of the same language. Never gives up; a malformed input (a class
// or target out of range, rows of the wrong length) is an internal fault.
Dfa minimize_dfa(Dfa dfa);

// The intersection and the union, canonical; absent when the product walk would number a
// state pair past `MAX_PRODUCT_STATES` (so at most 4096 product states), or when interrupted.
std::optional<SharedDfa> meet_dfas(const Dfa& a, const Dfa& b);
std::optional<SharedDfa> join_dfas(const Dfa& a, const Dfa& b);

// Every byte string `a` rejects (within all byte strings: in the str slot the result also
// holds byte strings that are not UTF-8, and the caller meets with `utf8_dfa` where that
// matters).
SharedDfa complement_dfa(const Dfa& a);

// The automaton of exactly one byte string.
SharedDfa exact_string_dfa(std::string_view bytes);

// The automaton of the texts a pattern matches as a whole, from the pattern engine's export
// (every whole-text match counts). `utf8` on: the UTF-8 encodings of the matched str values;
// off: the pattern is read as a bytes pattern. Absent when the engine refuses the pattern,
// cannot state it as a byte automaton, crosses a limit (`MAX_PATTERN_STATES`), or is interrupted.
std::optional<SharedDfa> compile_pattern_dfa(std::string_view text, bool utf8);
// The same, counting the work of the build on `poll`: absent as well once it says stop.
std::optional<SharedDfa> compile_pattern_dfa(std::string_view text, bool utf8, InterruptPoll& poll);

// The automaton of a stored pattern constraint, taken as the membership check reads it
// (unwrapped, anchored structurally, its folded flag group first). Built once per query while a
// `QueryAutomata` scope is open (query_automata.h).
std::optional<SharedDfa> pattern_dfa(std::string_view pattern, TextMode mode);

// The texts of at most / at least `n` units: code points (the three-byte forms of the
// surrogates included) for str, bytes for bytes. The automaton `compile_pattern_dfa` gives for
// `length_pattern_text` (bytes mode), built without the pattern engine; absent exactly when that
// one is, the minimal automaton having more than `MAX_PATTERN_STATES` + 1 states (and when
// interrupted).
std::optional<SharedDfa> length_pattern(uint64_t n, TextMode unit, LengthBound direction);
std::string length_pattern_text(uint64_t n, TextMode unit, LengthBound direction);

// Process-wide automata, built once at first use and never freed.
SharedDfa universal_dfa();  // every byte string: the full bytes slot
SharedDfa utf8_dfa();       // every UTF-8 encoding of a str, lone surrogates included

// True when no accepting state is reachable from state 0. A position past the transitions is
// an internal fault.
bool dfa_is_empty(const Dfa& dfa);

// Structural equality and the descriptor order, with a shortcut for one shared automaton.
bool dfa_eq(const Dfa& a, const Dfa& b);
std::strong_ordering cmp_dfa(const Dfa& a, const Dfa& b);

}  // namespace kestrune::descr
