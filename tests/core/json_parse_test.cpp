// Checks parsing of outside JSON text: nesting limit, non-finite numbers, duplicate keys, malformed text.
// Bad input must end in a clear message, never in a crash.
#include "core/json_parse.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

// Feeds text to parse_json and compares the whole error text, or the parsed value, with what is
// expected. message_of turns a result into one string, "<ok>" for success, so that one table can
// hold accepted and refused texts side by side. The tests that look at the value itself call
// parse_json directly and assert success before they dereference the result.
std::string message_of(std::string_view text, const JsonParseOptions& options = {}) {
    auto result = parse_json(text, options);
    return result ? std::string("<ok>") : result.error();
}

TEST(JsonParseTest, Messages) {
    JsonParseOptions strict;
    strict.duplicate_keys = DuplicateKeys::Refuse;
    struct Case {
        std::string text;
        JsonParseOptions options;
        std::string message;
    };
    // Lines and columns count from 1 and name the place where parsing stopped: `{"a": 1,` is 8
    // characters long, so its missing rest is reported at column 9. Keys are compared within one
    // object only, which is why `b` may stand in both `a` and `c` under `strict`.
    const Case cases[] = {
        {R"({"a": [1, 2.5, "x", null, true, {"b": {}}]})", {}, "<ok>"},
        {"1e400", {}, "number out of range"},
        {"[-1e400]", {}, "number out of range"},
        {"1" + std::string(400, '0'), {}, "number out of range"},
        {R"({"a": 1, "a": 2})", strict, "duplicate field `a`"},
        {R"({"a": {"b": 1}, "c": {"b": 2}})", strict, "<ok>"},
        {R"({"a": 1,)", {}, "invalid JSON at line 1 column 9: syntax error while parsing object key - unexpected end of input; expected string literal"},
        {"\n [1 2]", {}, "invalid JSON at line 2 column 5: syntax error while parsing array - unexpected number literal; expected ']'"},
        {"\"\xff\"", {}, "invalid JSON at line 1 column 2: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
        {"[1] x", {}, "invalid JSON at line 1 column 5: syntax error while parsing value - invalid literal"},
        {"", {}, "invalid JSON at line 1 column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"NaN", {}, "invalid JSON at line 1 column 1: syntax error while parsing value - invalid literal"},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters because one of the cases is a number of 401 digits.
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(message_of(c.text, c.options), c.message);
    }
}

TEST(JsonParseTest, DuplicateKeysKeepTheLastByDefault) {
    auto value = parse_json(R"({"a": 1, "a": 2})");
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["a"], 2);
}

TEST(JsonParseTest, NestingLimit) {
    JsonParseOptions options;
    // Arrays and objects count alike and the scalar inside does not: `{"a":{"b":[{"c":1}]}}` opens
    // four containers and just passes.
    options.max_depth = 4;
    EXPECT_EQ(message_of("[[[[1]]]]", options), "<ok>");
    EXPECT_EQ(message_of("[[[[[1]]]]]", options), "JSON nested deeper than 4 levels");
    EXPECT_EQ(message_of(R"({"a":{"b":[{"c":1}]}})", options), "<ok>");
    EXPECT_EQ(message_of(R"({"a":{"b":[{"c":[[]]}]}})", options), "JSON nested deeper than 4 levels");
}

TEST(JsonParseTest, DeepNestingIsRefusedNotFatal) {
    // The brackets balance, so the depth is the only thing wrong with this text.
    std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    EXPECT_EQ(message_of(deep), "JSON nested deeper than 128 levels");
    std::string objects;
    // These objects are never closed, yet the depth is what gets reported: the limit is hit before
    // the end of input.
    for (int i = 0; i < 200'000; ++i) objects += R"({"a":)";
    EXPECT_EQ(message_of(objects), "JSON nested deeper than 128 levels");
}

TEST(JsonParseTest, KeepsIntegersAndFloatsApart) {
    auto value = parse_json(R"([5004, 5004.0, 5e3, -1, 18446744073709551615])");
    ASSERT_TRUE(value);
    EXPECT_TRUE((*value)[0].is_number_unsigned());
    EXPECT_TRUE((*value)[1].is_number_float());
    // The exponent makes it a float, although 5e3 is a whole number.
    EXPECT_TRUE((*value)[2].is_number_float());
    EXPECT_TRUE((*value)[3].is_number_integer());
    // is_number_integer() is true for unsigned values too, so this second check is what shows that
    // -1 is kept as signed.
    EXPECT_FALSE((*value)[3].is_number_unsigned());
    EXPECT_TRUE((*value)[4].is_number_unsigned());
}

}  // namespace
}  // namespace tessel
