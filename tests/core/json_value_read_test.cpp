// Checks the strict value conversions and the value descriptions in their messages.
// These texts reach the user inside command and validation errors, so they are compared exactly.
#include "core/json_value_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessel::json_read {
namespace {

// Parses short JSON literals and passes them to the read_* conversions, describe_value and the
// enum and name helpers, then compares the outcome exactly. Refusals go through tables of input
// and message, with "<ok>" for an accepted value. Since such a table does not show which value
// came out, separate checks dereference the result and compare it. Values built directly as Json
// cover integers whose stored signedness differs from what parsing the same digits would give.
Json parse(const char* text) { return Json::parse(text); }

// Takes a ReadResult of any value type, since only success or the error text matters here.
template <typename T>
std::string message_of(const ReadResult<T>& result) {
    return result ? std::string("<ok>") : result.error();
}

struct DescribeCase {
    const char* json;
    const char* found;
};

TEST(JsonValueReadTest, DescribesEveryKindOfValue) {
    // Floats are spelled without an exponent and keep a `.0` when whole, so they cannot be
    // mistaken for integers: 5e3 reads as `5000.0`. The digits are the shortest that identify the
    // double, padded with zeros: 2^64 is 18446744073709551616 but is shown as
    // `18446744073709552000.0`.
    const DescribeCase cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"5", "integer `5`"},
        {"-1", "integer `-1`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"5004.5", "floating point `5004.5`"},
        {"5e3", "floating point `5000.0`"},
        {"5004.0", "floating point `5004.0`"},
        {"2.0", "floating point `2.0`"},
        {"0.1", "floating point `0.1`"},
        {"-0.0", "floating point `-0.0`"},
        {"1e23", "floating point `100000000000000000000000.0`"},
        {"1.5e-7", "floating point `0.00000015`"},
        {"18446744073709551616", "floating point `18446744073709552000.0`"},  // beyond 64 bits: a float
        {R"("abc")", R"(string "abc")"},
        {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(describe_value(parse(c.json)), c.found);
    }
}

struct ConvertCase {
    const char* json;
    const char* message;  // "<ok>" when accepted
};

TEST(JsonValueReadTest, UnsignedWidths) {
    // An integer outside the range is an "invalid value"; anything that is not an integer is an
    // "invalid type". A float belongs to the second group even when it is whole, as 5004.0 is, and
    // text holding digits is not converted.
    const ConvertCase u16_cases[] = {
        {"0", "<ok>"},
        {"65535", "<ok>"},
        {"65536", "invalid value: integer `65536`, expected u16"},
        {"70000", "invalid value: integer `70000`, expected u16"},
        {"-1", "invalid value: integer `-1`, expected u16"},
        {"5004.5", "invalid type: floating point `5004.5`, expected u16"},
        {"5004.0", "invalid type: floating point `5004.0`, expected u16"},
        {"5e3", "invalid type: floating point `5000.0`, expected u16"},
        {"true", "invalid type: boolean `true`, expected u16"},
        {R"("5004")", R"(invalid type: string "5004", expected u16)"},
        {"null", "invalid type: null, expected u16"},
    };
    for (const auto& c : u16_cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(message_of(read_u16(parse(c.json))), c.message);
    }
    // The same split at the wider limit: 2^32 - 1 is the last value accepted, 2^32 the first
    // refused.
    const ConvertCase u32_cases[] = {
        {"4294967295", "<ok>"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"-5", "invalid value: integer `-5`, expected u32"},
        {"192.0", "invalid type: floating point `192.0`, expected u32"},
        {"[]", "invalid type: sequence, expected u32"},
    };
    for (const auto& c : u32_cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(message_of(read_u32(parse(c.json))), c.message);
    }
    // From here on the converted number itself is compared, which the tables above leave open.
    EXPECT_EQ(*read_u16(parse("5004")), 5004);
    // Integers made in code are signed even when not negative; they read by value.
    EXPECT_EQ(*read_u16(Json(std::int64_t{5004})), 5004);
    EXPECT_EQ(message_of(read_u16(Json(std::int64_t{70000}))), "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(message_of(read_u32(Json(std::int64_t{-2}))), "invalid value: integer `-2`, expected u32");
    // The opposite mix: a value stored as unsigned is read into a signed type, again by its value.
    EXPECT_EQ(*read_i64(Json(std::uint64_t{7})), 7);
    // This is 2^63, one above the largest i64. It parses as unsigned and has to be refused,
    // because a plain cast would turn it into a negative number.
    EXPECT_EQ(message_of(read_i64(parse("9223372036854775808"))), "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(*read_u32(parse("4294967295")), 4294967295u);
}

TEST(JsonValueReadTest, TextBoolAndFloat) {
    EXPECT_EQ(message_of(read_text(parse("5"))), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(message_of(read_text(parse("null"))), "invalid type: null, expected a string");
    // Text comes back as it was written, with the spaces at both ends kept.
    EXPECT_EQ(*read_text(parse(R"("  x ")")), "  x ");
    // Null and empty text stay distinct: null gives no value, `""` gives a value that is empty.
    // The `*` unwraps only the read result, so what is compared is still an optional.
    EXPECT_EQ(*read_optional_text(parse("null")), std::nullopt);
    EXPECT_EQ(*read_optional_text(parse(R"("")")), std::optional<std::string>(""));
    EXPECT_EQ(message_of(read_optional_text(parse("{}"))), "invalid type: map, expected a string");
    EXPECT_EQ(message_of(read_bool(parse("1"))), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(message_of(read_bool(parse(R"("true")"))), R"(invalid type: string "true", expected a boolean)");
    EXPECT_EQ(message_of(read_f32(parse("true"))), "invalid type: boolean `true`, expected f32");
    EXPECT_EQ(message_of(read_f32(parse(R"("1.5")"))), R"(invalid type: string "1.5", expected f32)");
    // A whole number is accepted where a float is wanted, while the integer conversions refuse a
    // float.
    EXPECT_EQ(*read_f32(parse("1")), 1.0f);
    EXPECT_EQ(*read_f32(parse("-3.5")), -3.5f);
    EXPECT_EQ(*read_f32(parse("0.1")), 0.1f);
    // A number whose nearest float is an infinity is out of range; the largest float is not.
    EXPECT_EQ(message_of(read_f32(parse("1e39"))),
              "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32");
    EXPECT_EQ(message_of(read_f32(parse("-1e39"))),
              "invalid value: floating point `-1000000000000000000000000000000000000000.0`, expected f32");
    // As a double this is slightly more than the largest float, about 3.40282347e38, but that
    // float is still the nearest one. The range check therefore has to look at the rounded result
    // and not compare the double with the limit.
    EXPECT_EQ(*read_f32(parse("3.4028235e38")), std::numeric_limits<float>::max());
    EXPECT_EQ(*read_f32(parse("-3.4028235e38")), -std::numeric_limits<float>::max());
}

TEST(JsonValueReadTest, NarrowingRoundsToNearestAndOverflowsToInfinity) {
    constexpr float max = std::numeric_limits<float>::max();
    // The largest float is 0x1.fffffep+127 and the next step would be 2^128, so the halfway point
    // is 0x1.ffffffp+127. The value here is the last double below it.
    EXPECT_EQ(narrow_to_f32(0x1.fffffefffffffp+127), max);  // just below the halfway point
    // Exactly halfway: the tie goes to the even neighbour, which is 2^128 and no longer fits, so
    // the result is infinity.
    EXPECT_EQ(narrow_to_f32(0x1.ffffffp+127), std::numeric_limits<float>::infinity());
    EXPECT_EQ(narrow_to_f32(-0x1.ffffffp+127), -std::numeric_limits<float>::infinity());
    // Less than half the smallest subnormal float, about 1.4e-45, so it rounds to zero.
    EXPECT_EQ(narrow_to_f32(1e-50), 0.0f);
    // NaN compares unequal even to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(narrow_to_f32(std::nan(""))));
}

TEST(JsonValueReadTest, EnumForms) {
    constexpr std::array<std::string_view, 3> apps = {"audio", "voip", "low-delay"};
    constexpr std::array<std::string_view, 2> profiles = {"collaborator", "dashboard-input"};
    struct EnumCase {
        const char* json;
        std::span<const std::string_view> names;
        // Says what may follow the name in the map form: null alone, or an empty map as well.
        UnitForm unit;
        const char* message;
    };
    // A variant is written as its bare name or as a map whose single key is the name. Case matters
    // in names. The number of keys is checked first, then the name, then the content: `{"nope":
    // 1}` is refused for its name and not for the 1. Two known names are joined with "or", three
    // are listed after "one of".
    const EnumCase cases[] = {
        {R"("voip")", apps, UnitForm::NullOnly, "<ok>"},
        {R"("Voip")", apps, UnitForm::NullOnly, "unknown variant `Voip`, expected one of `audio`, `voip`, `low-delay`"},
        {R"("pcm")", profiles, UnitForm::NullOnly, "unknown variant `pcm`, expected `collaborator` or `dashboard-input`"},
        {R"({"dashboard-input": null})", profiles, UnitForm::NullOnly, "<ok>"},
        {R"({"dashboard-input": 1})", profiles, UnitForm::NullOnly, "invalid type: integer `1`, expected unit"},
        {R"({"dashboard-input": {}})", profiles, UnitForm::NullOnly, "invalid type: map, expected unit"},
        {R"({"dashboard-input": {}})", profiles, UnitForm::NullOrEmptyMap, "<ok>"},
        {R"({"dashboard-input": {"a": 1}})", profiles, UnitForm::NullOrEmptyMap, "invalid type: map, expected unit"},
        {R"({"nope": 1})", profiles, UnitForm::NullOnly, "unknown variant `nope`, expected `collaborator` or `dashboard-input`"},
        {"{}", apps, UnitForm::NullOnly, "invalid value: map, expected map with a single key"},
        {R"({"audio": null, "voip": null})", apps, UnitForm::NullOnly, "invalid value: map, expected map with a single key"},
        {"2", apps, UnitForm::NullOnly, "invalid type: integer `2`, expected string or map"},
        {"null", apps, UnitForm::NullOnly, "invalid type: null, expected string or map"},
        {"[]", apps, UnitForm::NullOnly, "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(message_of(read_enum_index(parse(c.json), c.names, c.unit)), c.message);
    }
    // The result is the position in `names`, counted from 0, so the third name gives 2. The unit
    // form is left at its default here, and null content passes under it.
    EXPECT_EQ(*read_enum_index(parse(R"({"low-delay": null})"), apps), 2u);
}

TEST(JsonValueReadTest, NameLists) {
    constexpr std::array<std::string_view, 1> one = {"a"};
    EXPECT_EQ(name_list(one), "`a`");
    // An empty list has wording of its own, so a message built from it still reads as a sentence.
    EXPECT_EQ(name_list({}), "there are no variants");
}

}  // namespace
}  // namespace tessel::json_read
