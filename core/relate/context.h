// The state one structural relation query threads through its procedures.
//
// A query owns one `WorkBudget`; every call of the subtype, inhabitation and member-split
// procedures spends a step, and a spent budget makes each further call answer undecided, so a
// large question degrades to "undecided", never to a wrong answer. Every few thousand steps the
// host's interrupt hook is asked; an interrupt spends the whole budget, so the query winds down
// at once with an undecided answer and the host reports the interrupt. The countdown is the one
// the query's text automata are built under (`descr::QueryAutomata`, opened for the query's
// lifetime), so an interrupt that stops an automaton build also spends the budget, and one the
// steps see makes every later build give up.
//
// The nesting of those calls on the C stack is bounded too: a query operand is not bounded in
// depth by the finish step, and unfolding back edges can nest deeply before any pair repeats, so
// past `MAX_RELATION_DEPTH` nested calls, or below the thread's stack floor (read when the query
// starts), a procedure answers undecided rather than run off the end of the stack.
//
// Meeting the stack floor ends the query, not just the call that met it: `meet_floor` marks the
// context and every later step is refused as if the budget were spent, so every later call
// answers undecided at once, and the driver (fallback.h) runs no later stage. Otherwise each
// level above the floor, handed an undecided answer, would try its other rules, and each of
// those would descend to the floor again: on a small thread, a query decided in a thousand
// steps with room would spend its whole budget of a million that way. The mark is set where a
// procedure's own nesting meets the floor (`DepthScope`) and where a stage catches
// `StackExhausted`; the bounded walks that keep a floor of their own and answer their own
// "don't know" (region masks, disjointness, ordered values) open no further roads and leave the
// query running. `MAX_RELATION_DEPTH` is a bound of the procedure, not of the thread, and still
// ends only the call that passes it.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/descr/query_automata.h"
#include "core/ir/node.h"
#include "core/relate/answers.h"
#include "core/relate/oracle.h"
#include "core/util/stack.h"

namespace kestrune::relate {

using DefinitionsView = std::span<const ir::SchemaNode>;

inline constexpr uint32_t MAX_RELATION_DEPTH = 1024;

struct RelationContext {
    Oracle& oracle;
    DefinitionsView definitions;
    WorkBudget& budget;
    uint32_t depth = 0;
    StackFloor stack_floor{};
    descr::QueryAutomata automata{};
    // Whether the query met the thread's stack floor: it answers undecided from then on.
    bool floor_met = false;

    // Ends the query at the stack floor: every later call answers undecided at once.
    void meet_floor() { floor_met = true; }

    // Spends one step of the budget; false when none is left or the query met the stack floor.
    // An interrupt spends them all.
    bool take_step() {
        if (floor_met || !budget.take()) return false;
        if (automata.poll().step()) budget.remaining = 0;
        return true;
    }
};

// One level of nesting for the scope's lifetime; `entered()` is false past the limit, below
// the stack floor (which ends the query: `meet_floor`) and once the query has met the floor.
class DepthScope {
public:
    explicit DepthScope(RelationContext& ctx) : ctx_(ctx), entered_(enter(ctx)) {
        if (entered_) ++ctx_.depth;
    }
    ~DepthScope() {
        if (entered_) --ctx_.depth;
    }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;
    bool entered() const { return entered_; }

private:
    static bool enter(RelationContext& ctx) {
        if (ctx.depth >= MAX_RELATION_DEPTH || ctx.floor_met) return false;
        if (!ctx.stack_floor.reached()) [[likely]]
            return true;
        ctx.meet_floor();
        return false;
    }

    RelationContext& ctx_;
    bool entered_;
};

// The definitions whose inhabitation is being decided, innermost last; a back edge met again
// counts as empty, since a value is finite and a cycle contributes none.
using InhabitationStack = std::vector<uint64_t>;

// The (lhs, rhs) pairs whose inclusion is being decided while back edges are unfolded; a pair
// met again counts as proved (coinduction). Copies share their children.
using AssumptionStack = std::vector<std::pair<ir::SchemaNode, ir::SchemaNode>>;

}  // namespace kestrune::relate
