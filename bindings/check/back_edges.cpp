// Back edges of recursive schemas in the membership walk, with the guard against cyclic values.
//
// A back edge stands for a definition of the schema; checking it checks the definition's node
// against the same value. Two things can make that run forever or very deep: a value that
// contains itself (a list holding itself, checked against a recursive list schema), and a
// value nested far deeper than any sensible document. The `RecursionGuard` holds the (value
// identity, definition) pairs being unfolded on the current path from the root: meeting a pair
// again means the walk came back to the same value through the same definition, which can only
// repeat, so the check fails with `recursion_loop`; more than 128 open pairs fail with
// `recursion_limit`. The loop test comes first, so a cycle is named as a cycle even at the
// limit.
//
// The scan is linear; 128 pairs at most keep it short. The guard's vector is borrowed only for
// the scan, push and pop, never across the nested check: Python code run inside (a predicate
// validating another value) starts walks of its own with guards of their own, so a second
// borrow of one guard can only be a broken invariant.
#include "bindings/check/checks.h"
#include "core/util/fault.h"

namespace kestrune {

using ir::SchemaNode;

inline constexpr size_t MAX_RECURSION_DEPTH = 128;

namespace {

class GuardBorrow {
public:
    explicit GuardBorrow(RecursionGuard& guard) : guard_(guard) {
        if (guard_.borrowed)
            internal_fault("the recursion guard of a membership walk was borrowed twice");
        guard_.borrowed = true;
    }
    ~GuardBorrow() { guard_.borrowed = false; }
    GuardBorrow(const GuardBorrow&) = delete;
    GuardBorrow& operator=(const GuardBorrow&) = delete;
    std::vector<std::pair<uintptr_t, uint64_t>>& pairs() { return guard_.pairs; }

private:
    RecursionGuard& guard_;
};

enum class GuardAnswer : uint8_t { Entered, Loop, Limit };

GuardAnswer enter(RecursionGuard& guard, uintptr_t identity, uint64_t definition) {
    GuardBorrow borrow(guard);
    auto& pairs = borrow.pairs();
    for (const auto& p : pairs)
        if (p.first == identity && p.second == definition) return GuardAnswer::Loop;
    if (pairs.size() >= MAX_RECURSION_DEPTH) return GuardAnswer::Limit;
    if (pairs.capacity() == 0) pairs.reserve(16);
    pairs.emplace_back(identity, definition);
    return GuardAnswer::Entered;
}

void leave(RecursionGuard& guard) {
    GuardBorrow borrow(guard);
    borrow.pairs().pop_back();
}

template <class V>
[[gnu::cold, gnu::noinline]] void push_guard_violation(WalkContext& ctx, GuardAnswer answer,
                                                       V value) {
    if (!ctx.collecting()) return;
    if (answer == GuardAnswer::Loop)
        push_violation(ctx, ViolationCode::RecursionLoop, "a finite (non-cyclic) value", value);
    else
        push_violation(ctx, ViolationCode::RecursionLimit,
                       "at most " + std::to_string(MAX_RECURSION_DEPTH) + " levels of recursion",
                       value);
}

}  // namespace

template <class V>
bool check_back_edge(const SchemaNode& node, V value, WalkContext& ctx) {
    const uint64_t definition = node.word;
    if (definition >= ctx.shared.definitions.size())
        internal_fault("the membership walk met a back edge to a definition that does not exist");
    GuardAnswer answer = enter(ctx.shared.guard, value.identity(), definition);
    if (answer != GuardAnswer::Entered) {
        push_guard_violation(ctx, answer, value);
        return false;
    }
    bool member = check_node(ctx.shared.definitions[definition], value, ctx);
    leave(ctx.shared.guard);
    return member;
}

KESTRUNE_INSTANTIATE_CHECK(check_back_edge)

}  // namespace kestrune
