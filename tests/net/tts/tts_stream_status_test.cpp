// Checks a speech stream's status: the JSON in its exact key order, what each operation changes, that every set
// publishes "audio://tts_status" and that the first-media latency is measured once.
#include "net/tts/tts_stream_status.h"

#include <gtest/gtest.h>

#include "support/recording_emitter.h"

namespace tessel::net {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so counters, events and the measured latency
// never carry over from one test to the next.
class TtsStreamStatusTest : public testing::Test {
protected:
    // Declared before the cell because members initialise in declaration order and the cell's
    // initialiser uses both the emitter and the stats.
    std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
    // Shared with the cell: a test writes raw counters here and the cell reads them, so no audio
    // output has to run.
    std::shared_ptr<TtsOutputStats> stats = std::make_shared<TtsOutputStats>();
    TtsStatusCell cell{"ev-1", "en-us", stats, AppHandle(emitter)};

    // Reads the recorder afresh on each call, so a list taken earlier does not grow when more
    // events are sent.
    std::vector<std::string> published() const {
        std::vector<std::string> out;
        for (const auto& e : emitter->named("audio://tts_status")) out.push_back(e.text);
        return out;
    }
};

TEST_F(TtsStreamStatusTest, NewStreamIsIdleAndWritesEveryKeyInOrder) {
    EXPECT_EQ(cell.snapshot(), idle_tts_status("ev-1", "en-us"));
    EXPECT_EQ(tts_stream_status_json(cell.snapshot()).dump(),
              R"({"eventId":"ev-1","language":"en-us","state":"idle","provider":null,"message":null,)"
              R"("firstMediaToSourceDspMs":null,"latestOutputJitterDepthMs":0,"latestOutputJitterTargetMs":0,)"
              R"("aggregateOutputUnderruns":0})");
    // The largest 64-bit and 32-bit unsigned values must print digit for digit; a detour through a
    // signed or floating-point number would change them. The other numbers differ, so swapped
    // fields would show.
    TtsStreamStatus full{"e", "de", "streaming", "acme", "hi", 18446744073709551615ull, 4294967295u, 7, 9};
    EXPECT_EQ(tts_stream_status_json(full).dump(),
              R"({"eventId":"e","language":"de","state":"streaming","provider":"acme","message":"hi",)"
              R"("firstMediaToSourceDspMs":18446744073709551615,"latestOutputJitterDepthMs":4294967295,)"
              R"("latestOutputJitterTargetMs":7,"aggregateOutputUnderruns":9})");
    // Creating the cell, taking snapshots and writing JSON must not send an event.
    EXPECT_TRUE(published().empty());
}

TEST_F(TtsStreamStatusTest, EverySetPublishesAndAbsentFieldsBecomeNull) {
    // Raw counts become whole milliseconds at 24 per millisecond, rounded down: 47 gives 1 and 48
    // gives 2.
    stats->jitter_depth = 47;
    stats->jitter_target = 48;
    stats->underruns = 3;
    set_tts_status(cell, TTS_STATE_STREAMING, "acme", std::nullopt);
    // An identical second set must still send its own event; repeats are not filtered out. Both
    // events carry the counters although no metrics update was called, so a set picks them up from
    // the stats itself.
    set_tts_status(cell, TTS_STATE_STREAMING, "acme", std::nullopt);
    // A set replaces provider and message rather than merging them: the absent provider clears
    // "acme".
    set_tts_status(cell, TTS_STATE_CONNECTING, std::nullopt, "Waiting for live translated audio.");
    auto events = published();
    ASSERT_EQ(events.size(), 3u);
    const std::string streaming =
        R"({"eventId":"ev-1","language":"en-us","state":"streaming","provider":"acme","message":null,)"
        R"("firstMediaToSourceDspMs":null,"latestOutputJitterDepthMs":1,"latestOutputJitterTargetMs":2,)"
        R"("aggregateOutputUnderruns":3})";
    EXPECT_EQ(events[0], streaming);
    EXPECT_EQ(events[1], streaming);
    EXPECT_EQ(events[2],
              R"({"eventId":"ev-1","language":"en-us","state":"connecting","provider":null,)"
              R"("message":"Waiting for live translated audio.","firstMediaToSourceDspMs":null,)"
              R"("latestOutputJitterDepthMs":1,"latestOutputJitterTargetMs":2,"aggregateOutputUnderruns":3})");
    EXPECT_EQ(tts_stream_status_json(cell.snapshot()).dump(), events[2]);

    // Publishing alone sends the current status again without changing it.
    publish_tts_status(cell);
    ASSERT_EQ(published().size(), 4u);
    EXPECT_EQ(published()[3], events[2]);
}

TEST_F(TtsStreamStatusTest, FirstMediaLatencyIsMeasuredOnceUntilReset) {
    auto now = std::chrono::steady_clock::now();
    // The extra 999 microseconds check that the latency is cut to whole milliseconds: 250.999
    // becomes 250, not 251. Passing the clock in as an argument avoids sleeping.
    auto first_media = now - 250ms - 999us;
    set_tts_status(cell, TTS_STATE_STREAMING, "acme", std::nullopt);

    // No output yet, or no first-media instant: nothing measured.
    EXPECT_FALSE(update_tts_output_metrics(cell, first_media, now));
    stats->first_output = true;
    EXPECT_FALSE(update_tts_output_metrics(cell, std::nullopt, now));
    EXPECT_FALSE(cell.snapshot().first_media_to_source_dsp_ms.has_value());

    EXPECT_TRUE(update_tts_output_metrics(cell, first_media, now));
    EXPECT_EQ(cell.snapshot().first_media_to_source_dsp_ms, 250u);
    // Five seconds later a second measurement would give 5250, so the unchanged 250 shows that the
    // first value is kept.
    EXPECT_FALSE(update_tts_output_metrics(cell, first_media, now + 5s));
    EXPECT_EQ(cell.snapshot().first_media_to_source_dsp_ms, 250u);

    // Depth and target alone do not count as a change; underruns do.
    stats->jitter_depth = 2400;
    stats->jitter_target = 960;
    EXPECT_FALSE(update_tts_output_metrics(cell, first_media, now));
    stats->underruns = 1;
    EXPECT_TRUE(update_tts_output_metrics(cell, first_media, now));
    // Taken after the update that returned true: 2400 / 24 = 100 and 960 / 24 = 40. Whether the
    // update that returned false had already stored depth and target is not checked.
    auto measured = cell.snapshot();
    EXPECT_EQ(measured.latest_output_jitter_depth_ms, 100u);
    EXPECT_EQ(measured.latest_output_jitter_target_ms, 40u);
    EXPECT_EQ(measured.aggregate_output_underruns, 1u);
    EXPECT_EQ(published().size(), 1u) << "updates publish nothing";

    // A later state change keeps the latency.
    set_tts_status(cell, TTS_STATE_CONNECTING, std::nullopt, std::nullopt);
    EXPECT_EQ(cell.snapshot().first_media_to_source_dsp_ms, 250u);

    // The reset must clear the shared stats as well as the cell, or the next update would bring
    // the old counts back. The state is no metric and stays "connecting".
    reset_tts_output_metrics(cell);
    auto reset = cell.snapshot();
    EXPECT_EQ(reset.state, "connecting");
    EXPECT_FALSE(reset.first_media_to_source_dsp_ms.has_value());
    EXPECT_EQ(reset.latest_output_jitter_depth_ms, 0u);
    EXPECT_EQ(reset.latest_output_jitter_target_ms, 0u);
    EXPECT_EQ(reset.aggregate_output_underruns, 0u);
    EXPECT_EQ(stats->underruns, 0u);
    EXPECT_EQ(stats->jitter_depth, 0u);
    EXPECT_EQ(stats->jitter_target, 0u);
    EXPECT_FALSE(stats->first_output);
    // The two events come from the two sets above.
    EXPECT_EQ(published().size(), 2u) << "a reset publishes nothing";

    // Output has to be flagged again after a reset before a new latency can be taken; 40 replaces
    // the former 250.
    stats->first_output = true;
    EXPECT_TRUE(update_tts_output_metrics(cell, now - 40ms, now));
    EXPECT_EQ(cell.snapshot().first_media_to_source_dsp_ms, 40u);
}

TEST_F(TtsStreamStatusTest, FirstMediaAfterNowCountsAsZero) {
    stats->first_output = true;
    auto now = std::chrono::steady_clock::now();
    // The difference is minus one second, which would wrap to a huge number if stored unsigned. It
    // is clamped to 0, and that still counts as a measurement: the call returns true and the field
    // holds a value rather than null.
    EXPECT_TRUE(update_tts_output_metrics(cell, now + 1s, now));
    EXPECT_EQ(cell.snapshot().first_media_to_source_dsp_ms, 0u);
}

}  // namespace
}  // namespace tessel::net
