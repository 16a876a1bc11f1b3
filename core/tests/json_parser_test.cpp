// Tables for the JSON parser: every error message with its position, acceptance against what
// Python's json module accepts, the builder event protocol and the nesting limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/json/error.h"
#include "core/json/parser.h"
#include "core/json/tree.h"

namespace kestrune::json {
namespace {

// ---- Rendering a tree the way the expected texts were written --------------------------------
// Expected values were computed with Python: json.loads on the UTF-8 decoded input (constants
// refused), then rendered with None/True/False as null/true/false, ints in decimal, floats as
// '%.17g', strings and keys with json.dumps (ASCII escapes), dicts in their own key order.

void render_string(std::string_view utf8, std::string& out) {
    static const char* HEX = "0123456789abcdef";
    auto unit = [&](unsigned u) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(u >> shift) & 0xF];
    };
    out += '"';
    // Decodes one UTF-8 sequence per pass. The lead byte alone picks the length and continuation
    // bytes are read unchecked, so the text must be well-formed UTF-8; it is only given the
    // strings and keys of a parse that succeeded.
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp;
        std::size_t len;
        // Below 0x80 is one byte, below 0xE0 two, below 0xF0 three, otherwise four; the mask keeps
        // the lead byte's payload bits.
        if (c < 0x80) {
            cp = c, len = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1F, len = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F, len = 3;
        } else {
            cp = c & 0x07, len = 4;
        }
        // Each continuation byte adds its low six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
        i += len;
        // The seven short escapes json.dumps uses; '/' is not one of them, so an input \/ renders
        // as a bare slash (y_string_simple_escapes).
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (cp >= 0x20 && cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            unit(cp);
        } else {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    out += '"';
}

// Writes a value in the form the expected texts use, with no spaces; it recurses once per nesting
// level, which the parser's limit of 200 levels bounds.
void render(const Value& v, std::string& out) {
    switch (v.kind()) {
        case Kind::null:
            out += "null";
            return;
        case Kind::boolean:
            out += v.boolean() ? "true" : "false";
            return;
        case Kind::int64:
            out += std::to_string(v.int64());
            return;
        // A big_int carries its digits as text, written unchanged, so integers past 64 bits
        // compare digit for digit with Python's unbounded ints, as in y_number_past_int_max.
        case Kind::big_int:
            out += v.text();
            return;
        // %.17g is the format the expected floats were written in: 17 significant digits, so 0.1
        // renders as 0.10000000000000001, 1e22 as 1e+22 and -0.0 as -0; 40 bytes hold the longest
        // such text.
        case Kind::float64: {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.17g", v.float64());
            out += buf;
            return;
        }
        case Kind::string:
            render_string(v.text(), out);
            return;
        case Kind::array: {
            out += '[';
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) out += ',';
                render(v.items()[i], out);
            }
            out += ']';
            return;
        }
        // Members are written in stored order with no merging, so y_object_duplicate_key expecting
        // {"a":3,"b":2} requires the tree itself to keep a repeated key once, at its first place,
        // with its last value.
        case Kind::object: {
            out += '{';
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) out += ',';
                render_string(v.members()[i].key.text(), out);
                out += ':';
                render(v.members()[i].value, out);
            }
            out += '}';
            return;
        }
    }
}

// Returns the rendering as a new string, the form the tests compare with the Python texts.
std::string render(const Value& v) {
    std::string out;
    render(v, out);
    return out;
}

// ---- The twenty messages ---------------------------------------------------------------------

struct MessageCase {
    const char* name;
    std::string input;
    ErrorCode code;
    // The whole text error_text gives for the failed parse, message and line/column together, so a
    // row checks the error's index as well as its code.
    const char* text;
};

