// The event fan-out: name check, one serialisation delivered to every sink, non-finite numbers as null, bare string
// payloads, and what cannot be sent.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "commands/event_fanout.h"
#include "recording_sink.h"
#include "support/written_samples.h"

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

// A payload of samples: a sink that takes the samples gets the payload and no text; the others all get its text,
// written once however many they are, and not at all when every sink takes the samples; a refused name sends
// nothing.
TEST(EventFanout, APayloadOfSamplesGoesAsSamplesOrAsItsTextWrittenOnce) {
    struct SamplesSink final : EventSink {
        std::vector<std::string> taken, delivered;
        void deliver(std::string_view event, const std::string&) override { delivered.emplace_back(event); }
        bool deliver_samples(std::string_view event, const SamplesPayload& payload) override {
            taken.push_back(std::string(event) + " " + std::string(payload.head()));
            return true;
        }
    };
    const test::WrittenSamples payload(R"({"channels":1,"data":[)", {{"0.1", "null"}}, R"(],"nodeId":"s"})");
    for (const int text_sinks : {0, 1, 2}) {
        SCOPED_TRACE(text_sinks);
        payload.texts_written = 0;
        EventFanout fanout;
        auto samples = std::make_shared<SamplesSink>();
        std::vector<std::shared_ptr<test::RecordingSink>> texts;
        for (int i = 0; i < text_sinks; ++i)
            fanout.add_sink(texts.emplace_back(std::make_shared<test::RecordingSink>(test::RecordingSink::AnyEvent)));
        fanout.add_sink(samples);
        AppHandle app(std::shared_ptr<EventEmitter>(&fanout, [](EventEmitter*) {}));
        app.emit_samples("audio://scope", payload);
        app.emit_samples("audio scope", payload);
        EXPECT_EQ(samples->taken, (std::vector<std::string>{R"(audio://scope {"channels":1,"data":[)"}));
        EXPECT_TRUE(samples->delivered.empty());
        EXPECT_EQ(payload.texts_written, text_sinks ? 1 : 0);
        for (const auto& sink : texts) {
            const auto events = sink->all();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].name, "audio://scope");
            EXPECT_EQ(events[0].text, R"({"channels":1,"data":[[0.1,null]],"nodeId":"s"})");
        }
    }
}

// Sinks come and go (a bridge client disconnects) while another thread emits: each emission goes over the list it
// started with, which stays alive until it is done (under the sanitizers a list freed mid-way is reported).
TEST(EventFanout, SinksAddedAndRemovedWhileEventsGoOut) {
    struct CountingSink final : EventSink {
        std::atomic<int> texts{0};
        void deliver(std::string_view, const std::string&) override { ++texts; }
    };
    EventFanout fanout;
    auto kept = std::make_shared<CountingSink>();
    fanout.add_sink(kept);
    const test::WrittenSamples payload(R"({"channels":1,"data":[)", {{"0.1"}}, R"(],"nodeId":"s"})");
    const int emissions = 20000;
    std::atomic<bool> done{false};
    std::thread emitter([&] {
        for (int i = 0; i < emissions; ++i) {
            fanout.emit_text("audio://state", R"({"kind":"running"})");
            fanout.emit_samples("audio://scope", payload);
        }
        done = true;
    });
    do {
        auto passing = std::make_shared<CountingSink>();
        fanout.add_sink(passing);
        fanout.remove_sink(passing.get());
    } while (!done.load());
    emitter.join();
    EXPECT_EQ(kept->texts.load(), 2 * emissions);
    EXPECT_EQ(fanout.sink_count(), 1u);
}

TEST(EventFanout, EmittingWithoutSinksSucceedsAndIsNotSeen) {
    EventFanout fanout;
    EXPECT_TRUE(fanout.publish("audio://state", ordered_json{{"kind", "stopped"}}));
}

}  // namespace
}  // namespace tessel::commands
