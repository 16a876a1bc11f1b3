// Running one membership walk over a validator's root, for the entry points of every road.
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "bindings/check/precompute.h"
#include "bindings/check/walk.h"
#include "bindings/validator.h"

namespace kestrune {

// Runs the walk over `value` in `mode` with the validator's tables (built first when needed).
// A fatal exception met by the walk is raised (py::ErrorAlreadySet); otherwise answers
// membership, with the findings of a non-member in `found` (collecting modes).
//
// In a collecting mode, when checking the root runs no user code, membership is answered first
// in boolean mode and only a non-member is walked again to collect its violations: a member
// costs what `is_valid` costs, and nobody can tell the difference. `known_outsider` says the
// caller has already found the value outside. Where the root may run user code, one collecting
// walk decides: a second walk would ask that code again about what the first asked, or the first
// would have to remember every answer for a second walk that a member never needs. A collecting
// walk costs a member what a boolean one does (checks build nothing until something fails, and a
// union whose members cannot meet each other's values asks none of them twice).
template <class V>
[[gnu::always_inline]] inline bool run_walk(ValidatorObject* validator, V value, CheckMode mode,
                                            Findings& found, bool known_outsider = false,
                                            bool* overlapping = nullptr) {
    // Every call after the first pays one state read, and one look at each answer about a class
    // the tables rest on (most schemas rest on none).
    std::shared_ptr<const Precompute> held;
    const Precompute* tables = call_tables(validator, held);
    WalkShared shared(validator->payload.pool, validator->payload.definitions, tables,
                      tables ? tables->lookups : nullptr);
    // A JSON tree's conversions keep the objects this walk may ask for again (conversions.h),
    // which its retrying checks tell.
    struct Attached {
        V value;
        ~Attached() {
            if constexpr (!V::is_python)
                if (value.conversions) value.conversions->attach(nullptr);
        }
    } attached{value};
    if constexpr (!V::is_python)
        if (value.conversions) {
            value.conversions->attach(&shared);
            shared.conversions = value.conversions;
        }
    // Only back edges keep answers, where a check that may retry stands open: a boolean walk has
    // such checks where the tables say so, a collecting one also where it reports after a
    // boolean pass.
    const bool recursive = V::is_python && !validator->payload.definitions.empty();
    bool member = false;
    bool outside = known_outsider;
    if (mode != CheckMode::Boolean && !known_outsider && tables && tables->root_quiet) {
        shared.judges_sharing = recursive && tables->boolean_retries;
        WalkContext first{found, shared, CheckMode::Boolean};
        member = check_root(validator->payload.root, value, first);
        outside = !member;
    }
    if (!member && !shared.stop) {
        shared.judges_sharing =
            recursive && (mode != CheckMode::Boolean || !tables || tables->boolean_retries);
        // Known outside: the root's check need not look for an admitting alternative.
        if (outside) shared.outsider_depth = 1;
        shared.ghosting = mode == CheckMode::FailFast;
        WalkContext ctx{found, shared, mode};
        member = check_root(validator->payload.root, value, ctx);
        write_pending_texts(shared);
    }
    if (shared.pending.holds()) {
        shared.pending.restore();
        throw py::ErrorAlreadySet{};
    }
    if (overlapping) *overlapping = shared.overlapping;
    return member;
}

// Boolean mode: whether `value` belongs to the validator; raises only a fatal exception.
template <class V>
[[gnu::always_inline]] inline bool is_member(ValidatorObject* validator, V value) {
    Findings none;
    return run_walk(validator, value, CheckMode::Boolean, none);
}

// The mode of a `fail_fast` argument (absent: collect); TypeError for anything but a bool.
CheckMode collecting_mode(const char* fname, PyObject* fail_fast);

// Collecting modes: returns for a member; raises the walk's fatal exception or the
// ValidationError of its violations.
void check_and_raise(ValidatorObject* validator, PyObject* value, CheckMode mode,
                     bool known_outsider = false);

}  // namespace kestrune