const MessageCase MESSAGE_CASES[] = {
    {"eof_list", "[1", ErrorCode::eof_while_parsing_list,
     "EOF while parsing a list at line 1 column 2"},
    {"eof_list_open_only", "[", ErrorCode::eof_while_parsing_list,
     "EOF while parsing a list at line 1 column 1"},
    {"eof_list_third_line", "[\n1,\n2", ErrorCode::eof_while_parsing_list,
     "EOF while parsing a list at line 3 column 1"},
    {"eof_object", "{\"a\":1", ErrorCode::eof_while_parsing_object,
     "EOF while parsing an object at line 1 column 6"},
    {"eof_object_after_key", "{\"a\"", ErrorCode::eof_while_parsing_object,
     "EOF while parsing an object at line 1 column 4"},
    {"eof_object_after_comma", "{\"a\":1,", ErrorCode::eof_while_parsing_object,
     "EOF while parsing an object at line 1 column 7"},
    {"eof_string", "\"abc", ErrorCode::eof_while_parsing_string,
     "EOF while parsing a string at line 1 column 4"},
    {"eof_string_in_escape", "\"\\u00", ErrorCode::eof_while_parsing_string,
     "EOF while parsing a string at line 1 column 5"},
    {"eof_value_empty", "", ErrorCode::eof_while_parsing_value,
     "EOF while parsing a value at line 1 column 0"},
    {"eof_value_after_newline", "[1,\n", ErrorCode::eof_while_parsing_value,
     "EOF while parsing a value at line 2 column 0"},
    {"eof_value_in_literal", "fals", ErrorCode::eof_while_parsing_value,
     "EOF while parsing a value at line 1 column 4"},
    {"eof_value_in_number", "[1e", ErrorCode::eof_while_parsing_value,
     "EOF while parsing a value at line 1 column 3"},
    {"expected_colon", "{\"a\" 1}", ErrorCode::expected_colon, "expected `:` at line 1 column 6"},
    {"expected_list_comma", "[1 2]", ErrorCode::expected_list_comma_or_end,
     "expected `,` or `]` at line 1 column 4"},
    {"expected_list_comma_third_line", "[\n1,\n2 3]", ErrorCode::expected_list_comma_or_end,
     "expected `,` or `]` at line 3 column 3"},
    {"expected_object_comma", "{\"a\":1 \"b\":2}", ErrorCode::expected_object_comma_or_end,
     "expected `,` or `}` at line 1 column 8"},
    {"expected_ident", "trux", ErrorCode::expected_ident, "expected ident at line 1 column 4"},
    {"expected_ident_null", "[nulL]", ErrorCode::expected_ident,
     "expected ident at line 1 column 5"},
    {"expected_value", "]", ErrorCode::expected_value, "expected value at line 1 column 1"},
    {"expected_value_nan", "[NaN]", ErrorCode::expected_value, "expected value at line 1 column 2"},
    {"invalid_escape", "\"\\x\"", ErrorCode::invalid_escape, "invalid escape at line 1 column 3"},
    {"invalid_escape_hex_digit", "\"\\u00g0\"", ErrorCode::invalid_escape,
     "invalid escape at line 1 column 6"},
    {"invalid_number_leading_zero", "01", ErrorCode::invalid_number,
     "invalid number at line 1 column 2"},
    {"invalid_number_minus_infinity", "-Infinity", ErrorCode::invalid_number,
     "invalid number at line 1 column 2"},
    {"invalid_number_dot", "[1.]", ErrorCode::invalid_number, "invalid number at line 1 column 4"},
    {"number_out_of_range", "[1e400]", ErrorCode::number_out_of_range,
     "number out of range at line 1 column 6"},
    {"invalid_code_point_lone_trailing", "\"\\udc00\"", ErrorCode::invalid_unicode_code_point,
     "invalid unicode code point at line 1 column 7"},
    {"invalid_code_point_bad_utf8", "\"a\xff\"", ErrorCode::invalid_unicode_code_point,
     "invalid unicode code point at line 1 column 3"},
    {"invalid_code_point_bad_continuation", "\"\xc3(\"", ErrorCode::invalid_unicode_code_point,
     "invalid unicode code point at line 1 column 3"},
    {"control_character_on_newline", "\"a\nb\"", ErrorCode::control_character_while_parsing_string,
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"control_character_tab", "\"a\tb\"", ErrorCode::control_character_while_parsing_string,
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"key_must_be_a_string", "{1:2}", ErrorCode::key_must_be_a_string,
     "key must be a string at line 1 column 2"},
    {"key_must_be_a_string_after_comma", "{\"a\":1, b:2}", ErrorCode::key_must_be_a_string,
     "key must be a string at line 1 column 9"},
    {"lone_leading_surrogate", "\"\\ud800\\u0041\"",
     ErrorCode::lone_leading_surrogate_in_hex_escape,
     "lone leading surrogate in hex escape at line 1 column 13"},
    {"trailing_comma_array", "[1,]", ErrorCode::trailing_comma,
     "trailing comma at line 1 column 4"},
    {"trailing_comma_object", "{\"a\":1,\n}", ErrorCode::trailing_comma,
     "trailing comma at line 2 column 1"},
    {"trailing_characters", "1 2", ErrorCode::trailing_characters,
     "trailing characters at line 1 column 3"},
    {"trailing_characters_third_line", "{}\n\n  x", ErrorCode::trailing_characters,
     "trailing characters at line 3 column 3"},
    {"unexpected_end_of_hex_escape", "\"\\ud800x\"", ErrorCode::unexpected_end_of_hex_escape,
     "unexpected end of hex escape at line 1 column 8"},
    {"unexpected_end_of_hex_escape_other_escape", "\"\\ud800\\n\"",
     ErrorCode::unexpected_end_of_hex_escape, "unexpected end of hex escape at line 1 column 9"},
    {"recursion_limit_exceeded", std::string(202, '['), ErrorCode::recursion_limit_exceeded,
     "recursion limit exceeded at line 1 column 202"},
};

class JsonMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(JsonMessageTest, ProducesTheMessageAtItsPosition) {
    const MessageCase& c = GetParam();
    Document doc;
    const ParseResult r = doc.parse(c.input);
    EXPECT_EQ(r.code, c.code);
    // The texts match only if the index falls on the expected byte, so this checks position as
    // well as message.
    EXPECT_EQ(error_text(c.input, r), c.text);
}

