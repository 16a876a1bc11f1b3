// Code point sets and the generated Unicode tables behind \d, \w, \s, case and \N{...}.
#include "core/regex/charset.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kestrune::regex {
namespace {
// One entry of a case-map table: `from` maps to `to`. `map_pair` binary-searches the table by
// `from`, so each table must be sorted by `from`, and a character with no entry maps to itself.
struct CpPair {
    uint32_t from;
    uint32_t to;
};
// `count` says how many of the two `cases` hold a value. `extra_cases` copies both slots whatever
// the count, and the caller reads only `count` of them.
struct ExtraCase {
    uint32_t key;
    int count;
    uint32_t cases[2];
};
// A family of names made of `prefix` followed by 4 to 6 hex digits. A name counts only when the
// digits' value lies within [lo, hi].
struct AlgorithmicName {
    const char* prefix;
    uint32_t lo;
    uint32_t hi;
};
// `offset` points into NAME_BLOB at a NUL-terminated name. `lookup_name` binary-searches these
// entries with strcmp, so they must be in strcmp order.
struct NameEntry {
    uint32_t offset;
    uint32_t cp;
};
#include "unicode_tables.inc"
}  // namespace

CharSet CharSet::of_runs(const CpRange* runs, size_t n) {
    CharSet s;
    s.runs_.assign(runs, runs + n);
    return s;
}

// Merging is deferred: runs are queued in `pending_` and marked dirty, so many adds cost one sort
// at the next `runs()`.
void CharSet::add(const CharSet& other) {
    const auto& r = other.runs();
    pending_.insert(pending_.end(), r.begin(), r.end());
    dirty_ = true;
}

