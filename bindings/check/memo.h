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
// - neither the computation nor anything before it in the walk was refused by the nesting limit,
//   the recursion limit or a loop (`limit_hits` is 0): those depend on where the walk stands,
//   not on the value alone;
// - the computation, replayed where the walk stands now, stays within both limits: each entry
//   keeps how much deeper it went (in walk levels, rounded up to the 32-level boundaries where
//   they are counted, and in recursion levels).
// A value is identified by its address: everything met by a walk stays alive for the walk, and
// nothing is freed or replaced without user code running.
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
    struct Entry {
        uintptr_t identity = 0;
        uint32_t definition = UINT32_MAX;  // UINT32_MAX: an empty slot
        uint8_t mode = 0;                  // the CheckMode the answer was computed in
        bool answer = false;
        uint32_t depth_height = 0;
        uint32_t guard_height = 0;
        uint64_t user_calls = 0;
        uint32_t report = 0;  // 1 + index into the reports; 0: none
    };

    const Entry* find(uintptr_t identity, uint32_t definition, uint8_t mode) const;
    // Stores `entry` (replacing an entry of the same key) with the violations of `report`, whose
    // paths lose their first `base` segments.
    void store(Entry entry, const Violation* report, size_t count, size_t base);
    const std::vector<Violation>& report_of(const Entry& e) const { return reports_[e.report - 1]; }

private:
    size_t slot_of(uintptr_t identity, uint32_t definition, uint8_t mode) const;
    void grow();

    std::vector<Entry> slots_;
    size_t size_ = 0;
    std::vector<std::vector<Violation>> reports_;
};

}  // namespace kestrune
