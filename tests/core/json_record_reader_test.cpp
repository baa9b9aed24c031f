// Checks the record reader's rules on a small record: key order, unknown keys, defaults, the array form, and the
// options (aliases, a field given twice, null as absent) on the DOM and in text order.
// Every typed record of the graph, the command layer, the account and the speech client is read by these rules.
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

// A record with an aliased field, as the speech ticket and the account's user have: `url` also answers to `link`
// and `href`; `note` is optional.
struct Aliased {
    std::string url;
    std::string note = "none";
    std::uint32_t count = 0;
};

constexpr std::string_view URL_NAMES[] = {"url", "link", "href"};

RecordReader aliased_reader(Aliased& a, RecordOptions options) {
    RecordReader reader("struct Aliased", "struct Aliased with 3 elements", options);
    reader.field(URL_NAMES, a.url, read_text, Presence::Required)
        .field("note", a.note, read_text, Presence::Default)
        .field("count", a.count, read_u32, Presence::Required);
    return reader;
}

TEST(JsonRecordReaderTest, OptionsOnTheDomAndInTextOrder) {
    const RecordOptions strict{DuplicateKeys::Refuse, true};
    const RecordOptions plain{};
    struct OptionCase {
        const char* json;
        RecordOptions options;
        const char* message;  // "<ok>" when it reads
        const char* url;      // what `url` holds after a read
    };
    const OptionCase cases[] = {
        {R"({"href": "h", "count": 1})", strict, "<ok>", "h"},
        {R"({"link": "l", "count": 1, "note": null})", strict, "<ok>", "l"},
        // Two names of one field are the field given twice, in either form.
        {R"({"url": "u", "href": "h", "count": 1})", strict, "duplicate field `url`", ""},
        {R"({"href": "h", "url": "u", "count": 1})", plain, "<ok>", "u"},  // the later member wins
        // Null counts as absent only for a field that is not required, and only with the option.
        {R"({"url": "u", "count": 1, "note": null})", plain, "invalid type: null, expected a string", ""},
        {R"({"url": null, "count": 1})", strict, "invalid type: null, expected a string", ""},
        {R"({"count": 1})", strict, "missing field `url`", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        for (const bool text_order : {false, true}) {
            SCOPED_TRACE(text_order ? "text order" : "DOM");
            Aliased a;
            const auto reader = aliased_reader(a, c.options);
            const auto error = text_order ? reader.read(*parse_json_text_order(c.json)) : reader.read(Json::parse(c.json));
            EXPECT_EQ(error.value_or("<ok>"), c.message);
            if (!error) {
                EXPECT_EQ(a.url, c.url);
                EXPECT_EQ(a.note, "none");
            }
        }
    }
}

TEST(JsonRecordReaderTest, OnTheDomAMemberUnderAnAliasIsConvertedWhereTheFieldsOwnNameSorts) {
    Aliased a;
    // "href" sorts before "count", but the field's own name "url" after it.
    EXPECT_EQ(aliased_reader(a, {}).read(Json::parse(R"({"href": 5, "count": "c"})")),
              R"(invalid type: string "c", expected u32)");
}

TEST(JsonRecordReaderTest, TextOrderSeesARepeatedKeyAndTakesMembersInTheirOrder) {
    const RecordOptions strict{DuplicateKeys::Refuse, true};
    const Case cases[] = {
        {R"({"url": "u", "count": 1, "url": "v"})", "duplicate field `url`"},
        {R"({"count": 1, "url": "u", "x": 1, "x": 2})", "<ok>"},  // an unknown key may repeat
        {R"({"note": null, "url": "u", "note": "n", "count": 1})", "duplicate field `note`"},
        // The first failure in text order wins, a repeat included.
        {R"({"url": 5, "url": "u", "count": 1})", "invalid type: integer `5`, expected a string"},
        {R"({"url": "u", "url": 5, "count": "c"})", "duplicate field `url`"},
        {R"(["u", "n", 1])", "invalid type: sequence, expected struct Aliased"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Aliased a;
        EXPECT_EQ(aliased_reader(a, strict).read(*parse_json_text_order(c.json)).value_or("<ok>"), c.message);
    }
    // Without the refusal the later member wins.
    Aliased a;
    ASSERT_FALSE(aliased_reader(a, {}).read(*parse_json_text_order(R"({"url": "u", "count": 1, "link": "l"})")));
    EXPECT_EQ(a.url, "l");
}

}  // namespace
}  // namespace tessel::json_read
