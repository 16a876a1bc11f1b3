// Declared descriptor operations whose definitions have not landed yet: each throws, so that main
// links while the operations that call one another are built in parallel. An entry goes when its
// real definition lands; the file goes with the last entry.
#include "core/descr/refinement_ops.h"
#include "core/descr/set_ops.h"
#include "core/util/fault.h"

namespace kestrune::descr {

// Refinement parts.
RefinementUnion class_refinement(relate::ClassInfo) {
    internal_fault("class_refinement: not built yet");
}
RefinementUnion negate_refinement(const Refinement&) {
    internal_fault("negate_refinement: not built yet");
}
std::optional<Refinement> conjoin_refinements(const Refinement&, const Refinement&) {
    internal_fault("conjoin_refinements: not built yet");
}
std::optional<RefinementUnion> positive_refinements(std::span<const Refinement>, bool) {
    internal_fault("positive_refinements: not built yet");
}
std::optional<RefinementUnion> simplify_refinement_union(RefinementUnion) {
    internal_fault("simplify_refinement_union: not built yet");
}
bool refinement_classes_conflict(const Refinement&) {
    internal_fault("refinement_classes_conflict: not built yet");
}
bool refinement_unsatisfiable(const Refinement&) {
    internal_fault("refinement_unsatisfiable: not built yet");
}
relate::Inhabitation refinement_union_status(std::span<const Refinement>, bool) {
    internal_fault("refinement_union_status: not built yet");
}
std::optional<RefinementUnion> meet_refinement_unions(std::span<const Refinement>,
                                                      std::span<const Refinement>) {
    internal_fault("meet_refinement_unions: not built yet");
}
ClassSet union_class_sets(const ClassSet&, const ClassSet&) {
    internal_fault("union_class_sets: not built yet");
}

// Shared tables, set lines and set atoms.
SharedTable complement_shared_table(const SharedTable&) {
    internal_fault("complement_shared_table: not built yet");
}
std::optional<OptionalTable> meet_optional_tables(const OptionalTable&, const OptionalTable&) {
    internal_fault("meet_optional_tables: not built yet");
}
Inclusion table_included(const OptionalTable&, const OptionalTable&) {
    internal_fault("table_included: not built yet");
}
std::optional<SharedTable> join_shared_tables(const SharedTable&, const SharedTable&) {
    internal_fault("join_shared_tables: not built yet");
}
std::vector<SetLine> top_set_lines() { internal_fault("top_set_lines: not built yet"); }
std::vector<SetLine> complement_set_line(const SetLine&) {
    internal_fault("complement_set_line: not built yet");
}
SetAtom complement_set_atom(const SetAtom&) {
    internal_fault("complement_set_atom: not built yet");
}
RecordAtom complement_record_atom(const RecordAtom&) {
    internal_fault("complement_record_atom: not built yet");
}
std::optional<std::vector<SetLine>> simplify_set_lines(std::vector<SetLine>) {
    internal_fault("simplify_set_lines: not built yet");
}
std::optional<std::vector<SetLine>> meet_set_lines(std::span<const SetLine>,
                                                   std::span<const SetLine>) {
    internal_fault("meet_set_lines: not built yet");
}
std::optional<SetAtom> meet_set_atoms(const SetAtom&, const SetAtom&) {
    internal_fault("meet_set_atoms: not built yet");
}
std::optional<std::vector<SetLine>> normalize_set_atom(const SetAtom&) {
    internal_fault("normalize_set_atom: not built yet");
}
relate::Inhabitation set_atom_inhabited(const SetAtom&) {
    internal_fault("set_atom_inhabited: not built yet");
}

}  // namespace kestrune::descr
