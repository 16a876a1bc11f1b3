// Parse error codes of the JSON parser, their message texts and the "line {} column {}" position rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/interrupt.h"

namespace kestrune::json {

// One code per message. The twenty grammar messages are fixed texts; `builder_failed` means a
// builder hook refused (for example an allocation failure in the Python builder) and carries
// the builder's own exception, so its text is only a fallback.
enum class ErrorCode : std::uint8_t {
    none = 0,
    eof_while_parsing_list,
    eof_while_parsing_object,
    eof_while_parsing_string,
    eof_while_parsing_value,
    expected_colon,
    expected_list_comma_or_end,
    expected_object_comma_or_end,
    expected_ident,
    expected_value,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    invalid_unicode_code_point,
    control_character_while_parsing_string,
    key_must_be_a_string,
    lone_leading_surrogate_in_hex_escape,
    trailing_comma,
    trailing_characters,
    unexpected_end_of_hex_escape,
    recursion_limit_exceeded,
    builder_failed,
};

// The outcome of one parse. `index` is the byte index of the byte that shows the error, or the
// input length when the input ended too early.
struct ParseResult {
    ErrorCode code = ErrorCode::none;
    std::size_t index = 0;

    bool ok() const { return code == ErrorCode::none; }
    explicit operator bool() const { return ok(); }
};

// The message text of a code, as it appears before " at ".
std::string_view error_message(ErrorCode code);

struct TextPosition {
    std::size_t line;
    std::size_t column;
};

// Line and column of a byte index: lines count newline bytes from 1; inside the input the column
// is 1-based and a newline belongs to the line it opens (column 0); at or past the end the column
// is the length of the last line. With a poll, the bytes before the index, which may be tens of
// megabytes, are gone through asking it every so often; once it says stop, the answer is of no
// use.
TextPosition text_position(std::string_view input, std::size_t index,
                           InterruptPoll* poll = nullptr);

// "{message} at line {L} column {C}"; of no use once `poll` says stop, as above.
std::string error_text(std::string_view input, ParseResult result, InterruptPoll* poll = nullptr);

}  // namespace kestrune::json
