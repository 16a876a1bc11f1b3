// The entry frame every method, slot and the module's execution step run inside.
//
// Binding code reports a Python error by throwing `ErrorAlreadySet` after setting it, and a
// broken invariant by throwing `InternalFault`; the frame turns both into the slot's failure
// value. Internal faults become the binding layer's internal-fault exception, which derives
// from BaseException so that `except Exception` in user code cannot swallow a bug. A recursion
// that reached the thread's stack floor (`StackExhausted`, core/util/stack.h) becomes
// `RecursionError`, as a Python recursion too deep for the interpreter would.
#pragma once

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "bindings/py/ref.h"
#include "core/util/fault.h"
#include "core/util/stack.h"

namespace kestrune::py {

namespace detail {
// Constant-initialised and trivially destructible, so an access needs no wrapper call. (The
// initial-exec model would be cheaper still, but it makes the loader put all of the module's
// thread-local storage, interner caches included, into the static block, which is too small.)
inline thread_local int attachment_count_slot = 0;
}  // namespace detail

// The number of nested entries on this thread while attached; -1 during a GC traversal, when
// entering the module is a fatal fault.
inline int& attachment_count() { return detail::attachment_count_slot; }

// Sets the internal-fault exception with `text` (or a generic text when empty).
void set_internal_fault(const char* text);

// The internal-fault exception class (kestrune.InternalFault), created on first use.
PyObject* internal_fault_type();

// Sets `RecursionError` for a recursion stopped at the thread's stack floor.
void set_stack_exhausted();

[[noreturn, gnu::cold, gnu::noinline]] inline void entered_during_traversal() {
    std::fputs("kestrune: entered during a garbage-collector traversal\n", stderr);
    std::abort();
}

// Runs `body` inside the entry frame; `failure` is returned when it throws. The frame reads
// the thread's attachment count once and keeps the reference: every membership call pays it.
template <class R, class F>
R guarded(R failure, F&& body) noexcept {
    int& count = attachment_count();
    if (count < 0) entered_during_traversal();
    ++count;
    struct Leave {
        int& count;
        ~Leave() { --count; }
    } leave{count};
    try {
        return body();
    } catch (const ErrorAlreadySet&) {
        if (!PyErr_Occurred()) set_internal_fault("an error was reported without an exception");
    } catch (const InternalFault& fault) {
        set_internal_fault(fault.what());
    } catch (const StackExhausted&) {
        set_stack_exhausted();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_fault(e.what());
    } catch (...) {
        set_internal_fault("");
    }
    return failure;
}

}  // namespace kestrune::py
