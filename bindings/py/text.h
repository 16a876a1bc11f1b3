// Long str objects made and encoded piece by piece, with pending signals looked at between the
// pieces.
//
// Making a str is one call into the interpreter (decoding UTF-8, joining the lines of a message),
// and so is encoding one as UTF-8; no signal handler runs until it returns, and for tens of
// megabytes that is longer than a signal may wait. So a long str is made in pieces of at most
// TEXT_PIECE bytes, each by the interpreter's own call, with the poll asked between two, and the
// pieces are then copied into one str of the whole length and of the widest piece's kind (which
// is what the interpreter's join makes of them), the poll asked between two copies; a long str
// is encoded a slice of TEXT_PIECE characters at a time. They answer null (or nothing) with the
// Python error set when a call fails or when the poll says stop (a handler's exception is then
// set, and `poll.stopped()`); they may throw std::bad_alloc.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "bindings/py/ref.h"
#include "core/util/interrupt.h"

namespace kestrune::py {

// The most bytes of UTF-8 one piece is decoded from.
inline constexpr size_t TEXT_PIECE = size_t{1} << 18;

// A str of more bytes of UTF-8 than this is worth making in pieces: the interpreter makes a
// shorter one in a few milliseconds.
inline constexpr size_t LONG_TEXT = size_t{1} << 23;

// The str of `pieces` (exact str objects) one after the other.
Ref joined_text(std::span<const Ref> pieces, InterruptPoll& poll);

// The str of valid UTF-8 (or what the decoding's `errors` lets through); in pieces when longer
// than TEXT_PIECE.
Ref decoded_text(std::string_view utf8, InterruptPoll& poll, const char* errors = "strict");

// The str of ASCII bytes; copied in pieces when longer than TEXT_PIECE.
Ref ascii_text(std::string_view ascii, InterruptPoll& poll);

// A str of more characters than this is encoded in slices: the interpreter encodes a shorter
// one in a few milliseconds, and keeps the result for the next call.
inline constexpr Py_ssize_t LONG_ENCODING = Py_ssize_t{1} << 23;

// The UTF-8 of a str: the str's own (a compact ASCII str, or one that has cached it), made and
// cached by the interpreter for one of at most LONG_ENCODING characters, or encoded here in
// slices into a buffer of its own for a longer one (which the str does not keep: each call
// encodes it again, at the cost of the interpreter's one encoding).
struct Utf8 {
    std::string_view bytes;
    std::unique_ptr<char[]> own;  // holds `bytes` when encoded here
};
// Nothing with the interpreter's UnicodeEncodeError set when the str holds a lone surrogate.
std::optional<Utf8> utf8_of_str(PyObject* text, InterruptPoll& poll);

}  // namespace kestrune::py
