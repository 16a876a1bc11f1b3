// Polling for interrupts from long loops of the core, through a hook the host installs.
//
// The core has no Python dependency, yet a long parse or match must let a signal handler's
// exception (KeyboardInterrupt, an alarm) surface within milliseconds. So the host installs one
// process-wide hook (the bindings install one that runs the interpreter's pending signal
// handlers); a loop counts its steps with an `InterruptPoll` and calls the hook every
// `INTERRUPT_POLL_STEPS` steps. The hook answers true when the work must stop; the core then
// gives up with its ordinary failure answer and the host, which knows why, reports its own
// error (the bindings find the handler's exception set). Without a hook nothing ever stops.
//
// Cost: one decrement and a predictable branch per step; the hook itself is called a few
// hundred times a second at most on a busy loop.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrune {

// Answers true when the current work must stop. Called on the thread doing the work.
using InterruptHook = bool (*)();

namespace detail {
inline std::atomic<InterruptHook> interrupt_hook{nullptr};
}  // namespace detail

inline void set_interrupt_hook(InterruptHook hook) {
    detail::interrupt_hook.store(hook, std::memory_order_release);
}

// Asks the hook now; false without a hook.
inline bool interrupt_requested() {
    const InterruptHook hook = detail::interrupt_hook.load(std::memory_order_acquire);
    return hook != nullptr && hook();
}

// Steps between two calls of the hook; a step is a value, a byte or a node, whatever the loop
// counts, and each costs at most a few hundred nanoseconds.
inline constexpr uint32_t INTERRUPT_POLL_STEPS = 4096;

// A countdown for one loop (or one whole walk): `step()` is true when the work must stop. Once
// the hook has said stop, every later step says so too without asking again, so several loops
// of one piece of work can share a poll and all wind down after one interrupt (the hook runs
// the handlers, and a handler that has raised has nothing left to say on a second call).
class InterruptPoll {
public:
    bool step(uint32_t steps = 1) {
        if (left_ > steps) {
            left_ -= steps;
            return false;
        }
        if (stopped_) return true;
        left_ = INTERRUPT_POLL_STEPS;
        if (interrupt_requested()) {
            stopped_ = true;
            left_ = 0;
        }
        return stopped_;
    }
    // Counts `steps` and answers true where that leaves the countdown running; false, counting
    // nothing, where the step is one that `step` must take (the hook is due, or said stop). A hot
    // recursion tests this before its own call, so that a call to the hook happens only in an
    // out-of-line frame, and its own frame keeps no argument across one.
    bool step_quietly(uint32_t steps = 1) {
        if (left_ <= steps) return false;
        left_ -= steps;
        return true;
    }
    // Asks the hook at once, whatever is left of the countdown: before a piece of work that
    // may be long on its own (a pattern's automaton), so a signal that came during the steps
    // before it is seen before the work starts rather than a few thousand steps into it.
    bool check_now() {
        left_ = 0;
        return step();
    }
    // Whether the hook has said stop to this poll.
    bool stopped() const { return stopped_; }

private:
    uint32_t left_ = INTERRUPT_POLL_STEPS;
    bool stopped_ = false;
};

}  // namespace kestrune
