// The value formatter: reprlib's text of a container, written only as far as a value text shows.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

namespace kestrune {

// The process-wide formatter, built on first use: a `reprlib.Repr` instance with the limits
// value texts use, whose `repr` gives plain reprlib's text as far as its first 81 characters
// (what follows them may read otherwise), so that cut to 80 characters it reads the same.
// nullptr with a Python error set when the build failed (the next call builds again); throws
// InternalFault when re-entered by the thread building it.
PyObject* value_formatter();

// The formatter's text of `value`, written without a call into Python code where that gives the
// very text the formatter writes (a list or tuple of lists, tuples, None, bools and small ints,
// as far as the formatter reads it, while reprlib's class holds the methods it held when the
// formatter was built); empty, with nothing done, where the formatter must write it or is not
// built yet.
std::optional<std::string> plain_formatted_text(PyObject* value);

// Whether the formatter's text of `value` runs nothing but the interpreter's own code: every
// object it reads (the items it shows, as deep as it shows them, and every key and element a dict
// or set is sorted by) is of an exact builtin scalar or container type. False where that is not
// known within a few thousand objects.
bool formatted_by_builtins_only(PyObject* value);

}  // namespace kestrune
