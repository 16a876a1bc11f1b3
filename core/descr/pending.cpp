// Temporary definitions of declared descriptor operations whose real definitions have not landed
// yet: each raises an internal fault, so the library links while the algebra is being filled in.
// An operation's entry goes when its real definition lands; the file goes with the last entry.
#include <string>

#include "core/descr/length_tables.h"
#include "core/descr/seq_ops.h"
#include "core/descr/table_ops.h"
#include "core/util/fault.h"

namespace kestrune::descr {

namespace {
[[noreturn]] void not_built(const char* name) {
    internal_fault(std::string(name) + ": not built yet");
}
}  // namespace

std::vector<SeqTransition> label_transitions(const SharedTable&, uint32_t, uint32_t) {
    not_built("label_transitions");
}
std::optional<DescrTable> sequence_slot(std::span<const DescrTable>, const DescrTable*, uint8_t) {
    not_built("sequence_slot");
}
std::optional<DescrTable> sequence_slot(std::span<const SharedTable>, const SharedTable*, uint8_t) {
    not_built("sequence_slot");
}
SeqAutomaton merge_parallel_transitions(SeqAutomaton) { not_built("merge_parallel_transitions"); }
std::optional<SeqAutomaton> determinize_seq_automaton(SeqAutomaton) {
    not_built("determinize_seq_automaton");
}
SeqAutomaton minimize_seq_automaton(SeqAutomaton) { not_built("minimize_seq_automaton"); }
std::optional<SharedTable> else_label(std::span<const SeqTransition>) { not_built("else_label"); }
std::optional<SeqAutomaton> combine_seq_automata(const SeqAutomaton&, const SeqAutomaton&,
                                                 TableOp) {
    not_built("combine_seq_automata");
}
SeqAutomaton complement_seq_automaton(const SeqAutomaton&) {
    not_built("complement_seq_automaton");
}
bool seq_automaton_inhabited(const SeqAutomaton&, SeqSearch) {
    not_built("seq_automaton_inhabited");
}
relate::Inhabitation seq_atom_inhabited(const SeqAutomaton&) { not_built("seq_atom_inhabited"); }
std::optional<DescrTable> text_length_table(uint64_t, uint8_t, LengthBound) {
    not_built("text_length_table");
}
std::optional<DescrTable> sequence_length_table(uint64_t, uint8_t, LengthBound) {
    not_built("sequence_length_table");
}
DescrTable attribute_table(std::string_view, const DescrTable&, bool) {
    not_built("attribute_table");
}

}  // namespace kestrune::descr
