// Record lines: the dict values one member of a record atom admits, with their literal keys.
//
// Layout of a `RecordLine` (the order its total order compares the parts is named, catch_alls,
// exists):
//   exists      vector of ExistsEntry, sorted by `cmp_exists_entry`, no two equal: demands that
//               the dict hold some key of a kind outside a set of keys, with its value in a table
//   catch_alls  nine RecordValue, one per key kind (see CATCH_ALL_KINDS): what every key of that
//               kind that the line does not name asks of its value
//   named       ordered map RecordKey -> RecordValue: what the line asks under each literal key
// A dict belongs to the line when every named key it holds has its value in the key's table and
// every required named key is there, every other key has its value in its kind's catch-all
// table, and every exists entry is met. The line is a value: copying it copies the containers
// and the key bytes, and shares the tables.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/descr/kinds.h"
#include "core/descr/shared_table.h"
#include "core/relate/answers.h"

namespace kestrune::descr {

// A literal dict key: None, a bool, a signed 64-bit int, or a byte string that is the UTF-8 of a
// `str` key (kind 4) or a `bytes` key (kind 5).
//
// The order: the variant first (none < bool < int < byte string), then false before true, ints
// as signed numbers, byte strings by unsigned bytes with a proper prefix first and, at equal
// bytes, by kind code. Twins (false and 0, true and 1) are one key to a Python dict but two keys
// in this order: a line may name both, and the operations that must know say so.
class RecordKey {
public:
    enum class Variant : uint8_t { none = 0, boolean = 1, integer = 2, byte_string = 3 };

    static RecordKey none() { return RecordKey(Variant::none, 0, 0, {}); }
    static RecordKey of_bool(bool value) { return RecordKey(Variant::boolean, value, 0, {}); }
    static RecordKey of_int(int64_t value) { return RecordKey(Variant::integer, 0, value, {}); }
    static RecordKey of_str(std::string_view utf8) {
        return RecordKey(Variant::byte_string, KIND_STR, 0, std::string(utf8));
    }
    static RecordKey of_bytes(std::string_view bytes) {
        return RecordKey(Variant::byte_string, KIND_BYTES, 0, std::string(bytes));
    }

    Variant variant() const { return variant_; }
    // The kind code of the key: 0 None, 1 bool, 2 int, 4 str, 5 bytes.
    uint8_t kind_code() const;
    bool bool_value() const { return small_ != 0; }
    int64_t int_value() const { return integer_; }
    std::string_view bytes() const { return bytes_; }

    // The other key of a twin pair (false <-> 0, true <-> 1), if this key has one.
    std::optional<RecordKey> twin() const;
    // Whether a Python dict takes the two keys for one: equal keys or twins.
    bool same_dict_key(const RecordKey& other) const;

    friend bool operator==(const RecordKey& a, const RecordKey& b) = default;
    friend std::strong_ordering operator<=>(const RecordKey& a, const RecordKey& b);

private:
    RecordKey(Variant variant, uint8_t small, int64_t integer, std::string bytes)
        : variant_(variant), small_(small), integer_(integer), bytes_(std::move(bytes)) {}

    // Every field a variant does not use stays zero, so the defaulted equality is the key
    // equality.
    Variant variant_;
    uint8_t small_;  // the bool byte, or the kind code of a byte string
    int64_t integer_;
    std::string bytes_;
};

inline uint8_t RecordKey::kind_code() const {
    switch (variant_) {
        case Variant::none:
            return KIND_NONE;
        case Variant::boolean:
            return KIND_BOOL;
        case Variant::integer:
            return KIND_INT;
        case Variant::byte_string:
            return small_;
    }
    return KIND_OTHER;
}

inline std::optional<RecordKey> RecordKey::twin() const {
    if (variant_ == Variant::boolean) return of_int(small_);
    if (variant_ == Variant::integer && (integer_ == 0 || integer_ == 1))
        return of_bool(integer_ == 1);
    return std::nullopt;
}

inline bool RecordKey::same_dict_key(const RecordKey& other) const {
    if (*this == other) return true;
    std::optional<RecordKey> t = twin();
    return t && *t == other;
}

inline std::strong_ordering operator<=>(const RecordKey& a, const RecordKey& b) {
    if (auto c = a.variant_ <=> b.variant_; c != 0) return c;
    switch (a.variant_) {
        case RecordKey::Variant::none:
            return std::strong_ordering::equal;
        case RecordKey::Variant::boolean:
            return a.small_ <=> b.small_;
        case RecordKey::Variant::integer:
            return a.integer_ <=> b.integer_;
        case RecordKey::Variant::byte_string:
            // `std::string_view` compares its chars as unsigned bytes, a proper prefix first.
            if (int c = std::string_view(a.bytes_).compare(b.bytes_); c != 0)
                return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
            return a.small_ <=> b.small_;
    }
    return std::strong_ordering::equal;
}

// The nine key kinds a record line keeps a catch-all for, by catch-all slot: None, bool, int,
// float, str, bytes, tuple, frozenset and every other hashable object. Lists, sets and dicts
// cannot be dict keys and have no slot.
inline constexpr size_t CATCH_ALL_COUNT = 9;
inline constexpr std::array<uint8_t, CATCH_ALL_COUNT> CATCH_ALL_KINDS = {
    KIND_NONE,  KIND_BOOL,  KIND_INT,       KIND_FLOAT, KIND_STR,
    KIND_BYTES, KIND_TUPLE, KIND_FROZENSET, KIND_OTHER};

using RecordKeySet = std::set<RecordKey>;

// A demand that the dict hold at least one key of the kind at catch-all slot `slot` that is not
// in `excluded` and whose value lies in `table` (absent: any value).
struct ExistsEntry {
    uint64_t slot = 0;
    OptionalTable table;
    RecordKeySet excluded;
};

struct RecordLine {
    std::vector<ExistsEntry> exists;
    std::array<RecordValue, CATCH_ALL_COUNT> catch_alls;
    std::map<RecordKey, RecordValue> named;

