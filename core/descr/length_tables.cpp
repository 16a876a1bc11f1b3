// Tables of length bounds and attribute fields, built from the automata and table operations.
#include "core/descr/length_tables.h"

#include <limits>
#include <string>
#include <vector>

#include "core/descr/seq_ops.h"
#include "core/descr/table_ops.h"

namespace kestrune::descr {

namespace {

// A chain longer than this many items is not built: a bound past it gives up.
constexpr uint64_t MAX_LENGTH_ITEMS = 4096;

}  // namespace

std::optional<DescrTable> text_length_table(uint64_t n, uint8_t kind, LengthBound direction) {
    if (kind != KIND_STR && kind != KIND_BYTES) return std::nullopt;
    std::optional<SharedDfa> dfa =
        length_pattern(n, kind == KIND_STR ? TextMode::str : TextMode::bytes, direction);
    if (!dfa) return std::nullopt;
    DescrTable table;
    set_slot_atom(table, kind, DescrAtom(std::move(*dfa)));
    return table;
}

std::optional<DescrTable> sequence_length_table(uint64_t n, uint8_t kind, LengthBound direction) {
    if (kind != KIND_LIST && kind != KIND_TUPLE) return std::nullopt;
    if (direction == LengthBound::at_most) {
        // At most n items: the kind's sequences outside "at least n + 1". The chain's automaton
        // is complete, so flipping its accept bytes complements it within the kind; that is the
        // meet of the full slot with the table's complement, without a product to run.
        if (n == std::numeric_limits<uint64_t>::max()) return std::nullopt;
        std::optional<DescrTable> longer =
            sequence_length_table(n + 1, kind, LengthBound::at_least);
        if (!longer) return std::nullopt;
        const DescrSlot& slot = longer->slot_of_kind(kind);
        SeqAutomaton shorter =
            slot.lines.empty()
                ? SeqAutomaton::full()
                : complement_seq_automaton(std::get<SeqAutomaton>(slot.lines[0].atom));
        DescrTable table;
        set_slot_atom(table, kind, DescrAtom(minimize_seq_automaton(std::move(shorter))));
        return table;
    }
    if (n > MAX_LENGTH_ITEMS) return std::nullopt;
    const SharedTable full = share_table(full_table());
    const std::vector<SharedTable> items(n, full);
    return sequence_slot(std::span<const SharedTable>(items), &full, kind);
}

DescrTable attribute_table(std::string_view name, const DescrTable& value, bool optional) {
    Refinement r;
    r.attributes.emplace(std::string(name),
                         AttributeLiteral{share_table(DescrTable(value)), optional});
    return top_table_with_refinements(std::span<const Refinement>(&r, 1), false);
}

}  // namespace kestrune::descr