// Sorts by start and merges runs that overlap or touch. For example, {5,9},{1,3},{4,4} sorts to
// {1,3},{4,4},{5,9}. Then 4 <= 3+1 gives {1,4}, and 5 <= 4+1 gives {1,9}.
void CharSet::normalise() const {
    if (!dirty_) return;
    runs_.insert(runs_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    dirty_ = false;
    std::sort(runs_.begin(), runs_.end(), [](CpRange a, CpRange b) { return a.lo < b.lo; });
    size_t out = 0;
    for (size_t i = 0; i < runs_.size(); ++i) {
        if (out > 0 && runs_[i].lo <= runs_[out - 1].hi + 1) {
            runs_[out - 1].hi = std::max(runs_[out - 1].hi, runs_[i].hi);
        } else {
            runs_[out++] = runs_[i];
        }
    }
    runs_.resize(out);
}

const std::vector<CpRange>& CharSet::runs() const {
    normalise();
    return runs_;
}

bool CharSet::contains(uint32_t c) const { return intersects(c, c); }

// `upper_bound` finds the first run starting above `hi`, so the run before it is the last that
// starts at or below `hi`. It is the only one that can reach `lo`. For example, with runs
// {1,3},{10,12} and the query [5,9], the search lands on {1,3}, and 3 < 5 gives false.
bool CharSet::intersects(uint32_t lo, uint32_t hi) const {
    const auto& r = runs();
    auto it =
        std::upper_bound(r.begin(), r.end(), hi, [](uint32_t v, CpRange x) { return v < x.lo; });
    if (it == r.begin()) return false;
    --it;
    return it->hi >= lo;
}

// Collects the gaps between runs within [0, max], and a run reaching `max` ends the scan. For
// example, runs {2,4} with max 10 give {0,1},{5,10}. Runs are appended already sorted and apart,
// so no normalising is needed.
CharSet CharSet::complement(uint32_t max) const {
    CharSet out;
    uint32_t next = 0;
    bool done = false;
    for (const auto& r : runs()) {
        if (r.lo > max) break;
        if (r.lo > next) out.runs_.push_back({next, r.lo - 1});
        if (r.hi >= max) {
            done = true;
            break;
        }
        next = r.hi + 1;
    }
    if (!done && next <= max) out.runs_.push_back({next, max});
    return out;
}

// Clips each overlapping run to [lo, hi]. The input is normal, so the output stays sorted and
// disjoint.
CharSet CharSet::intersect(uint32_t lo, uint32_t hi) const {
    CharSet out;
    for (const auto& r : runs()) {
        if (r.hi < lo || r.lo > hi) continue;
        out.runs_.push_back({std::max(r.lo, lo), std::min(r.hi, hi)});
    }
    return out;
}

namespace unicode {
namespace {
template <size_t N>
CharSet table_set(const CpRange (&t)[N]) {
    return CharSet::of_runs(t, N);
}

template <size_t N>
uint32_t map_pair(const CpPair (&t)[N], uint32_t c) {
    auto it = std::lower_bound(std::begin(t), std::end(t), c,
                               [](CpPair p, uint32_t v) { return p.from < v; });
    return (it != std::end(t) && it->from == c) ? it->to : c;
}

// Characters whose image under a case map differs from themselves, as a set.
template <size_t N>
CharSet changed_set(const CpPair (&t)[N]) {
    CharSet s;
    for (const auto& p : t) s.add(p.from);
    s.runs();
    return s;
}

template <size_t N>
CharSet preimage(const CpPair (&t)[N], const CharSet& changed, const CharSet& s) {
    // Unchanged characters map to themselves: keep those of s, then add every changed
    // character whose image lies in s.
    CharSet out;
    for (const auto& r : s.runs()) {
        uint32_t lo = r.lo;
        // The changed characters inside run r split it. For example, run {60,70} with changed
        // {65,66} keeps {60,64} and {67,70}.
        const CharSet moved = changed.intersect(r.lo, r.hi);
        for (const auto& c : moved.runs()) {
            if (c.lo > lo) out.add(lo, c.lo - 1);
            lo = c.hi + 1;
        }
        if (lo <= r.hi) out.add(lo, r.hi);
    }
    // Adds back each changed character whose image lands in s, wherever that character lies.
    for (const auto& p : t)
        if (s.contains(p.to)) out.add(p.from);
    out.runs();
    return out;
}

// Built once, on first use, as a function-local static.
const CharSet& lower_changed() {
    static const CharSet s = changed_set(LOWER_PAIRS);
    return s;
}
const CharSet& upper_changed() {
    static const CharSet s = changed_set(UPPER_PAIRS);
    return s;
}
// A character counts as cased when either case map moves it.
const CharSet& cased_set() {
    static const CharSet s = [] {
        CharSet c;
        c.add(lower_changed());
        c.add(upper_changed());
        c.runs();
        return c;
    }();
    return s;
}

const CharSet& id_start() {
    static const CharSet s = table_set(ID_START_RANGES);
    return s;
}
const CharSet& id_continue() {
    static const CharSet s = table_set(ID_CONTINUE_RANGES);
    return s;
}
}  // namespace

const CharSet& digit() {
    static const CharSet s = table_set(DIGIT_RANGES);
    return s;
}
const CharSet& word() {
    static const CharSet s = table_set(WORD_RANGES);
    return s;
}
const CharSet& space() {
    static const CharSet s = table_set(SPACE_RANGES);
    return s;
}

// The ASCII path skips the table search. `c | 0x20` folds an uppercase ASCII letter onto its
// lowercase one: 'A' (0x41) becomes 'a' (0x61).
bool is_word(uint32_t c) {
    if (c < 128)
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
    return word().contains(c);
}

uint32_t to_lower(uint32_t c) { return map_pair(LOWER_PAIRS, c); }
uint32_t to_upper(uint32_t c) { return map_pair(UPPER_PAIRS, c); }
bool is_cased(uint32_t c) { return cased_set().contains(c); }
bool any_cased(uint32_t lo, uint32_t hi) { return cased_set().intersects(lo, hi); }

// Returns 0 and leaves `out` untouched when `c` has no entry.
int extra_cases(uint32_t c, uint32_t out[2]) {
    for (const auto& e : EXTRA_CASES) {
        if (e.key == c) {
            out[0] = e.cases[0];
            out[1] = e.cases[1];
            return e.count;
        }
    }
    return 0;
}

CharSet lower_preimage(const CharSet& s) { return preimage(LOWER_PAIRS, lower_changed(), s); }
CharSet upper_preimage(const CharSet& s) { return preimage(UPPER_PAIRS, upper_changed(), s); }

// An empty name is refused. Otherwise the first code point must be in the start set and every
// later one in the continue set.
bool is_identifier(std::u32string_view name) {
    if (name.empty()) return false;
    if (!id_start().contains(name[0])) return false;
    for (size_t i = 1; i < name.size(); ++i)
        if (!id_continue().contains(name[i])) return false;
    return true;
}

// Only ASCII letters are uppercased, so matching is case-insensitive for those alone.
std::optional<uint32_t> lookup_name(std::string_view name) {
    std::string upper(name);
    for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    for (const auto& a : ALGORITHMIC_NAMES) {
        size_t plen = std::strlen(a.prefix);
        if (upper.size() <= plen || upper.compare(0, plen, a.prefix) != 0) continue;
        std::string_view hex(upper.data() + plen, upper.size() - plen);
        // A prefix match with a malformed or out-of-range suffix falls through to the next family,
        // then to the name table.
        if (hex.size() < 4 || hex.size() > 6) continue;
        uint32_t v = 0;
        bool ok = true;
        for (char ch : hex) {
            if (ch >= '0' && ch <= '9')
                v = v * 16 + static_cast<uint32_t>(ch - '0');
            else if (ch >= 'A' && ch <= 'F')
                v = v * 16 + static_cast<uint32_t>(ch - 'A' + 10);
            else
                ok = false;
        }
        if (ok && v >= a.lo && v <= a.hi) return v;
    }
    auto it = std::lower_bound(std::begin(NAME_ENTRIES), std::end(NAME_ENTRIES), upper,
                               [](const NameEntry& e, const std::string& v) {
                                   return std::strcmp(NAME_BLOB + e.offset, v.c_str()) < 0;
                               });
    // `lower_bound` gives only the first name not below `upper`, so an exact comparison is still
    // needed.
    if (it != std::end(NAME_ENTRIES) && upper == NAME_BLOB + it->offset) return it->cp;
    return std::nullopt;
}

}  // namespace unicode
}  // namespace kestrune::regex
