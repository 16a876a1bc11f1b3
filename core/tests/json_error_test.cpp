// The line/column rule of JSON error positions.
#include <gtest/gtest.h>

#include <string>

#include "core/json/error.h"

namespace kestrune::json {
namespace {

// One row: the input, a byte index into it, and the 1-based line and the column that index must
// map to.
struct PositionCase {
    const char* name;
    std::string input;
    std::size_t index;
    std::size_t line;
    std::size_t column;
};

const PositionCase POSITION_CASES[] = {
    {"empty_input_end", "", 0, 1, 0},
    {"first_byte", "abc", 0, 1, 1},
    {"last_byte", "abc", 2, 1, 3},
    {"end_of_single_line", "abc", 3, 1, 3},
    {"past_the_end_counts_as_end", "abc", 99, 1, 3},
    {"newline_byte_opens_its_line", "ab\ncd", 2, 2, 0},
    {"byte_after_newline", "ab\ncd", 3, 2, 1},
    {"third_line", "a\nb\ncde", 6, 3, 3},
    {"end_after_trailing_newline", "ab\n", 3, 2, 0},
    {"end_of_third_line", "a\nb\ncde", 7, 3, 3},
    {"carriage_return_is_no_newline", "a\r\rb", 3, 1, 4},
    {"crlf_counts_once", "a\r\nb", 3, 2, 1},
};

class JsonPositionTest : public ::testing::TestWithParam<PositionCase> {};

TEST_P(JsonPositionTest, CountsLinesAndColumns) {
    const PositionCase& c = GetParam();
    const TextPosition pos = text_position(c.input, c.index);
    EXPECT_EQ(pos.line, c.line);
    EXPECT_EQ(pos.column, c.column);
}

INSTANTIATE_TEST_SUITE_P(JsonPositions, JsonPositionTest, ::testing::ValuesIn(POSITION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Index 6 is the x: seven bytes counted, one newline among them, three bytes after it.
TEST(JsonErrorText, JoinsMessageAndPosition) {
    EXPECT_EQ(error_text("[1,\n  x]", {ErrorCode::expected_value, 6}),
              "expected value at line 2 column 3");
    EXPECT_EQ(error_text("", {ErrorCode::eof_while_parsing_value, 0}),
              "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace kestrune::json
