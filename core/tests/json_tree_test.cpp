// The native JSON value tree: accessors, repeated keys, borrowed and copied texts, reuse.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/json/tree.h"

namespace kestrune::json {
namespace {

// Collects an object's keys in member order, so tests can check which position each key keeps
// after repeated keys are merged.
std::vector<std::string> keys_of(const Value& object) {
    std::vector<std::string> out;
    for (const Member& m : object.members()) out.emplace_back(m.key.text());
    return out;
}

// Checks each scalar kind: an integer that fits stays int64, while a 30-digit integer becomes
// big_int and is kept only as its digit text.
TEST(JsonTree, ScalarsKeepTheirKindsAndValues) {
    const std::string input =
        R"([null,true,false,-42,123456789012345678901234567890,1.0,"x\u00e9",-0.0])";
    Document doc;
    ASSERT_TRUE(doc.parse(input).ok());
    const auto items = doc.root().items();
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items[0].kind(), Kind::null);
    EXPECT_EQ(items[1].kind(), Kind::boolean);
    EXPECT_TRUE(items[1].boolean());
    EXPECT_FALSE(items[2].boolean());
    EXPECT_EQ(items[3].kind(), Kind::int64);
    EXPECT_EQ(items[3].int64(), -42);
    EXPECT_EQ(items[4].kind(), Kind::big_int);
    EXPECT_EQ(items[4].text(), "123456789012345678901234567890");
    EXPECT_EQ(items[5].kind(), Kind::float64);  // a fraction makes a float even when integral
    EXPECT_EQ(items[5].float64(), 1.0);
    EXPECT_EQ(items[6].kind(), Kind::string);
    EXPECT_EQ(items[6].text(), "x\xc3\xa9");
    // ascii() is false because the decoded text holds a byte above 0x7F.
    EXPECT_FALSE(items[6].ascii());
    // The sign of negative zero survives parsing, which an equality test against 0.0 could not
    // show.
    EXPECT_TRUE(std::signbit(items[7].float64()));
}

// Strings without escapes are views into the caller's buffer, so that buffer must outlive the
// Document while they are read; escaped strings are decoded into copies.
TEST(JsonTree, PlainStringsPointIntoTheInputAndEscapedOnesAreCopied) {
    const std::string input = R"({"plain":"abc","esc\"aped":"a\tb"})";
    Document doc;
    ASSERT_TRUE(doc.parse(input).ok());
    const auto members = doc.root().members();
    // True only when the whole view, from its first byte to its last, lies inside input's buffer.
    const auto in_input = [&](std::string_view s) {
        return s.data() >= input.data() && s.data() + s.size() <= input.data() + input.size();
    };
    EXPECT_TRUE(in_input(members[0].key.text()));
    EXPECT_TRUE(in_input(members[0].value.text()));
    // The \" escape forces a decoded copy, so this key lies outside the input.
    EXPECT_FALSE(in_input(members[1].key.text()));
    EXPECT_EQ(members[1].key.text(), "esc\"aped");
    EXPECT_EQ(members[1].value.text(), "a\tb");
}

// Expected result of one object parse: keys in the order they first appear, paired with the last
// value given for each.
struct RepeatCase {
    const char* name;
    std::string input;
    std::vector<std::string> keys;
    std::vector<std::int64_t> values;
};

// "{prefix}{n}{suffix}", built without a temporary concatenation (GCC 12 -Wrestrict).
std::string tagged(const char* prefix, int n, const char* suffix = "") {
    std::string s(prefix);
    s += std::to_string(n);
    s += suffix;
    return s;
}

// Builds {"k0":0,...} with n keys; with repeat_all every key is given again in reverse order with
// value 100 + i. For n = 2 this gives {"k0":0,"k1":1,"k1":101,"k0":100}, which should read back as
// keys k0,k1 with values 100,101.
std::string many_keys(int n, bool repeat_all) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) {
        if (i) s += ',';
        s += tagged("\"k", i, "\":");
        s += std::to_string(i);
    }
    if (repeat_all) {
        for (int i = n - 1; i >= 0; --i) {
            s += tagged(",\"k", i, "\":");
            s += std::to_string(100 + i);
        }
    }
    return s + "}";
}

// Keys of one length that share their first and last 16 bytes and differ only in the middle;
// with `repeat` every key appears a second time, in reverse order, with value 1000 + i.
std::string middle_keys(int n, bool repeat) {
    std::string s = "{";
    const auto key = [](int i) {
        // Adding 100000 keeps the middle at six digits for every n used here, so all keys have one
        // length; for i = 3 the key is abcdefghijklmnop100003qrstuvwxyzABCDEF.
        return tagged("\"abcdefghijklmnop", 100000 + i, "qrstuvwxyzABCDEF\":");
    };
    for (int i = 0; i < n; ++i) {
        if (i) s += ',';
        s += key(i) + std::to_string(i);
    }
    if (repeat)
        for (int i = n - 1; i >= 0; --i)
            s.append(",").append(key(i)).append(std::to_string(1000 + i));
    return s + "}";
}

// The same key texts as middle_keys, without quotes or colon, in first-appearance order.
std::vector<std::string> middle_key_names(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(tagged("abcdefghijklmnop", 100000 + i, "qrstuvwxyzABCDEF"));
    return out;
}

