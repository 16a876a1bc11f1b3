// How much of the current thread's stack is left: the floor a deep recursion must stay above.
//
// Threads can be small (128 KiB is the default on some C libraries, and `threading.stack_size`
// sets any size), so a recursion bounded only by a level count can still run off the end of
// the stack. A recursive walk reads the thread's stack floor once at its entry and compares the
// address of a local with it as it descends; it refuses to go deeper than the floor rather than
// crash. The floor keeps `STACK_RESERVE` bytes above the true end of the stack for what runs
// below the deepest check (building a report, a call into user code).
//
// One mechanism serves every such recursion: a `StackFloor` read once where the walk starts and
// asked at each level. A walk that already has a sound "don't know" answer (a relation
// procedure's undecided, a translation's or the descriptor algebra's give-up) asks `reached()`
// and answers it; any other walk calls `check()`, which throws `StackExhausted`. A relation
// query catches that and answers undecided; the binding layer's entry frame raises
// `RecursionError` from it. A relation query that meets the floor either way ends there, with
// no later rule or stage trying a road that would meet it again (core/relate/context.h).
//
// Where the platform cannot tell the stack's bounds, the floor is 0 and nothing is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#if defined(__linux__) || defined(__APPLE__) || defined(__FreeBSD__)
#include <pthread.h>
#endif
#if defined(__FreeBSD__)
#include <pthread_np.h>
#endif

namespace kestrune {

inline constexpr std::size_t STACK_RESERVE = 32 * 1024;

// The address of the caller's frame: compared with a floor, it tells how deep the stack is.
[[gnu::always_inline]] inline std::uintptr_t stack_position() {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

namespace detail {

struct StackBounds {
    std::uintptr_t low = 0;  // 0: unknown
    std::uintptr_t high = 0;
};

// This thread's stack, [low, high) (stacks grow down on every platform the project builds for).
inline StackBounds read_stack_bounds() {
#if defined(__APPLE__)
    pthread_t self = pthread_self();
    const auto high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    return {high - pthread_get_stacksize_np(self), high};
#elif defined(__linux__) || defined(__FreeBSD__)
    pthread_attr_t attr;
#if defined(__linux__)
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
#else
    if (pthread_attr_init(&attr) != 0) return {};
    if (pthread_attr_get_np(pthread_self(), &attr) != 0) {
        pthread_attr_destroy(&attr);
        return {};
    }
#endif
    void* addr = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0) return {};
    const auto low = reinterpret_cast<std::uintptr_t>(addr);
    return {low, low + size};
#else
    return {};
#endif
}

}  // namespace detail

// The lowest frame address a recursion that starts here may reach; 0 when unknown. The bounds
// are read from the system once per thread. Code running on a stack of its own (a coroutine
// library's, say) is outside them: nothing is known there, and nothing is refused.
inline std::uintptr_t stack_floor_here() {
    static thread_local const detail::StackBounds bounds = detail::read_stack_bounds();
    const std::uintptr_t here = stack_position();
    if (bounds.low == 0 || here < bounds.low || here >= bounds.high) return 0;
    // Entered within the reserve already: the floor lies above, and the first check refuses.
    return bounds.low + STACK_RESERVE;
}

// A recursion stopped at the stack floor: too deep for what is left of this thread's stack.
class StackExhausted : public std::runtime_error {
public:
    StackExhausted() : std::runtime_error("the thread's stack is nearly used up") {}
};

[[noreturn, gnu::cold, gnu::noinline]] inline void throw_stack_exhausted() {
    throw StackExhausted();
}

// The floor of one recursive walk, read when the walk starts (a default-constructed value) and
// compared with the frame of each level as it descends. `none()` refuses nothing.
class StackFloor {
public:
    StackFloor() : floor_(stack_floor_here()) {}
    static constexpr StackFloor none() { return StackFloor(0); }

    // Whether the calling frame lies below the floor: the walk must go no deeper. (Always
    // inlined, so the frame compared is the caller's.)
    [[gnu::always_inline]] bool reached() const { return stack_position() < floor_; }
    // Throws `StackExhausted` when the floor is reached.
    [[gnu::always_inline]] void check() const {
        if (reached()) [[unlikely]]
            throw_stack_exhausted();
    }

private:
    explicit constexpr StackFloor(std::uintptr_t floor) : floor_(floor) {}
    std::uintptr_t floor_;
};

// A floor read the first time it is asked: for walks that mostly end at their first node (a
// comparison, a region mask, a disjointness test), which then never pay for reading the
// thread's stack bounds.
class LazyStackFloor {
public:
    bool reached() { return floor().reached(); }
    void check() { floor().check(); }

private:
    const StackFloor& floor() {
        if (!read_) {
            floor_ = StackFloor();
            read_ = true;
        }
        return floor_;
    }
    StackFloor floor_ = StackFloor::none();
    bool read_ = false;
};

}  // namespace kestrune
