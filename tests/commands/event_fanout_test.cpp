// The event fan-out: name check, one serialisation delivered to every sink, non-finite numbers as null, bare string
// payloads, and what cannot be sent.
#include <gtest/gtest.h>

#include <cmath>

#include "commands/event_fanout.h"
#include "recording_sink.h"

namespace tessel::commands {
namespace {

using nlohmann::ordered_json;

TEST(EventFanout, OnlyNamesOfLettersDigitsAndDashSlashColonUnderscorePass) {
    for (std::string_view name : {"audio://meter", "plugin://editor-closed", "error://panic", "auth://status_changed", "A9"})
        EXPECT_TRUE(valid_event_name(name)) << name;
    for (std::string_view name : {"", "audio://meter ", "audio.meter", "audio://mété", "a\"b", "a\nb", "<script>"})
        EXPECT_FALSE(valid_event_name(name)) << name;

    EventFanout fanout;
    auto sink = std::make_shared<test::RecordingSink>(test::RecordingSink::AnyEvent);
    fanout.add_sink(sink);
    EXPECT_FALSE(fanout.publish("audio meter", ordered_json::object()));
    EXPECT_TRUE(sink->all().empty());
}

TEST(EventFanout, EverySinkReceivesTheSameTextMembersInPayloadOrderNonFiniteAsNull) {
    EventFanout fanout;
    auto a = std::make_shared<test::RecordingSink>(test::RecordingSink::AnyEvent);
    auto b = std::make_shared<test::RecordingSink>(test::RecordingSink::AnyEvent);
    fanout.add_sink(a);
    fanout.add_sink(b);
    ordered_json lufs = ordered_json::object();
    lufs["nodeId"] = "l";
    lufs["momentary"] = -23.5;
    lufs["integrated"] = -std::numeric_limits<double>::infinity();
    lufs["lra"] = std::nan("");
    lufs["clips"] = 0;
    AppHandle app(std::shared_ptr<EventEmitter>(&fanout, [](EventEmitter*) {}));
    app.emit("audio://lufs", lufs);
    app.emit("auth://login_error", ordered_json("sign-in failed"));
    const std::string expected = R"({"nodeId":"l","momentary":-23.5,"integrated":null,"lra":null,"clips":0})";
    for (const auto& sink : {a, b}) {
        const auto events = sink->all();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].name, "audio://lufs");
        EXPECT_EQ(events[0].text, expected);
        EXPECT_EQ(events[1].text, "\"sign-in failed\"");
    }

    fanout.remove_sink(a.get());
    EXPECT_EQ(fanout.sink_count(), 1u);
    EXPECT_TRUE(fanout.publish("audio://gr", ordered_json{{"nodeId", "c"}, {"grLin", 0.5}}));
    EXPECT_EQ(a->all().size(), 2u);
    EXPECT_EQ(b->all().size(), 3u);
    // Text that is not UTF-8 cannot become JSON: nothing is sent.
    EXPECT_FALSE(fanout.publish("audio://state", ordered_json{{"kind", std::string("\xff\xfe")}}));
    EXPECT_EQ(b->all().size(), 3u);
}

// A payload its producer wrote as text reaches every sink as that text; a refused name sends nothing.
TEST(EventFanout, TextPayloadsGoOutAsWritten) {
    EventFanout fanout;
    auto sink = std::make_shared<test::RecordingSink>(test::RecordingSink::AnyEvent);
    fanout.add_sink(sink);
    AppHandle app(std::shared_ptr<EventEmitter>(&fanout, [](EventEmitter*) {}));
    const std::string text = R"({"channels":1,"data":[[0.1,-1e-07]],"nodeId":"s","sampleRate":48000})";
    app.emit_text("audio://scope", text);
    app.emit_text("audio scope", text);
    const auto events = sink->all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "audio://scope");
    EXPECT_EQ(events[0].text, text);
}

TEST(EventFanout, EmittingWithoutSinksSucceedsAndIsNotSeen) {
    EventFanout fanout;
    EXPECT_TRUE(fanout.publish("audio://state", ordered_json{{"kind", "stopped"}}));
}

}  // namespace
}  // namespace tessel::commands
