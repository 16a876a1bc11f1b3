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

    // Spends one step of the budget; false when none is left. An interrupt spends them all.
    bool take_step() {
        if (!budget.take()) return false;
        if (automata.poll().step()) budget.remaining = 0;
        return true;
    }
};

// One level of nesting for the scope's lifetime; `entered()` is false past the limit or below
// the stack floor.
class DepthScope {
public:
    explicit DepthScope(RelationContext& ctx)
        : ctx_(ctx), entered_(ctx.depth < MAX_RELATION_DEPTH && !ctx.stack_floor.reached()) {
        if (entered_) ++ctx_.depth;
    }
    ~DepthScope() {
        if (entered_) --ctx_.depth;
    }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;
    bool entered() const { return entered_; }

private:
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
