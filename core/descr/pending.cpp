// Temporary definitions of declared descriptor operations whose real definitions have not landed
// yet: each raises an internal fault, so the library links while the algebra is being filled in.
// An operation's entry goes when its real definition lands; the file goes with the last entry.
#include <string>

#include "core/descr/table_ops.h"
#include "core/util/fault.h"

namespace kestrune::descr {

namespace {
// The name passed in opens the fault message, followed by ": not built yet". Marking this
// [[noreturn]] lets the value-returning stubs below end without a return statement.
[[noreturn]] void not_built(const char* name) {
    internal_fault(std::string(name) + ": not built yet");
}
}  // namespace

// Each stub leaves its parameters unnamed, ignores them and faults on every call, so no caller
// ever gets a result from one of these definitions.
DescrAtom full_atom(uint8_t) { not_built("full_atom"); }
DescrLine full_line(uint8_t) { not_built("full_line"); }
// Operations that return std::optional never return nullopt here; they fault instead, so a stub
// cannot be mistaken for an operation that simply gave up.
std::array<DescrLine, 2> complement_line(const DescrLine&, uint8_t) {
    not_built("complement_line");
}
std::optional<std::vector<DescrLine>> positive_slot_lines(std::span<const DescrLine>, uint8_t) {
    not_built("positive_slot_lines");
}
std::optional<DescrAtom> combine_atoms(const DescrAtom&, const DescrAtom&, TableOp) {
    not_built("combine_atoms");
}
std::optional<std::vector<DescrLine>> simplify_lines(std::vector<DescrLine>) {
    not_built("simplify_lines");
}
std::optional<std::vector<DescrLine>> meet_lines(std::span<const DescrLine>,
                                                 std::span<const DescrLine>) {
    not_built("meet_lines");
}
std::optional<DescrTable> combine_tables(const DescrTable&, const DescrTable&, TableOp) {
    not_built("combine_tables");
}
std::optional<SharedTable> meet_shared_tables(const SharedTable&, const SharedTable&) {
    not_built("meet_shared_tables");
}
DescrTable complement_table(const DescrTable&) { not_built("complement_table"); }
// The inhabitation stubs likewise fault rather than answering undecided, so no query result ever
// rests on an operation that is not built.
relate::Inhabitation decide_table_inhabited(const DescrTable&) {
    not_built("decide_table_inhabited");
}
relate::Inhabitation slot_inhabited(const DescrSlot&, uint8_t) { not_built("slot_inhabited"); }
relate::Inhabitation line_inhabited(const DescrLine&, uint8_t) { not_built("line_inhabited"); }
relate::Inhabitation atom_inhabited(const DescrAtom&) { not_built("atom_inhabited"); }
relate::Inhabitation refinements_inhabited(const DescrLine&, uint8_t) {
    not_built("refinements_inhabited");
}
relate::Inhabitation refinement_inhabited(const Refinement&, uint8_t) {
    not_built("refinement_inhabited");
}
bool line_is_empty(const DescrLine&) { not_built("line_is_empty"); }
DescrTable full_table() { not_built("full_table"); }
DescrTable full_slot_table(uint8_t) { not_built("full_slot_table"); }
DescrSlot line_from_atom(const DescrAtom&, std::span<const Refinement>, bool) {
    not_built("line_from_atom");
}
// This stub never touches the table passed in, so the table is unchanged whenever the fault is
// raised.
void set_slot_atom(DescrTable&, uint8_t, DescrAtom) { not_built("set_slot_atom"); }
DescrTable top_table_with_refinements(std::span<const Refinement>, bool) {
    not_built("top_table_with_refinements");
}

}  // namespace kestrune::descr
