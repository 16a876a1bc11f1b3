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

// The lowest address of this thread's stack, or 0 when unknown (stacks grow down on every
// platform the project builds for).
inline std::uintptr_t read_stack_low() {
#if defined(__APPLE__)
    pthread_t self = pthread_self();
    return reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self)) -
           pthread_get_stacksize_np(self);
#elif defined(__linux__) || defined(__FreeBSD__)
    pthread_attr_t attr;
#if defined(__linux__)
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
#else
    if (pthread_attr_init(&attr) != 0) return 0;
    if (pthread_attr_get_np(pthread_self(), &attr) != 0) {
        pthread_attr_destroy(&attr);
        return 0;
    }
#endif
    void* addr = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? reinterpret_cast<std::uintptr_t>(addr) : 0;
#else
    return 0;
#endif
}

}  // namespace detail

// The lowest frame address a recursion on this thread may reach; 0 when unknown. Read from
// the system once per thread.
inline std::uintptr_t thread_stack_floor() {
    static thread_local std::uintptr_t floor = [] {
        const std::uintptr_t low = detail::read_stack_low();
        return low == 0 ? std::uintptr_t{0} : low + STACK_RESERVE;
    }();
    return floor;
}

}  // namespace kestrune
