// The descriptor algebra's per-thread step counter, its query windows, and the caps of the
// whole algebra.
//
// Every descriptor operation either answers exactly or gives up; a give-up is an absent result
// (`std::nullopt`) that every caller passes up unchanged, and the relation query turns it into
// "undecided". Work is bounded by a per-thread counter rather than a context passed along,
// because the operations call each other in cycles (a table meet meets lines, which meet atoms,
// which meet the tables inside them) and threading a budget through every signature would buy
// nothing: all work of one query runs on its own thread. Outside a query window the counter is
// effectively unlimited; a window sets it to `DESCR_QUERY_BUDGET` and restores the saved value
// on every exit, exceptions included, so windows nest and the outer count never sees inner work.
//
// Those cycles nest as deep as the tables do, so the window also holds the thread's stack
// floor (core/util/stack.h): below it a step that may give up gives up, and the operations
// that never give up take their own way out (an emptiness test answers undecided, a
// complement leaves a slot negated). Outside every window nothing is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/util/stack.h"

namespace kestrune::descr {

inline constexpr uint64_t DESCR_UNLIMITED = std::numeric_limits<uint64_t>::max();
inline constexpr uint64_t DESCR_QUERY_BUDGET = 4096;

// Caps: each operation's own code says where it checks them.
inline constexpr size_t MAX_LINES = 256;                  // members of a normalised union
inline constexpr uint32_t MAX_PRODUCT_STATES = 4095;      // largest state number of a product
inline constexpr size_t MAX_PRODUCT_TRANSITIONS = 65536;  // transitions of a product
inline constexpr uint32_t MAX_MODULUS = 4096;             // modulus of an integer set
inline constexpr uint32_t MAX_PATTERN_STATES = 4095;  // largest state number of a pattern automaton
inline constexpr uint32_t TRANSLATE_FUEL = 64;        // nodes one translation may visit
inline constexpr uint32_t TRANSLATE_DEPTH = 5;        // nesting one translation may enter

namespace detail {
inline thread_local uint64_t descr_budget = DESCR_UNLIMITED;
inline thread_local StackFloor descr_floor = StackFloor::none();
}  // namespace detail

// Whether the caller is below the stack floor of the open window, too deep to go on.
[[gnu::always_inline]] inline bool descr_stack_exhausted() { return detail::descr_floor.reached(); }

// The step of an operation that may give up for work: false (and nothing spent) at 0, and
// below the window's stack floor.
inline bool take_descr_step() {
    uint64_t& left = detail::descr_budget;
    if (left == 0 || descr_stack_exhausted()) return false;
    --left;
    return true;
}

// The step of an operation that never gives up for work: spends when it can, goes on at 0.
inline void tick_descr_step() {
    uint64_t& left = detail::descr_budget;
    if (left != 0) --left;
}

inline uint64_t descr_budget_left() { return detail::descr_budget; }

// A query window: the counter holds `budget` for the window's lifetime and its saved value
// afterwards, whatever ends the window; so does the stack floor, read when the window opens.
class DescrWindow {
public:
    explicit DescrWindow(uint64_t budget = DESCR_QUERY_BUDGET)
        : saved_(detail::descr_budget), saved_floor_(detail::descr_floor) {
        detail::descr_budget = budget;
        detail::descr_floor = StackFloor();
    }
    ~DescrWindow() {
        detail::descr_budget = saved_;
        detail::descr_floor = saved_floor_;
    }
    DescrWindow(const DescrWindow&) = delete;
    DescrWindow& operator=(const DescrWindow&) = delete;

private:
    uint64_t saved_;
    StackFloor saved_floor_;
};

}  // namespace kestrune::descr
