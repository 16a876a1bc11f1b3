// The answers a walk remembers: (definition, value) pairs it has decided, to answer them again.
//
// Why. A union retries its members on the same value, and a record's report walks a field again
// after its boolean pass; below a back edge each retry can hold further retries, so a walk over
// a recursive schema can take time exponential in the depth of the value (a union of two list
// members over a deeply nested list, say). Remembering the answer of each back edge for each
// value it has met makes every such walk polynomial.
//
// When an answer may be reused. Exactly when recomputing it would give the same answer, make the
// same calls into user code and report the same violations:
// - no user code ran while it was computed (`WalkShared::user_calls` did not move), so skipping
//   the computation skips no call, and none has run since, so the value cannot have changed;
// - nothing in the computation was refused as a loop, and nothing in the walk so far either;
// - the computation, replayed where the walk stands now, meets each limit exactly where it met
//   it before: when it was refused by the nesting limit, the walk stands at the same level as
//   then; when it was not, it stays below the limit from here (each entry keeps how much deeper
//   it went, as far as the 32-level boundaries where levels are counted tell); the same for the
//   recursion limit and the recursion levels. An answer found again counts, for the computation
//   around it, as the computation it stands for: as deep, and met by the same limits.
// A replayed computation can then differ from the remembered one only where it meets a pair the
// guard holds now and did not hold then, which takes a cycle through the value. For the walk to
// have come here along such a cycle, something on the way must have been refused: by a loop,
// which the rules exclude, or by a limit at a place the remembered computation passed too, one
// level or more higher up, where it would then have been refused as well, or found too deep to
// replay here.
// A value is identified by its address: everything met by a walk stays alive for the walk, and
// nothing is freed or replaced without user code running.
//
// So an entry is of one of three classes:
// - Fits: the computation met no limit; it holds wherever it still fits within both limits;
// - Exact: it met a limit; it holds at the very same walk level and recursion level (the key
//   carries them), where every limit falls exactly where it fell;
// - Refusal: a "no" of boolean mode from a monotone definition (schema_facts.h) that met a
//   limit; limits only add refusals, so it also holds at every place at least as deep in both
//   measures. The entry keeps the shallowest such place.
//
// What is stored: the answer in boolean mode; in the collecting modes also the violations, with
// paths relative to the back edge's own path, so a report found again is appended under the
// current path. Entries are made only while some enclosing check may try the same values again
// (`WalkShared::retries`), so a walk that never retries stores nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "bindings/check/violation.h"

namespace kestrune {

class WalkMemo {
public:
    enum class Class : uint32_t { Fits = 0, Exact = 1, Refusal = 2 };

    // The part of an entry's key beside value and definition: the CheckMode the answer was
    // computed in, the class, and for an exact entry the walk level and recursion level.
    static uint32_t kind(uint8_t mode, Class c, uint64_t depth = 0, uint32_t levels = 0) {
        uint32_t k = mode | (static_cast<uint32_t>(c) << 2);
        if (c == Class::Exact) k |= static_cast<uint32_t>(depth) << 4 | levels << 14;
        return k;
    }

    struct Entry {
        uintptr_t identity = 0;
        uint32_t definition = UINT32_MAX;  // UINT32_MAX: an empty slot
        uint32_t kind = 0;
        bool answer = false;
        uint64_t depth = 0;   // Refusal: the walk level it was decided at
        uint32_t levels = 0;  // Refusal: the recursion level it was decided at
        // How much deeper the computation went: walk levels (as far as the 32-level boundaries
        // record them; up to 31 more may lie between) and recursion levels.
        uint32_t depth_height = 0;
        uint32_t guard_height = 0;
        uint64_t user_calls = 0;
        uint32_t report = 0;  // 1 + index into the reports; 0: none
    };

    const Entry* find(uintptr_t identity, uint32_t definition, uint32_t kind) const;
    // Stores `entry` (replacing an entry of the same key) with the violations of `report`, whose
    // paths lose their first `base` segments.
    void store(Entry entry, const Violation* report, size_t count, size_t base);
    const std::vector<Violation>& report_of(const Entry& e) const { return reports_[e.report - 1]; }

private:
    size_t slot_of(uintptr_t identity, uint32_t definition, uint32_t kind) const;
    void grow();

    std::vector<Entry> slots_;
    size_t size_ = 0;
    std::vector<std::vector<Violation>> reports_;
};

}  // namespace kestrune
