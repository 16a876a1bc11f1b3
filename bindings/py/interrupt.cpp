// The interrupt hook of the core, backed by the interpreter's signal handling.
#include "bindings/py/interrupt.h"

#include "bindings/py/entry.h"
#include "bindings/py/ref.h"

namespace kestrune::py {

namespace {

// Only a thread inside one of the module's entries is attached to the interpreter and may run
// handlers; core loops reached in any other way (a C++ test, a detached wait) just go on.
// `PyErr_CheckSignals` does nothing off the main thread, where handlers never run.
bool interpreter_signals_raised() { return attachment_count() > 0 && PyErr_CheckSignals() != 0; }

}  // namespace

void install_interrupt_hook() { set_interrupt_hook(&interpreter_signals_raised); }

void raise_if_interrupted() {
    if (PyErr_Occurred()) throw ErrorAlreadySet{};
}

}  // namespace kestrune::py