INSTANTIATE_TEST_SUITE_P(JsonMessages, JsonMessageTest, ::testing::ValuesIn(MESSAGE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Every grammar error code must have at least one row. The loop runs from 1 to just below
// builder_failed, leaving out code 0 and builder_failed, which comes from the builder rather than
// the grammar; a missing code is named through error_message.
TEST(JsonMessageTable, NamesEveryGrammarMessage) {
    bool seen[static_cast<int>(ErrorCode::builder_failed)] = {};
    for (const MessageCase& c : MESSAGE_CASES) seen[static_cast<int>(c.code)] = true;
    for (int code = 1; code < static_cast<int>(ErrorCode::builder_failed); ++code) {
        EXPECT_TRUE(seen[code]) << error_message(static_cast<ErrorCode>(code));
    }
}

// ---- Conformance: the same answer as Python's json module ------------------------------------

struct ConformanceCase {
    const char* name;
    std::string input;
    const char* python;  // Python's value rendered, or nullptr where Python refuses the document
};

// Inputs are built with explicit lengths so the rows with a NUL byte, n_string_raw_nul and
// n_trailing_nul, keep it and the bytes after it; a literal alone would end at the NUL. Several
// rows pin number edges: 9223372036854775808, one past int64, is kept exactly as a big integer;
// 9007199254740993.0, halfway between two doubles, rounds to the even one; 1e-400 underflows to 0,
// or -0 with a minus; 0 with a huge exponent is still 0.
const ConformanceCase CONFORMANCE_CASES[] = {
    {"y_number_zero", std::string("0", 1), "0"},
    {"y_number_negative_zero", std::string("-0", 2), "0"},
    {"y_number_int", std::string("123", 3), "123"},
    {"y_number_negative_int", std::string("-123", 4), "-123"},
    {"y_number_simple_real", std::string("123.456789", 10), "123.456789"},
    {"y_number_real_exponent", std::string("123e45", 6), "1.2299999999999999e+47"},
    {"y_number_real_capital_e", std::string("1E22", 4), "1e+22"},
    {"y_number_real_pos_exponent", std::string("1e+2", 4), "100"},
    {"y_number_real_neg_exponent", std::string("1e-2", 4), "0.01"},
    {"y_number_real_fraction_exponent", std::string("123.456e78", 10), "1.23456e+80"},
    {"y_number_minus_zero_real", std::string("-0.0", 4), "-0"},
    {"y_number_0e1", std::string("0e1", 3), "0"},
    {"y_number_int_max", std::string("9223372036854775807", 19), "9223372036854775807"},
    {"y_number_int_min", std::string("-9223372036854775808", 20), "-9223372036854775808"},
    {"y_number_past_int_max", std::string("9223372036854775808", 19), "9223372036854775808"},
    {"y_number_past_int_min", std::string("-9223372036854775809", 20), "-9223372036854775809"},
    {"y_number_20_digits", std::string("12345678901234567890", 20), "12345678901234567890"},
    {"y_number_19_nines", std::string("9999999999999999999", 19), "9999999999999999999"},
    {"y_number_huge_int",
     std::string("1000000000000000000000000000000000000000000000000000000000000", 61),
     "1000000000000000000000000000000000000000000000000000000000000"},
    {"y_number_huge_neg_int", std::string("-9999999999999999999999999999999999999999", 41),
     "-9999999999999999999999999999999999999999"},
    {"y_number_long_fraction",
     std::string("0.1000000000000000055511151231257827021181583404541015625", 57),
     "0.10000000000000001"},
    {"y_number_double_max", std::string("1.7976931348623157e308", 22), "1.7976931348623157e+308"},
    {"y_number_subnormal_min", std::string("5e-324", 6), "4.9406564584124654e-324"},
    {"y_number_underflow_to_zero", std::string("1e-400", 6), "0"},
    {"y_number_neg_underflow", std::string("-1e-400", 7), "-0"},
    {"y_number_halfway_rounding", std::string("9007199254740993.0", 18), "9007199254740992"},
    {"y_number_huge_zero_exponent", std::string("0e999999999999999999", 20), "0"},
    {"y_number_after_space", std::string(" 4 ", 3), "4"},
    {"y_number_in_array", std::string("[-1.5e-3]", 9), "[-0.0015]"},
    {"n_number_leading_zero", std::string("01", 2), nullptr},
    {"n_number_neg_leading_zero", std::string("-01", 3), nullptr},
    {"n_number_plus", std::string("+1", 2), nullptr},
    {"n_number_dot_start", std::string(".5", 2), nullptr},
    {"n_number_dot_end", std::string("1.", 2), nullptr},
    {"n_number_exp_no_digits", std::string("1e", 2), nullptr},
    {"n_number_exp_sign_only", std::string("1e+", 3), nullptr},
    {"n_number_dot_exp", std::string("1.e5", 4), nullptr},
    {"n_number_minus_only", std::string("-", 1), nullptr},
    {"n_number_minus_space", std::string("- 1", 3), nullptr},
    {"n_number_hex", std::string("0x10", 4), nullptr},
    {"n_number_nan", std::string("NaN", 3), nullptr},
    {"n_number_infinity", std::string("Infinity", 8), nullptr},
    {"n_number_neg_infinity", std::string("-Infinity", 9), nullptr},
    {"n_number_inf_lower", std::string("inf", 3), nullptr},
    {"n_number_in_array_dot", std::string("[1.]", 4), nullptr},
    {"n_number_double_minus", std::string("--1", 3), nullptr},
    {"n_number_comma_decimal", std::string("1,5", 3), nullptr},
    {"n_number_trailing_letter", std::string("1x", 2), nullptr},
    {"n_number_fullwidth_digit",
     std::string("\xef"
                 "\xbc"
                 "\x91"
                 "",
                 3),
     nullptr},
    {"y_literal_true", std::string("true", 4), "true"},
    {"y_literal_false", std::string("false", 5), "false"},
    {"y_literal_null", std::string("null", 4), "null"},
    {"n_literal_capital", std::string("True", 4), nullptr},
    {"n_literal_truncated", std::string("tru", 3), nullptr},
    {"n_literal_wrong", std::string("nul1", 4), nullptr},
    {"n_literal_extra", std::string("truex", 5), nullptr},
    {"n_literal_undefined", std::string("undefined", 9), nullptr},
    {"y_string_empty", std::string("\"\"", 2), "\"\""},
    {"y_string_simple", std::string("\"abc\"", 5), "\"abc\""},
    {"y_string_simple_escapes", std::string("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", 18),
     "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
    {"y_string_u_escape", std::string("\"\\u0041\\u00e9\\u4e2d\"", 20), "\"A\\u00e9\\u4e2d\""},
    {"y_string_u_escape_upper", std::string("\"\\u00E9\"", 8), "\"\\u00e9\""},
    {"y_string_u_nul", std::string("\"a\\u0000b\"", 10), "\"a\\u0000b\""},
    {"y_string_surrogate_pair", std::string("\"\\ud83d\\ude00\"", 14), "\"\\ud83d\\ude00\""},
    {"y_string_max_code_point", std::string("\"\\udbff\\udfff\"", 14), "\"\\udbff\\udfff\""},
    {"y_string_utf8_2byte",
     std::string("\"\xc3"
                 "\xa9"
                 "\"",
                 4),
     "\"\\u00e9\""},
    {"y_string_utf8_3byte",
     std::string("\"\xe4"
                 "\xb8"
                 "\xad"
                 "\xe6"
                 "\x96"
                 "\x87"
                 "\"",
                 8),
     "\"\\u4e2d\\u6587\""},
    {"y_string_utf8_4byte",
     std::string("\"\xf0"
                 "\x9f"
                 "\x98"
                 "\x80"
                 "\"",
                 6),
     "\"\\ud83d\\ude00\""},
    {"y_string_u_2028", std::string("\"\\u2028\"", 8), "\"\\u2028\""},
    {"y_string_raw_2028",
     std::string("\"\xe2"
                 "\x80"
                 "\xa8"
                 "\"",
                 5),
     "\"\\u2028\""},
    {"y_string_del",
     std::string("\"\x7f"
                 "\"",
                 3),
     "\"\\u007f\""},
    {"y_string_noncharacter",
     std::string("\"\xef"
                 "\xbf"
                 "\xbf"
                 "\"",
                 5),
     "\"\\uffff\""},
    {"y_string_escaped_noncharacter", std::string("\"\\uffff\"", 8), "\"\\uffff\""},
    {"y_string_escape_after_long_run",
     std::string("\"xxxxxxxxxxxxxxxxxxx\\nyyyyyyyyyyyyyyyyy\"", 40),
     "\"xxxxxxxxxxxxxxxxxxx\\nyyyyyyyyyyyyyyyyy\""},
    {"y_string_mixed",
     std::string("\"a\\\"\xc3"
                 "\xa9"
                 "\\u00e9\xf0"
                 "\x9f"
                 "\x98"
                 "\x80"
                 "\\n\\ud834\\udd1e\"",
                 31),
     "\"a\\\"\\u00e9\\u00e9\\ud83d\\ude00\\n\\ud834\\udd1e\""},
    {"n_string_unterminated", std::string("\"abc", 4), nullptr},
    {"n_string_single_quote", std::string("'a'", 3), nullptr},
    {"n_string_raw_newline",
     std::string("\"a\x0a"
                 "b\"",
                 5),
     nullptr},
    {"n_string_raw_tab",
     std::string("\"\x09"
                 "\"",
                 3),
     nullptr},
    {"n_string_raw_nul",
     std::string("\"\x00"
                 "\"",
                 3),
     nullptr},
    {"n_string_raw_unit_separator",
     std::string("\"\x1f"
                 "\"",
                 3),
     nullptr},
    {"n_string_invalid_escape", std::string("\"\\x41\"", 6), nullptr},
    {"n_string_escape_apostrophe", std::string("\"\\'\"", 4), nullptr},
    {"n_string_escape_at_end", std::string("\"\\", 2), nullptr},
    {"n_string_u_short", std::string("\"\\u12\"", 6), nullptr},
    {"n_string_u_bad_hex", std::string("\"\\u12g4\"", 8), nullptr},
    {"n_string_u_eof", std::string("\"\\u00", 5), nullptr},
    {"n_utf8_lone_continuation",
     std::string("\"\x80"
                 "\"",
                 3),
     nullptr},
    {"n_utf8_overlong_2byte",
     std::string("\"\xc0"
                 "\xaf"
                 "\"",
                 4),
     nullptr},
    {"n_utf8_c1_lead",
     std::string("\"\xc1"
                 "\xbf"
                 "\"",
                 4),
     nullptr},
    {"n_utf8_overlong_3byte",
     std::string("\"\xe0"
                 "\x80"
                 "\xaf"
                 "\"",
                 5),
     nullptr},
    {"n_utf8_encoded_surrogate",
     std::string("\"\xed"
                 "\xa0"
                 "\x80"
                 "\"",
                 5),
     nullptr},
    {"n_utf8_overlong_4byte",
     std::string("\"\xf0"
                 "\x80"
                 "\x80"
                 "\xaf"
                 "\"",
                 6),
     nullptr},
    {"n_utf8_past_max",
     std::string("\"\xf4"
                 "\x90"
                 "\x80"
                 "\x80"
                 "\"",
                 6),
     nullptr},
    {"n_utf8_f5_lead",
     std::string("\"\xf5"
                 "\x80"
                 "\x80"
                 "\x80"
                 "\"",
                 6),
     nullptr},
    {"n_utf8_ff",
     std::string("\"\xff"
                 "\"",
                 3),
     nullptr},
    {"n_utf8_truncated_before_quote",
     std::string("\"\xe4"
                 "\xb8"
                 "\"",
                 4),
     nullptr},
    {"n_utf8_truncated_at_eof",
     std::string("\"\xe4"
                 "\xb8"
                 "",
                 3),
     nullptr},
    {"n_utf8_after_escape",
     std::string("\"\\n\xff"
                 "\"",
                 5),
     nullptr},
    {"n_utf8_outside_string",
     std::string("\xff"
                 "",
                 1),
     nullptr},
    {"n_utf8_bom",
     std::string("\xef"
                 "\xbb"
                 "\xbf"
                 "{}",
                 5),
     nullptr},
    {"y_ws_all_four",
     std::string(" \x09"
                 "\x0d"
                 "\x0a"
                 "[ \x09"
                 "\x0d"
                 "\x0a"
                 "1 \x09"
                 "\x0d"
                 "\x0a"
                 ", \x09"
                 "\x0d"
                 "\x0a"
                 "2 \x09"
                 "\x0d"
                 "\x0a"
                 "] \x09"
                 "\x0d"
                 "\x0a"
                 "",
                 29),
     "[1,2]"},
    {"y_ws_crlf_object",
     std::string("{\x0d"
                 "\x0a"
                 "\"a\"\x0d"
                 "\x0a"
                 ":\x0d"
                 "\x0a"
                 "1\x0d"
                 "\x0a"
                 "}",
                 15),
     "{\"a\":1}"},
    {"n_ws_form_feed",
     std::string("\x0c"
                 "1",
                 2),
     nullptr},
    {"n_ws_vertical_tab",
     std::string("[\x0b"
                 "1]",
                 4),
     nullptr},
    {"n_ws_nbsp",
     std::string("\xc2"
                 "\xa0"
                 "1",
                 3),
     nullptr},
    {"n_ws_only",
     std::string(" \x0a"
                 " ",
                 3),
     nullptr},
    {"n_empty", std::string("", 0), nullptr},
    {"y_array_empty", std::string("[]", 2), "[]"},
    {"y_array_empty_spaced", std::string("[ ]", 3), "[]"},
    {"y_array_mixed", std::string("[1,\"a\",null,true,false,1.5,[],{}]", 33),
     "[1,\"a\",null,true,false,1.5,[],{}]"},
    {"y_array_nested", std::string("[[[]],[[],[]]]", 14), "[[[]],[[],[]]]"},
    {"y_object_empty", std::string("{}", 2), "{}"},
    {"y_object_simple", std::string("{\"a\":1,\"b\":[2]}", 15), "{\"a\":1,\"b\":[2]}"},
    {"y_object_duplicate_key", std::string("{\"a\":1,\"b\":2,\"a\":3}", 19), "{\"a\":3,\"b\":2}"},
    {"y_object_duplicate_escaped_key", std::string("{\"a\":1,\"\\u0061\":2}", 18), "{\"a\":2}"},
    {"y_object_empty_key", std::string("{\"\":0}", 6), "{\"\":0}"},
    {"y_object_nested", std::string("{\"a\":{\"b\":{\"c\":[]}}}", 20),
     "{\"a\":{\"b\":{\"c\":[]}}}"},
    {"n_array_trailing_comma", std::string("[1,]", 4), nullptr},
    {"n_array_leading_comma", std::string("[,1]", 4), nullptr},
    {"n_array_double_comma", std::string("[1,,2]", 6), nullptr},
    {"n_array_missing_comma", std::string("[1 2]", 5), nullptr},
    {"n_array_unclosed", std::string("[1", 2), nullptr},
    {"n_array_unclosed_after_comma", std::string("[1,", 3), nullptr},
    {"n_array_open_only", std::string("[", 1), nullptr},
    {"n_array_colon", std::string("[1:2]", 5), nullptr},
    {"n_array_close_only", std::string("]", 1), nullptr},
    {"n_array_mismatched", std::string("[}", 2), nullptr},
    {"n_object_trailing_comma", std::string("{\"a\":1,}", 8), nullptr},
    {"n_object_unquoted_key", std::string("{a:1}", 5), nullptr},
    {"n_object_number_key", std::string("{1:1}", 5), nullptr},
    {"n_object_missing_colon", std::string("{\"a\" 1}", 7), nullptr},
    {"n_object_missing_value", std::string("{\"a\":}", 6), nullptr},
    {"n_object_missing_comma", std::string("{\"a\":1 \"b\":2}", 13), nullptr},
    {"n_object_unclosed", std::string("{\"a\":1", 6), nullptr},
    {"n_object_open_only", std::string("{", 1), nullptr},
    {"n_object_key_only", std::string("{\"a\"", 4), nullptr},
    {"n_object_single_quote_key", std::string("{'a':1}", 7), nullptr},
    {"n_object_comma_instead_of_colon", std::string("{\"a\",1}", 7), nullptr},
    {"n_object_mismatched", std::string("{\"a\":1]", 7), nullptr},
    {"n_object_after_comma_eof", std::string("{\"a\":1,", 7), nullptr},
    {"n_trailing_second_value", std::string("1 2", 3), nullptr},
    {"n_trailing_array_bracket", std::string("[1]]", 4), nullptr},
    {"n_trailing_object", std::string("{}}", 3), nullptr},
    {"n_trailing_comment", std::string("[] // c", 7), nullptr},
    {"n_trailing_nul",
     std::string("1\x00"
                 "",
                 2),
     nullptr},
    {"y_trailing_whitespace",
     std::string("[] \x0a"
                 "\x09"
                 "\x0d"
                 " ",
                 7),
     "[]"},
};

class JsonConformanceTest : public ::testing::TestWithParam<ConformanceCase> {};

TEST_P(JsonConformanceTest, AgreesWithPython) {
    const ConformanceCase& c = GetParam();
    Document doc;
    const ParseResult r = doc.parse(c.input);
    if (c.python == nullptr) {
        // On a wrong acceptance the message shows the tree that was built.
        EXPECT_FALSE(r.ok()) << "accepted: " << render(doc.root());
        // builder_failed would mean the tree builder, not the grammar, stopped the parse.
        EXPECT_NE(r.code, ErrorCode::builder_failed);
        // EOF errors put the index at the input's end, so size itself is allowed, but nothing past
        // it.
        EXPECT_LE(r.index, c.input.size());
    } else {
        // ASSERT, so a refused document is never rendered; the message names the error and where
        // it lies.
        ASSERT_TRUE(r.ok()) << error_text(c.input, r);
        EXPECT_EQ(render(doc.root()), c.python);
    }
}

INSTANTIATE_TEST_SUITE_P(JsonCorpus, JsonConformanceTest, ::testing::ValuesIn(CONFORMANCE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Documents Python accepts and we refuse on purpose: a float that overflows to infinity (the
// non-finite values stay out, like NaN and Infinity), and \u escapes that leave a surrogate
// alone (the text would not be valid Unicode, so no str could hold it faithfully).
struct StricterCase {
    const char* name;
    std::string input;
    const char* text;
};

const StricterCase STRICTER_CASES[] = {
    {"number_overflow", "1e400", "number out of range at line 1 column 5"},
    {"number_negative_overflow", "-1e400", "number out of range at line 1 column 6"},
    {"number_rounds_past_max", "1.7976931348623159e308", "number out of range at line 1 column 22"},
    {"leading_surrogate_then_text", "\"\\ud800abc\"",
     "unexpected end of hex escape at line 1 column 8"},
    {"leading_surrogate_then_quote", "\"\\ud800\"",
     "lone leading surrogate in hex escape at line 1 column 8"},
    {"leading_surrogate_then_simple_escape", "\"\\ud800\\n\"",
     "unexpected end of hex escape at line 1 column 9"},
    {"two_leading_surrogates", "\"\\ud800\\ud800\"",
     "lone leading surrogate in hex escape at line 1 column 13"},
    {"lone_trailing_surrogate", "\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
    {"trailing_then_leading", "\"\\udc00\\ud800\"",
     "invalid unicode code point at line 1 column 7"},
    {"nesting_202_arrays", std::string(202, '[') + std::string(202, ']'),
     "recursion limit exceeded at line 1 column 202"},
    {"nesting_scalar_at_level_201", std::string(201, '[') + "1" + std::string(201, ']'),
     "recursion limit exceeded at line 1 column 202"},
};

class JsonStricterTest : public ::testing::TestWithParam<StricterCase> {};

TEST_P(JsonStricterTest, RefusesWhatPythonAccepts) {
    const StricterCase& c = GetParam();
    Document doc;
    const ParseResult r = doc.parse(c.input);
    // ASSERT first, so a wrongly accepted document ends the case before the text comparison.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_text(c.input, r), c.text);
}

INSTANTIATE_TEST_SUITE_P(JsonCorpus, JsonStricterTest, ::testing::ValuesIn(STRICTER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Nesting -------------------------------------------------------------------------------

std::string nested_objects(std::size_t levels) {
    // Each level adds the five bytes {"a": so with n levels the 0 sits at index 5n and, the
    // outermost object being level 0, at level n.
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += "{\"a\":";
    s += "0";
    s += std::string(levels, '}');
    return s;
}

TEST(JsonNesting, AcceptsValuesDownToLevel200) {
    Document doc;
    // The outermost array is level 0, so 201 brackets put the innermost, empty, array at level
    // 200, the deepest allowed.
    const std::string arrays = std::string(201, '[') + std::string(201, ']');  // innermost at 200
    ASSERT_TRUE(doc.parse(arrays).ok());
    const std::string scalar = std::string(200, '[') + "7" + std::string(200, ']');
    ASSERT_TRUE(doc.parse(scalar).ok());
    // Follows the first item 200 times, through every array, down to the scalar at level 200.
    const Value* v = &doc.root();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(v->kind(), Kind::array);
        v = &v->items()[0];
    }
    EXPECT_EQ(v->int64(), 7);
    EXPECT_TRUE(doc.parse(nested_objects(200)).ok());
}

TEST(JsonNesting, RefusesLevel201InObjects) {
    Document doc;
    const std::string input = nested_objects(201);
    const ParseResult r = doc.parse(input);
    EXPECT_EQ(r.code, ErrorCode::recursion_limit_exceeded);
    // The 201st object is at level 200 and its value 0 at level 201, so the error points at that
    // 0, index 1005, not at a brace.
    EXPECT_EQ(r.index, 201 * 5);  // the 0 at level 201
}

TEST(JsonNesting, DeepInputFailsFastWithoutRecursion) {
    Document doc;
    const std::string input(1 << 20, '[');
    const ParseResult r = doc.parse(input);
    EXPECT_EQ(r.code, ErrorCode::recursion_limit_exceeded);
    // Index 201 is the 202nd bracket: the parse stops at the first value past level 200 and never
    // reads the rest of the megabyte.
    EXPECT_EQ(r.index, 201u);
}

// ---- The builder protocol ------------------------------------------------------------------

// Writes every event as a token, so the order and the arguments the Python builder relies on
// are visible.
// Builds "{prefix}{n}" without the temporary std::string concatenation that GCC 12 warns
// about under -Wrestrict.
std::string tagged(const char* prefix, long long n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

// Logs each event as its token and a space. Events are numbered from 0 in the order they arrive;
// the one numbered fail_at is logged and then refused, and with fail_at at -1 none is refused.
struct RecordingBuilder {
    std::string log;
    int fail_at = -1;  // refuse the event with this number
    int events = 0;

    bool step(const std::string& token) {
        log += token;
        log += ' ';
        return events++ != fail_at;
    }
    // Formats a string-like event as tag(text) with ",ascii" and ",stable" added when those flags
    // are set; the event table shows an escape-free string marked stable and an all-ASCII one
    // marked ascii whether or not it held escapes.
    static std::string text(const char* tag, Text t) {
        return std::string(tag) + "(" + std::string(t.utf8) + (t.ascii ? ",ascii" : "") +
               (t.stable ? ",stable" : "") + ")";
    }
    bool null_value() { return step("null"); }
    bool bool_value(bool b) { return step(b ? "true" : "false"); }
    bool int64_value(std::int64_t i) { return step(tagged("i", i)); }
    // A big integer keeps its sign in the text, as big(-9223372036854775809,ascii); digits without
    // their NUL log big-not-terminated, which no expected log contains.
    bool big_int_value(Text t) {
        // The digits must end in a NUL so a C conversion can read them in place.
        if (t.utf8.data()[t.utf8.size()] != '\0') return step("big-not-terminated");
        return step(text("big", t));
    }
    bool double_value(double d) {
        char buf[40];
        // %g keeps six significant digits, enough for the table's 2.5 and for the -0 that -1e-400
        // underflows to.
        std::snprintf(buf, sizeof buf, "d%g", d);
        return step(buf);
    }
    bool string_value(Text t) { return step(text("s", t)); }
    bool array_begin() { return step("["); }
    bool array_element() { return step("elem"); }
    bool array_end(std::size_t n) { return step(tagged("]", static_cast<long long>(n))); }
    bool object_begin() { return step("{"); }
    bool object_key(Text t) { return step(text("k", t)); }
    bool object_value() { return step("val"); }
    bool object_end(std::size_t n) { return step(tagged("}", static_cast<long long>(n))); }
    // Progress is answered yes and not logged, so the log does not depend on where progress calls
    // fall; KeepTheirValue compares logs of documents that place the value at different offsets.
    bool progress() { return true; }
};

// Checks at compile time that RecordingBuilder has every event the Builder concept asks for, so a
// missing or mistyped one fails the build here.
static_assert(Builder<RecordingBuilder>);

struct EventCase {
    const char* name;
    std::string input;
    const char* events;
};

// Each array element is reported by its value's events then elem, and array_end carries the
// element count; an object gives the key, the value's events and val per member, and its member
// count at the end. A repeated key is reported twice with count 2, so merging is left to the
// builder. A top-level scalar has no elem.
const EventCase EVENT_CASES[] = {
    {"scalars", "[null,true,false,-7,2.5]",
     "[ null elem true elem false elem i-7 elem d2.5 elem ]5 "},
    {"empty_containers", "[[],{}]", "[ [ ]0 elem { }0 elem ]2 "},
    {"object_with_repeated_key", "{\"a\":1,\"a\":2}",
     "{ k(a,ascii,stable) i1 val k(a,ascii,stable) i2 val }2 "},
    {"escaped_string_is_not_stable", "\"a\\nb\"", "s(a\nb,ascii) "},
    {"non_ascii_string", "\"\xc3\xa9\"", "s(\xc3\xa9,stable) "},
    {"escaped_non_ascii", "\"\\u00e9\"", "s(\xc3\xa9) "},
    {"big_int_text", "[-9223372036854775809, 9223372036854775808]",
     "[ big(-9223372036854775809,ascii) elem big(9223372036854775808,ascii) elem ]2 "},
    {"int64_bounds", "[-9223372036854775808,9223372036854775807]",
     "[ i-9223372036854775808 elem i9223372036854775807 elem ]2 "},
    {"underflow_keeps_sign", "-1e-400", "d-0 "},
};

class JsonEventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(JsonEventTest, EmitsEventsInDocumentOrder) {
    const EventCase& c = GetParam();
    RecordingBuilder b;
    Scratch scratch;
    // Runs the event parser directly with the recording builder and a Scratch, not through
    // Document.
    const ParseResult r = parse(c.input, b, scratch);
    ASSERT_TRUE(r.ok()) << error_text(c.input, r);
    EXPECT_EQ(b.log, c.events);
}

INSTANTIATE_TEST_SUITE_P(JsonEvents, JsonEventTest, ::testing::ValuesIn(EVENT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonBuilderFailure, AbortsAtTheRefusedEvent) {
    const std::string input = "[1,{\"k\":[2]},3]";
    RecordingBuilder b;
    // Events are numbered [ 0, i1 1, elem 2, { 3, key 4; the key is logged before it is refused,
    // and nothing after it is, which shows the parse stopped at once.
    b.fail_at = 4;  // the object key
    Scratch scratch;
    const ParseResult r = parse(input, b, scratch);
    EXPECT_EQ(r.code, ErrorCode::builder_failed);
    EXPECT_EQ(b.log, "[ i1 elem { k(k,ascii,stable) ");
}

TEST(JsonBuilderFailure, RefusedFinalValueFailsTheParse) {
    RecordingBuilder b;
    // The input exceeds int64, so its only event, number 0, is the big integer as the final value;
    // refusing even that one fails the parse.
    b.fail_at = 0;
    Scratch scratch;
    EXPECT_EQ(parse(std::string_view("12345678901234567890"), b, scratch).code,
              ErrorCode::builder_failed);
}

// The parse carries one stop along the document, where a run of digits or of a string's plain
// ASCII tells the builder of its progress, past the rest too: a number or a string that begins
// before, at or after where the stop lies, or runs over one or more stops, with or without
// escapes and other characters, keeps its value.
TEST(JsonValuesAcrossTheStop, KeepTheirValue) {
    // 2 * PROGRESS_BYTES + 5 letters cycling through 23 of them, so a piece lost, doubled or
    // shifted at a stop changes the text.
    std::string long_run;  // letters in a period that no piece's length is a multiple of
    for (std::size_t i = 0; i < 2 * PROGRESS_BYTES + 5; ++i)
        long_run += static_cast<char>('a' + i % 23);
    struct Case {
        std::string text;
        std::string decoded;  // a string's text, which the log must hold; empty for a number
    };
    // Small and large numbers, int64's minimum, an integer past 64 bits, floats with exponents,
    // and strings with escapes, non-ASCII bytes and runs long enough to cross two stops.
    const Case values[] = {
        {"7", ""},
        {"123456789012345678", ""},
        {"-9223372036854775808", ""},
        {"12345678901234567890123", ""},
        {"1.25e3", ""},
        {"-0.5e-2", ""},
        {"\"abc\"", "abc"},
        {"\"a\\nb\"", "a\nb"},
        {"\"\xc3\xa9x\"", "\xc3\xa9x"},
        {"\"" + long_run + "\"", long_run},
        {"\"\\t" + long_run + "\\n\"", "\t" + long_run + "\n"},
        {"\"" + long_run + "\xc3\xa9" + long_run + "\"", long_run + "\xc3\xa9" + long_run}};
    // The log after the first "elem ": this drops the leading string's token, which differs with
    // the padding, and keeps the value's events and the closing ]2.
    const auto tail = [](const std::string& log) { return log.substr(log.find("elem ") + 5); };
    for (const auto& [value, decoded] : values) {
        RecordingBuilder alone;
        Scratch scratch;
        ASSERT_TRUE(parse("[\"\"," + value + "]", alone, scratch).ok());
        const std::string shown = value.substr(0, 24);
        // For numbers decoded is empty, so this finds the leading empty string's "s(" and checks
        // nothing; for strings it checks the decoded text reached the builder.
        EXPECT_NE(alone.log.find("s(" + decoded), std::string::npos) << shown;
        // The value starts at byte before, since the prefix is "[", two quotes, before - 4 x's and
        // ","; so it begins anywhere from 30 bytes ahead of offset PROGRESS_BYTES to 3 past it,
        // and PROGRESS_BYTES must be at least 34 for before - 4 not to wrap.
        for (std::size_t before = PROGRESS_BYTES - 30; before <= PROGRESS_BYTES + 3; ++before) {
            // `before` bytes ahead of the value: "[", a string, ",".
            const std::string doc = "[\"" + std::string(before - 4, 'x') + "\"," + value + "]";
            RecordingBuilder b;
            // One Scratch serves every parse of the loop, so state one parse leaves in it must not
            // change the next one's values.
            ASSERT_TRUE(parse(doc, b, scratch).ok()) << shown << " after " << before;
            EXPECT_EQ(tail(b.log), tail(alone.log)) << shown << " after " << before;
        }
    }
}

// The scan for the byte that ends a string's plain run looks 16, 8 and 1 bytes at a time: a byte
// of every kind, at every place of a run whose end falls anywhere in those pieces, stops it
// exactly there when it is special and is passed when it is not (the next quote then stops it).
TEST(JsonStringScan, StopsAtTheFirstSpecialByte) {
    // Each special byte sits beside one that is not: quote 0x22 beside '!' and '#', 0x1F beside
    // space, 0x80 beside 0x7F; every byte listed at 0x80 or above is special, and 0x7F is not.
    const struct {
        unsigned char byte;
        bool special;
    } bytes[] = {{'"', true},  {'\\', true}, {0x00, true},  {0x1F, true},
                 {0x80, true}, {0xC3, true}, {0xFF, true},  {' ', false},
                 {'!', false}, {'#', false}, {0x7F, false}, {'a', false}};
    for (const auto& [byte, special] : bytes) {
        // Run lengths 0 to 40, with every place of the test byte inside each, let the run's end
        // fall in any of the 16-, 8- and 1-byte pieces of the scan.
        for (std::size_t end = 0; end <= 40; ++end) {
            for (std::size_t at = 0; at < end; ++at) {
                // 48 bytes keep run[at + 1] in bounds for at up to 39, and with 'a' everywhere
                // else only the test byte and the quote can stop the scan.
                std::string run(48, 'a');
                run[at] = static_cast<char>(byte);
                run[at + 1] = '"';
                // A special byte stops the scan at its own place; otherwise the quote at at + 1
                // does, unless it lies at or past end, where the scan answers end: with end 5 and
                // at 4, 'a' gives 5 and '"' gives 4.
                const std::size_t want = special ? at : std::min(at + 1, end);
                // find_special scans [begin, end) and answers a pointer to the first special byte,
                // or end when there is none.
                const char* got = detail::find_special(run.data(), run.data() + end);
                EXPECT_EQ(static_cast<std::size_t>(got - run.data()), want)
                    << "byte " << int(byte) << " at " << at << ", end " << end;
            }
        }
    }
}

}  // namespace
}  // namespace kestrune::json
