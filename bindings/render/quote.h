// The quoted form of record keys, attribute names and patterns inside messages and expected texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// Appends `text` (UTF-8) to `out` between double quotes: `"` and `\` get a backslash; tab,
// carriage return, line feed and NUL read `\t`, `\r`, `\n`, `\0`; every other character that is
// not printable or that extends a grapheme reads `\u{hex}` (lower-case, no leading zeros), so an
// invisible or combining character cannot hide in or fuse with the quote. A byte that is not
// part of valid UTF-8 reads `\u{fffd}`.
void append_quoted(std::string& out, std::string_view text);

// The quoted form of `text` as a new string.
std::string quoted_text(std::string_view text);

// Whether the quoted form writes code point `cp` as `\u{hex}` (before the four short escapes).
bool quote_escapes_code_point(uint32_t cp);

}  // namespace kestrune
