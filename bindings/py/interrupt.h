// Pending signals during long work: the interrupt hook of the core, backed by the interpreter.
//
// Long loops, in the core (JSON parsing, pattern matching) and in the bindings (the membership
// walk), count their steps with `kestrune::InterruptPoll` (core/util/interrupt.h). Every few
// thousand steps it calls the hook installed here, which runs the interpreter's pending signal
// handlers. When a handler raises (KeyboardInterrupt from SIGINT, an alarm handler's
// exception), the hook answers true with that exception set: the loop stops with its failure
// answer, and its caller must hand the set exception on (`raise_if_interrupted` after a core
// call; the walk stores it as its pending exception whatever its type), never a False or a
// violation in its place.
#pragma once

#include <Python.h>

#include "core/util/interrupt.h"

namespace kestrune::py {

// Installs the hook; called once by the module's execution step.
void install_interrupt_hook();

// After a core call that answered its failure value: throws `ErrorAlreadySet` when the hook
// stopped it (a handler's exception is set).
void raise_if_interrupted();

}  // namespace kestrune::py