    // The line of every dict: no demand, every catch-all (absent, optional), no named key.
    static RecordLine top();
};

inline RecordLine RecordLine::top() {
    RecordLine line;
    for (RecordValue& v : line.catch_alls) v = RecordValue{nullptr, true};
    return line;
}

// The record atom: the union of its lines, or with `negated` every dict outside that union.
struct RecordAtom {
    std::vector<RecordLine> lines;
    bool negated = false;
};

// Structural equality and the total orders (tables compared by content); defined with the other
// descriptor orders.
bool operator==(const ExistsEntry& a, const ExistsEntry& b);
std::strong_ordering operator<=>(const ExistsEntry& a, const ExistsEntry& b);
bool operator==(const RecordLine& a, const RecordLine& b);
std::strong_ordering operator<=>(const RecordLine& a, const RecordLine& b);
bool operator==(const RecordAtom& a, const RecordAtom& b);
std::strong_ordering operator<=>(const RecordAtom& a, const RecordAtom& b);

// --- Key lookups --------------------------------------------------------------------------------
// They read lines, spend no budget and never give up.

// The catch-all slot of a key kind code: 0 None, 1 bool, 2 int, 3 float, 4 str, 5 bytes, 7 tuple
// -> 6, 9 frozenset -> 7. Every other code (list, set, dict, other objects) has none here; the
// translation of key clauses alone puts other objects at slot 8.
std::optional<size_t> record_catch_all_slot(uint8_t kind);

// What the line asks of the value under an unnamed key of the kind: the catch-all of its slot,
// or for a code without a slot the empty table with `optional` set (no such key may be there).
RecordValue record_kind_slot(const RecordLine& line, uint8_t kind);

// What the line asks under the key: its named entry (exactly this key; a twin is another key),
// else the catch-all of the key's kind.
RecordValue record_value_for_key(const RecordLine& line, const RecordKey& key);

// Whether the named entry asks of its key exactly what the catch-all of its kind asks of every
// unnamed key of that kind, so that dropping it changes nothing.
bool is_redundant_key(const RecordLine& line, const RecordKey& key, const RecordValue& value);

// Drops every redundant named entry of the line.
void drop_redundant_keys(RecordLine& line);

// Whether some key of `keys` is the twin of k (false and 0, true and 1).
bool has_twin_key(std::span<const RecordKey> keys, const RecordKey& k);

// The top line with every named key of the line listed as (absent, optional): every dict again,
// naming the same keys.
RecordLine record_line_of_keys(const RecordLine& line);

// The named keys that could be the key the entry demands: of the entry's kind and not excluded,
// in key order.
std::vector<RecordKey> record_keys_for_entry(const RecordLine& line, const ExistsEntry& entry);

// --- The record-line algebra --------------------------------------------------------------------
// Results that may give up are `std::optional`: absent when the descriptor budget ran out, a
// table operation below gave up, or a normalised union would keep more than `MAX_LINES` lines.

// The normal form of a union of lines: redundant keys dropped, surely empty lines dropped, sorted
// by the line order, duplicates dropped. Absent when more than `MAX_LINES` remain.
std::optional<std::vector<RecordLine>> simplify_record_lines(std::vector<RecordLine> lines);

// The meet of two unions of lines: the pairwise product, in normal form.
std::optional<std::vector<RecordLine>> meet_record_lines(std::span<const RecordLine> left,
                                                         std::span<const RecordLine> right);

// The complement of one line within all dicts, as a union (not normalised). Never gives up;
// ticks the budget once per present table it complements.
std::vector<RecordLine> negate_record_line(const RecordLine& line);

// The meet of two record atoms, as a positive atom.
std::optional<RecordAtom> meet_record_atoms(const RecordAtom& left, const RecordAtom& right);

// The atom as a positive union: its lines when positive (as they are); for a negated atom the top
// line met with the negation of each of its lines.
std::optional<std::vector<RecordLine>> normalize_record_atom(const RecordAtom& atom);

// Whether some dict Python can build belongs to the line. Never gives up.
relate::Inhabitation record_line_inhabited(const RecordLine& line);

// Whether some dict belongs to the atom: the lines of its positive form, first inhabited wins.
relate::Inhabitation record_atom_inhabited(const RecordAtom& atom);

}  // namespace kestrune::descr
