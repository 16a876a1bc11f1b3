// Sets of code points as sorted runs, and the character tables the parser reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrune::regex {

inline constexpr uint32_t MAX_CODE_POINT = 0x10FFFF;

struct CpRange {
    uint32_t lo;
    uint32_t hi;  // inclusive
};

// A set of code points: sorted, disjoint, non-adjacent runs.
class CharSet {
public:
    CharSet() = default;
    static CharSet of_range(uint32_t lo, uint32_t hi) {
        CharSet s;
        s.runs_.push_back({lo, hi});
        return s;
    }
    static CharSet of_runs(const CpRange* runs, size_t n);

    void add(uint32_t lo, uint32_t hi) {
        pending_.push_back({lo, hi});
        dirty_ = true;
    }
    void add(uint32_t c) { add(c, c); }
    void add(const CharSet& other);
    // Normalises after a series of add() calls.
    const std::vector<CpRange>& runs() const;
    bool contains(uint32_t c) const;
    bool intersects(uint32_t lo, uint32_t hi) const;
    bool empty() const { return runs().empty(); }
    // Complement within [0, max].
    CharSet complement(uint32_t max) const;
    CharSet intersect(uint32_t lo, uint32_t hi) const;

private:
    void normalise() const;
    mutable std::vector<CpRange> runs_;
    mutable std::vector<CpRange> pending_;
    mutable bool dirty_ = false;
};

namespace unicode {

// The character classes of `re` for str patterns, taken from the building Python.
const CharSet& digit();
const CharSet& word();
const CharSet& space();
bool is_word(uint32_t c);

// `re`'s own case primitives: the simple lower case it compares under IGNORECASE, the
// upper case it uses for ranges beyond the BMP, whether a character has case at all,
// and the extra characters that share an upper case with a lower-case one.
uint32_t to_lower(uint32_t c);
uint32_t to_upper(uint32_t c);
bool is_cased(uint32_t c);
bool any_cased(uint32_t lo, uint32_t hi);
// Up to two extra lower-case characters equivalent to the lower-case `c`; returns count.
int extra_cases(uint32_t c, uint32_t out[2]);
// {d : to_lower(d) in s} and {d : to_upper(d) in s}.
CharSet lower_preimage(const CharSet& s);
CharSet upper_preimage(const CharSet& s);

// str.isidentifier() of a group name.
bool is_identifier(std::u32string_view name);
// unicodedata.lookup of a character name (case-insensitive); nullopt when unknown.
std::optional<uint32_t> lookup_name(std::string_view name);

}  // namespace unicode
}  // namespace kestrune::regex
