// Message texts of the JSON parser's errors and the line/column rule of their positions.
#include "core/json/error.h"

#include <cstring>

namespace kestrune::json {

// Maps each parser error code to a fixed message; the returned views point at string literals, so
// they stay valid for the whole program.
std::string_view error_message(ErrorCode code) {
    switch (code) {
        case ErrorCode::none:
            return "no error";
        case ErrorCode::eof_while_parsing_list:
            return "EOF while parsing a list";
        case ErrorCode::eof_while_parsing_object:
            return "EOF while parsing an object";
        case ErrorCode::eof_while_parsing_string:
            return "EOF while parsing a string";
        case ErrorCode::eof_while_parsing_value:
            return "EOF while parsing a value";
        case ErrorCode::expected_colon:
            return "expected `:`";
        case ErrorCode::expected_list_comma_or_end:
            return "expected `,` or `]`";
        case ErrorCode::expected_object_comma_or_end:
            return "expected `,` or `}`";
        case ErrorCode::expected_ident:
            return "expected ident";
        case ErrorCode::expected_value:
            return "expected value";
        case ErrorCode::invalid_escape:
            return "invalid escape";
        case ErrorCode::invalid_number:
            return "invalid number";
        case ErrorCode::number_out_of_range:
            return "number out of range";
        case ErrorCode::invalid_unicode_code_point:
            return "invalid unicode code point";
        case ErrorCode::control_character_while_parsing_string:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case ErrorCode::key_must_be_a_string:
            return "key must be a string";
        case ErrorCode::lone_leading_surrogate_in_hex_escape:
            return "lone leading surrogate in hex escape";
        case ErrorCode::trailing_comma:
            return "trailing comma";
        case ErrorCode::trailing_characters:
            return "trailing characters";
        case ErrorCode::unexpected_end_of_hex_escape:
            return "unexpected end of hex escape";
        case ErrorCode::recursion_limit_exceeded:
            return "recursion limit exceeded";
        case ErrorCode::builder_failed:
            return "value could not be built";
    }
    // Reached only for a code value outside the enumerators listed above, such as one cast from an
    // integer.
    return "unknown error";
}

TextPosition text_position(std::string_view input, std::size_t index, InterruptPoll* poll) {
    // Newlines up to and including the byte at `index` count, so an error on a newline byte
    // lands on the line that newline opens, at column 0.
    constexpr std::size_t PIECE = std::size_t{1} << 20;  // bytes gone through between two asks
    // An index at or past the end scans the whole input instead.
    const std::size_t last = index < input.size() ? index + 1 : input.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    const char* base = input.data();
    const char* p = base;
    const char* stop = base + last;
    while (p < stop) {
        // Each piece is capped at PIECE bytes, so the interrupt poll is asked at least once per
        // mebibyte scanned.
        const char* piece_end = stop - p > static_cast<std::ptrdiff_t>(PIECE) ? p + PIECE : stop;
        while (p < piece_end) {
            // memchr jumps straight to the next newline in the piece instead of testing byte by
            // byte.
            const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(piece_end - p));
            if (hit == nullptr) {
                p = piece_end;
                break;
            }
            p = static_cast<const char*>(hit) + 1;
            ++line;
            line_start = static_cast<std::size_t>(p - base);
        }
        // The poll is asked only between pieces while bytes remain; on an interrupt the scan stops
        // and answers the line reached so far with column 0.
        if (p < stop && poll && poll->check_now()) return {line, 0};
    }
    if (index < input.size()) return {line, index + 1 - line_start};
    // Past the end, the column is the length of the last line, e.g. 2 for "ab\ncd" at index 5, the
    // same as at index 4.
    return {line, input.size() - line_start};
}

// Builds "<message> at line L column C"; the poll is passed on, so an interrupted scan yields
// column 0 in the text.
std::string error_text(std::string_view input, ParseResult result, InterruptPoll* poll) {
    const TextPosition pos = text_position(input, result.index, poll);
    std::string out(error_message(result.code));
    out += " at line ";
    out += std::to_string(pos.line);
    out += " column ";
    out += std::to_string(pos.column);
    return out;
}

}  // namespace kestrune::json
