/* Counts calls of malloc, calloc and realloc, for the benchmark's allocation table.
 *
 * Preloaded (LD_PRELOAD) into a Python run with PYTHONMALLOC=malloc, so that every allocation of
 * the interpreter and of the extension goes through these functions; the benchmark reads the
 * counter with ctypes before and after a call. glibc only: the wrappers forward to the
 * allocator's own entry points, which avoids looking the next symbol up (that lookup itself
 * allocates). */
#include <stddef.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);

static unsigned long long calls;

unsigned long long kestrune_allocation_calls(void) { return calls; }

void* malloc(size_t n) {
    ++calls;
    return __libc_malloc(n);
}

void* calloc(size_t n, size_t size) {
    ++calls;
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t n) {
    ++calls;
    return __libc_realloc(p, n);
}
