// Running one membership walk over a validator's root, for the entry points of every road.
#pragma once

#include <Python.h>

#include <vector>

#include "bindings/check/precompute.h"
#include "bindings/check/walk.h"
#include "bindings/validator.h"

namespace kestrune {

// Runs the walk over `value` in `mode` with the validator's tables (built first when needed).
// A fatal exception met by the walk is raised (py::ErrorAlreadySet); otherwise answers
// membership, with the violations of a non-member in `violations` (collecting modes).
template <class V>
[[gnu::always_inline]] inline bool run_walk(ValidatorObject* validator, V value, CheckMode mode,
                                            std::vector<Violation>& violations) {
    // Built tables never change again, so every call after the first pays one state read.
    const Precompute* tables =
        validator->cell.is_ready() ? validator->tables : ensure_precompute(validator);
    Path path;
    WalkShared shared(validator->payload.pool, validator->payload.definitions, tables);
    WalkContext ctx{path, violations, shared, mode};
    bool member = check_root(validator->payload.root, value, ctx);
    if (shared.pending.holds()) {
        shared.pending.restore();
        throw py::ErrorAlreadySet{};
    }
    return member;
}

// Boolean mode: whether `value` belongs to the validator; raises only a fatal exception.
template <class V>
[[gnu::always_inline]] inline bool is_member(ValidatorObject* validator, V value) {
    std::vector<Violation> none;
    return run_walk(validator, value, CheckMode::Boolean, none);
}

// The mode of a `fail_fast` argument (absent: collect); TypeError for anything but a bool.
CheckMode collecting_mode(const char* fname, PyObject* fail_fast);

// Collecting modes: returns for a member; raises the walk's fatal exception or the
// ValidationError of its violations.
void check_and_raise(ValidatorObject* validator, PyObject* value, CheckMode mode);

}  // namespace kestrune