std::vector<std::string> key_names(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(tagged("k", i));
    return out;
}

std::vector<std::int64_t> range_values(int n, int base) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < n; ++i) out.push_back(base + i);
    return out;
}

const RepeatCase REPEAT_CASES[] = {
    {"later_value_first_position", R"({"a":1,"b":2,"a":3})", {"a", "b"}, {3, 2}},
    {"three_times", R"({"a":1,"a":2,"b":0,"a":3})", {"a", "b"}, {3, 0}},
    {"escape_spells_same_key", R"({"ab":1,"a\u0062":2})", {"ab"}, {2}},
    {"same_prefix_different_length",
     R"({"abcdefghij":1,"abcdefghi":2,"abcdefghij":3})",
     {"abcdefghij", "abcdefghi"},
     {3, 2}},
    {"same_ends_different_middle",
     R"({"abcdefgh1abcdefgh":1,"abcdefgh2abcdefgh":2})",
     {"abcdefgh1abcdefgh", "abcdefgh2abcdefgh"},
     {1, 2}},
    {"empty_key", R"({"":1,"x":2,"":3})", {"", "x"}, {3, 2}},
    {"large_object_distinct", many_keys(40, false), key_names(40), range_values(40, 0)},
    {"large_object_all_repeated", many_keys(40, true), key_names(40), range_values(40, 100)},
    {"small_object_same_ends", middle_keys(12, true), middle_key_names(12), range_values(12, 1000)},
    {"large_object_same_ends", middle_keys(300, false), middle_key_names(300),
     range_values(300, 0)},
    {"large_object_same_ends_repeated", middle_keys(300, true), middle_key_names(300),
     range_values(300, 1000)},
};

class JsonRepeatedKeyTest : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(JsonRepeatedKeyTest, KeepsFirstPositionAndLastValue) {
    const RepeatCase& c = GetParam();
    Document doc;
    ASSERT_TRUE(doc.parse(c.input).ok());
    EXPECT_EQ(keys_of(doc.root()), c.keys);
    std::vector<std::int64_t> values;
    // Each value is read with int64(), so every case must use only int64 values.
    for (const Member& m : doc.root().members()) values.push_back(m.value.int64());
    EXPECT_EQ(values, c.values);
}

INSTANTIATE_TEST_SUITE_P(JsonObjects, JsonRepeatedKeyTest, ::testing::ValuesIn(REPEAT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Merging repeated keys at two depths must not disturb later array elements: the inner b keeps 3,
// and the outer a takes the second, object value.
TEST(JsonTree, RepeatedKeysInsideNestedContainersLeaveSiblingsIntact) {
    Document doc;
    ASSERT_TRUE(doc.parse(R"([{"a":1,"a":{"b":2,"b":3}},"after",{"a":4}])").ok());
    const auto items = doc.root().items();
    ASSERT_EQ(items.size(), 3u);
    ASSERT_EQ(items[0].size(), 1u);
    const Value& inner = items[0].members()[0].value;
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner.members()[0].value.int64(), 3);
    EXPECT_EQ(items[1].text(), "after");
    EXPECT_EQ(items[2].members()[0].value.int64(), 4);
}

// longest_big_int reports the longest big integer text seen during the parse, even one a repeated
// key later replaced. Here the 31-character negative number beats the 20-digit value that remains.
TEST(JsonTree, LongestBigIntCountsValuesThatARepeatedKeyReplaced) {
    Document doc;
    const std::string digits(30, '9');
    ASSERT_TRUE(doc.parse("{\"a\":-" + digits + ",\"a\":12345678901234567890}").ok());
    EXPECT_EQ(doc.root().members()[0].value.text(), "12345678901234567890");
    EXPECT_EQ(doc.longest_big_int(), "-" + digits);
    // A new parse with no big integers clears the previous result.
    ASSERT_TRUE(doc.parse("[1,2]").ok());
    EXPECT_TRUE(doc.longest_big_int().empty());
}

// One Document is reused for a large parse, a failed parse and small parses; each later result
// must be correct, with no data left over from earlier runs.
TEST(JsonTree, DocumentIsReusableAcrossParses) {
    Document doc;
    std::string big = "[";
    for (int i = 0; i < 20000; ++i) {
        if (i) big += ',';
        // Each element carries an escape, so all 20000 strings are decoded copies rather than
        // views into big.
        big += tagged("\"s\\u00e9", i, "\"");
    }
    big += "]";
    ASSERT_TRUE(doc.parse(big).ok());
    ASSERT_EQ(doc.root().size(), 20000u);
    EXPECT_EQ(doc.root().items()[19999].text(),
              "s\xc3\xa9"
              "19999");
    // The truncated array must fail without making later parses on this Document unusable.
    EXPECT_FALSE(doc.parse("[1,").ok());
    ASSERT_TRUE(doc.parse(R"({"k":[true]})").ok());
    EXPECT_EQ(doc.root().members()[0].value.items()[0].boolean(), true);
    ASSERT_TRUE(doc.parse(big).ok());
    EXPECT_EQ(doc.root().items()[12345].text(),
              "s\xc3\xa9"
              "12345");
}

}  // namespace
}  // namespace kestrune::json
