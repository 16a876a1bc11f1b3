// Bounded texts of Python values: what violations, compiler messages and schema reprs show.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The longest text, in Unicode scalar values, that `truncate_text` lets through unchanged.
inline constexpr size_t TEXT_LIMIT = 80;

// `text` when it holds at most TEXT_LIMIT characters, else its first TEXT_LIMIT characters and
// "..." (the cut is by code point, never inside a UTF-8 sequence).
std::string truncate_text(std::string_view text);

// The bounded text of `value`: containers go through the shared `reprlib` formatter, everything
// else through `repr()`. Empty when `repr()` raised, or when the formatter raised a fatal
// exception (KeyboardInterrupt, MemoryError ...) or a signal handler's, or when the `str()` of
// `repr()`'s result raised one of those; that exception is then the current Python error and the
// caller decides what to do with it. Any other failure is absorbed: a formatter that cannot be
// built or raises an ordinary exception falls back to `repr()`, and a `repr` result whose `str()`
// raises its own exception is reported to the unraisable hook and shown as
// "<unprintable {type} object>".
std::optional<std::string> repr_text(PyObject* value);

// `repr_text` of a container whose text the formatter writes without a call into Python code
// (formatter.h, `plain_formatted_text`), or empty.
std::optional<std::string> plain_container_text(PyObject* value);

// `repr_text`, never failing: "<unrepresentable>" when it found no text (the error, fatal or
// not, is dropped: for texts written where nothing can be raised).
std::string safe_repr(PyObject* value);

// The class's `__name__` when that is a str, else its `repr_text`, else "<unrepresentable>"; not
// shortened. Ordinary exceptions are absorbed; a fatal one (KeyboardInterrupt, MemoryError ...)
// is left set and `py::ErrorAlreadySet` thrown.
std::string class_name(PyObject* cls);

}  // namespace kestrune
