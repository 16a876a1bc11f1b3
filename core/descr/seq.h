// Sequence automata: the lists and tuples a sequence atom admits, read element by element.
//
// Layout of a `SeqAutomaton`, in the order its total order compares the fields:
//   states  per state, its transitions in stored order; each a label (optional shared table;
//           absent on the else edge) and a target state number
//   accept  one byte per state, 1 accepting; its length is the number of states
// State 0 is the start. An element follows the labelled transition whose label admits it, or
// the else edge when no label of the state admits it; with neither the sequence is rejected.
// Every construction keeps the labels of one state disjoint, so the automaton is deterministic.
// A state number past the end of `states` reads as a state without transitions, and one past the
// end of `accept` as a state that does not accept. Copying an automaton shares its labels.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "core/descr/shared_table.h"

namespace kestrune::descr {

struct SeqTransition {
    OptionalTable label;  // absent: the else edge
    uint32_t target = 0;

    bool is_else() const { return label == nullptr; }
};

struct SeqAutomaton {
    std::vector<std::vector<SeqTransition>> states;
    std::vector<uint8_t> accept;

    size_t state_count() const { return accept.size(); }
    std::span<const SeqTransition> transitions(uint32_t state) const {
        if (state >= states.size()) return {};
        return states[state];
    }
    bool accepts(uint32_t state) const { return state < accept.size() && accept[state] != 0; }

    // Every sequence: one accepting state whose only transition is an else edge to itself.
    static SeqAutomaton full() {
        SeqAutomaton a;
        a.states.push_back({SeqTransition{nullptr, 0}});
        a.accept.push_back(1);
        return a;
    }
};

// Structural equality and the total orders (labels compared by content); defined with the other
// descriptor orders.
bool operator==(const SeqTransition& a, const SeqTransition& b);
std::strong_ordering operator<=>(const SeqTransition& a, const SeqTransition& b);
bool operator==(const SeqAutomaton& a, const SeqAutomaton& b);
std::strong_ordering operator<=>(const SeqAutomaton& a, const SeqAutomaton& b);

}  // namespace kestrune::descr
