// Checks the record reader's rules on a small record: key order, unknown keys, defaults, the array form.
// Every typed record of the graph and of the command layer is read by these rules.
#include "core/json_record_reader.h"

#include <gtest/gtest.h>

namespace tessel::json_read {
namespace {

// A record like a network sender's: a required text, a required port, a defaulted count,
// an optional text and a required flag.
struct Sample {
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t channels = 1;
    std::optional<std::string> label;
    bool enabled = false;
};

ReadResult<Sample> read_sample(const Json& value) {
    Sample s;
    return RecordReader("struct Sample", "struct Sample with 5 elements")
        .field("host", s.host, read_text, Presence::Required)
        .field("port", s.port, read_u16, Presence::Required)
        .field("channels", s.channels, read_u32, Presence::Default)
        .field("label", s.label, read_optional_text, Presence::NoneWhenAbsent)
        .field("enabled", s.enabled, read_bool, Presence::Required)
        .read_into(value, s);
}

struct Case {
    const char* json;
    const char* message;  // "<ok>" when it reads
};

TEST(JsonRecordReaderTest, Messages) {
    const Case cases[] = {
        {R"({"host": "h", "port": 1, "enabled": true})", "<ok>"},
        {R"({"host": "h", "port": 1, "enabled": true, "Port": "x", "extra": {"deep": [1]}})", "<ok>"},
        // A wrong value is reported before a missing key; of two wrong values the key that sorts first.
        {R"({"port": true, "channels": false})", "invalid type: boolean `false`, expected u32"},
        {R"({"port": 1, "host": 2})", "invalid type: integer `2`, expected a string"},
        {R"({"Host": "h"})", "missing field `host`"},
        {R"({"host": "h"})", "missing field `port`"},
        {R"({"host": "h", "port": 2})", "missing field `enabled`"},
        {"null", "invalid type: null, expected struct Sample"},
        {"7", "invalid type: integer `7`, expected struct Sample"},
        {R"("x")", R"(invalid type: string "x", expected struct Sample)"},
        // Array form: positions, defaults, optional elements that must be present.
        {R"(["h", 1, 2, null, true])", "<ok>"},
        {"[]", "invalid length 0, expected struct Sample with 5 elements"},
        {R"(["h", 1])", "invalid length 3, expected struct Sample with 5 elements"},
        {R"(["h", 1, 2, "l"])", "invalid length 4, expected struct Sample with 5 elements"},
        {R"(["h", 1, 2, null, true, 0])", "invalid length 6, expected fewer elements in array"},
        // Element errors come before the too-long error.
        {R"(["h", "p", 2, null, true, 0])", R"(invalid type: string "p", expected u16)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto result = read_sample(Json::parse(c.json));
        EXPECT_EQ(result ? std::string("<ok>") : result.error(), c.message);
    }
}

TEST(JsonRecordReaderTest, ValuesAndDefaults) {
    auto object = read_sample(Json::parse(R"({"enabled": true, "host": "", "port": 9})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->host, "");
    EXPECT_EQ(object->port, 9);
    EXPECT_EQ(object->channels, 1u);
    EXPECT_EQ(object->label, std::nullopt);
    EXPECT_TRUE(object->enabled);

    auto array = read_sample(Json::parse(R"(["x", 5, 3, "lab", false])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->channels, 3u);
    EXPECT_EQ(array->label, std::optional<std::string>("lab"));
}

TEST(JsonRecordReaderTest, RecordWithoutFieldsTakesAnyObjectAndOnlyTheEmptyArray) {
    const Case cases[] = {
        {"{}", "<ok>"},
        {R"({"smoothing": 3})", "<ok>"},
        {"[]", "<ok>"},
        {"[1]", "invalid length 1, expected fewer elements in array"},
        {"null", "invalid type: null, expected struct Empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto error = RecordReader("struct Empty").read(Json::parse(c.json));
        EXPECT_EQ(error.value_or("<ok>"), c.message);
    }
}

}  // namespace
}  // namespace tessel::json_read
