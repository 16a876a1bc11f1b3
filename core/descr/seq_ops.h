// Sequence automata: the list and tuple atoms built from item tables, their products, their
// canonical form and their emptiness.
//
// A `SeqAutomaton` (seq.h) reads a sequence element by element; each transition is labelled with
// a shared table of the elements it admits, and the else edge takes what no label of its state
// admits. Every automaton built here keeps the labels of one state pairwise disjoint and gives
// every state an else edge, so it is deterministic and complete: flipping its accept bytes
// complements it. An automaton handed in from elsewhere may lack else edges or name states past
// its vectors; such a state rejects every further element, and the operations here read it so.
//
// Operations that may give up answer `std::nullopt`, the algebra's give-up; the budget is spent
// through the table operations they call and, in the product, one step per new state pair.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/descr/table.h"
#include "core/descr/table_ops.h"
#include "core/relate/answers.h"

namespace kestrune::descr {

// The transitions of one step of a chain: the else edge to `next` alone when nothing lies
// outside `label`, otherwise `label` to `next` and the else edge to `dead`. Ticks the budget
// once and never gives up.
std::vector<SeqTransition> label_transitions(const SharedTable& label, uint32_t next,
                                             uint32_t dead);

// The table whose list (kind 6) or tuple (kind 7) slot holds the sequences whose i-th item lies
// in items[i] and whose further items lie in `tail` (none when `tail` is null); every other slot
// is empty. Absent for any other kind. The shared form lets a caller repeat one table without
// copying it.
std::optional<DescrTable> sequence_slot(std::span<const DescrTable> items, const DescrTable* tail,
                                        uint8_t kind);
std::optional<DescrTable> sequence_slot(std::span<const SharedTable> items, const SharedTable* tail,
                                        uint8_t kind);

// Per state, transitions to one target become one whose label is the join of theirs; an else
// edge absorbs every label to its target, and a join that gives up leaves both. Never gives up.
SeqAutomaton merge_parallel_transitions(SeqAutomaton automaton);

// The equivalent deterministic automaton over sets of the input's states, reachable from the
// start, labels of one target set joined and surely empty labels dropped. A state's labels are
// taken as disjoint; several else edges of one state take the same elements to all their
// targets. Absent when the labels cannot be met or the caps of a product are crossed.
std::optional<SeqAutomaton> determinize_seq_automaton(SeqAutomaton automaton);

// The canonical minimal form: transitions merged per target, surely empty labels dropped,
// states with equal behaviour merged, transitions sorted (labels by the table order, then
// target, the else edge last), states numbered breadth-first from 0 and unreachable ones
// dropped. Never gives up; minimising twice gives what minimising once gave.
SeqAutomaton minimize_seq_automaton(SeqAutomaton automaton);

// The elements an else edge among `transitions` admits: the complement of the join of the
// present labels (the full table for a list without labels). Absent when a join gives up.
std::optional<SharedTable> else_label(std::span<const SeqTransition> transitions);

// The intersection or union of two automata, in canonical form. Absent when the product would
// hold more than `MAX_PRODUCT_STATES` + 1 states, more than that many transitions in one state or
// more than `MAX_PRODUCT_TRANSITIONS` in all, when the budget is spent at a new state pair, or
// when a label or the determinisation gives up.
std::optional<SeqAutomaton> combine_seq_automata(const SeqAutomaton& a, const SeqAutomaton& b,
                                                 TableOp op);

// The complement: every state completed with an else edge (to a new rejecting sink when it has
// none), then every accept byte flipped. Never gives up and spends nothing.
SeqAutomaton complement_seq_automaton(const SeqAutomaton& automaton);

// Whether an accepting state is reachable from the start through edges whose labels are proved
// inhabited (sure) or not proved empty (possible). Never gives up.
enum class SeqSearch : uint8_t { possible = 0, sure = 1 };
bool seq_automaton_inhabited(const SeqAutomaton& automaton, SeqSearch mode);

// The answer of the sequence atom: inhabited when the sure search finds an accepting state,
// undecided when only the possible search does, empty otherwise.
relate::Inhabitation seq_atom_inhabited(const SeqAutomaton& automaton);

}  // namespace kestrune::descr
