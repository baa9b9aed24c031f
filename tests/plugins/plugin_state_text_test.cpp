// The saved state text: owner matching is exact, the payload is strict base64, and each refusal logs its line.
#include "plugins/plugin_state_text.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace tessel {
namespace {

// Decodes and encodes saved state of the form owner, bar, base64, and checks both the bytes and
// the log output. Each table row is one decode call; a row that expects no bytes also names the
// message that must be logged. The log store is shared, so it is cleared before each row.
struct Case {
    const char* owner;
    const char* text;
    // A refusal is nullopt, which differs from an empty vector: text with nothing after the bar is
    // a valid state of zero bytes.
    std::optional<std::vector<std::uint8_t>> bytes;
    const char* logged;  // the log line's message, or empty
};

TEST(PluginStateText, DecodeTable) {
    log::set_console(false);
    const Case cases[] = {
        {"xy", "xy|AAAA", std::vector<std::uint8_t>{0, 0, 0}, ""},
        {"xy", "xy|", std::vector<std::uint8_t>{}, ""},
        {"xy", "xy|AQID", std::vector<std::uint8_t>{1, 2, 3}, ""},
        {"xy", "xy|AQ==", std::vector<std::uint8_t>{1}, ""},
        {"xy", "xy|a|b", std::nullopt, "plugin state is not valid base64"},
        {"xy", "x|AAAA", std::nullopt, "discarding state saved by another plugin"},
        {"x", "xy|AAAA", std::nullopt, "discarding state saved by another plugin"},
        {"xy", "AAAA", std::nullopt, "discarding state saved by another plugin"},
        {"xy", "xy|AAA", std::nullopt, "plugin state is not valid base64"},
        {"xy", "xy|AB==", std::nullopt, "plugin state is not valid base64"},  // stray bits
        {"xy", "xy|AQ=A", std::nullopt, "plugin state is not valid base64"},
        {"xy", "xy|A===", std::nullopt, "plugin state is not valid base64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.owner) + " / " + c.text);
        log::clear_logs();
        EXPECT_EQ(decode_plugin_state("n1", c.owner, c.text), c.bytes);
        const auto logs = log::get_logs();
        if (*c.logged) {
            ASSERT_EQ(logs.size(), 1u);
            // A match at position 0 makes this a prefix test, because the logged message carries
            // fields such as the node id after the fixed words.
            EXPECT_EQ(logs[0].message.rfind(c.logged, 0), 0u) << logs[0].message;
            EXPECT_NE(logs[0].message.find("node_id=\"n1\""), std::string::npos);
        } else {
            EXPECT_TRUE(logs.empty());
        }
    }
}

TEST(PluginStateText, EncodeRoundTripsEveryLength) {
    std::vector<std::uint8_t> bytes;
    // Lengths 0 to 19 cover all three base64 endings: no padding, one sign and two signs.
    for (int n = 0; n < 20; ++n) {
        const std::string text = encode_plugin_state("com.example.fx", bytes);
        EXPECT_EQ(decode_plugin_state("n", "com.example.fx", text), bytes);
        // The cast wraps modulo 256, giving 255, then 36, then 73, so high and low byte values
        // both occur.
        bytes.push_back(std::uint8_t(n * 37 + 255));
    }
    // The bits of FB FF split into 62, 63 and 60, which are +, / and 8 in the standard alphabet;
    // the URL-safe one would give - and _ instead.
    EXPECT_EQ(encode_plugin_state("o", std::vector<std::uint8_t>{0xFB, 0xFF}), "o|+/8=");
}

}  // namespace
}  // namespace tessel
