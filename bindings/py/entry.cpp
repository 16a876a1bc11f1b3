// The entry frame and the internal-fault exception.
#include "bindings/py/entry.h"

#include <cstdio>
#include <cstdlib>

#include "bindings/py/once.h"

namespace kestrune::py {

namespace {
// Never destroyed: process-wide cells must not release Python objects after finalisation.
OnceValue<Ref>& fault_type_cell = *new OnceValue<Ref>();
}  // namespace

PyObject* internal_fault_type() {
    Ref* cls = fault_type_cell.get([](Ref& out) {
        PyObject* t = PyErr_NewExceptionWithDoc(
            "kestrune.InternalFault",
            "A broken invariant inside kestrune. This is a bug; please report it with the text.",
            PyExc_BaseException, nullptr);
        if (!t) return false;
        out = Ref::steal(t);
        return true;
    });
    return cls ? cls->get() : nullptr;
}

void set_internal_fault(const char* text) {
    if (!text || !*text) text = "kestrune internal fault";
    PyObject* type = internal_fault_type();
    if (!type) {
        // A fault while converting a fault: nothing sound is left to report it with.
        std::fprintf(stderr, "kestrune: could not raise internal fault: %s\n", text);
        std::abort();
    }
    PyErr_SetString(type, text);
}

void set_stack_exhausted() {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded (the thread's stack is nearly used up)");
}

}  // namespace kestrune::py
