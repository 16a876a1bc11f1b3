// How much of the current thread's stack is left: the floor a deep recursion must stay above.
//
// Threads can be small (128 KiB is the default on some C libraries, and `threading.stack_size`
// sets any size), so a recursion bounded only by a level count can still run off the end of
// the stack. A recursive walk reads the thread's stack floor once at its entry and compares the
// address of a local with it as it descends; it refuses to go deeper than the floor rather than
// crash. The floor keeps `STACK_RESERVE` bytes above the true end of the stack for what runs
// below the deepest check (building a report, a call into user code).
//
// Where the platform cannot tell the stack's bounds, the floor is 0 and nothing is refused.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace kestrune
