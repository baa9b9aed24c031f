// Checks the output-stream builder, the speaker's device side (fill, target level, pacer, error event) and the
// cue fill on the virtual host, plus device lookup texts.
#include "io/device/output_stream_builder.h"
#include "io/speaker/speaker_device.h"

#include "core/health_counters.h"
#include "platform/virtual/virtual_audio_host.h"
#include "support/alloc_counter.h"
#include "support/recording_emitter.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

using namespace std::chrono_literals;

// Runs playback on a virtual host: a test adds devices, opens one by name, advances the host's
// clock so that callbacks run, and takes back what was rendered. The speaker side is fed through a
// ring of interleaved samples beside a counter of queued frames, which the writer raises and the
// fill lowers. The fill pads a short ring with silence and publishes a target level that deepens
// after underruns. The pacer holds the queued frames against that target to let a block through or
// sleep. Health counters outlive a test, so the tests compare them with an earlier reading.
VirtualAudioHost::Device speaker(std::string name, SampleFormat format = SampleFormat::F32, std::uint32_t period = 480,
                                 std::uint16_t channels = 2) {
    VirtualAudioHost::Device d;
    d.kind = DeviceKind::Output;
    d.id = name;
    d.name = name;
    d.format = format;
    d.period_frames = period;
    d.channels = channels;
    return d;
}

TEST(FindDevice, FindsByExactNameAndReportsTheSystemTexts) {
    VirtualAudioHost host;
    host.add_device(speaker("Speakers"));
    // Same name under another id: the list keeps the first one added, and a lookup by that name
    // returns the first id.
    auto second = speaker("Speakers");
    second.id = "dup";
    host.add_device(second);
    auto nameless = speaker("x");
    nameless.id = "nameless";
    nameless.name = std::nullopt;
    host.add_device(nameless);
    auto broken = speaker("Broken");
    // A device with a broken config still appears in the list; the error comes up when it is
    // opened. The code is printed as unsigned decimal, so 0x88890008 reads 2290679816.
    broken.config_error = DeviceError{"format unknown", 0x88890008};
    host.add_device(broken);

    auto list = list_audio_devices(host, DeviceKind::Output);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);  // "Speakers" once, the nameless one not at all, "Broken"
    EXPECT_EQ((*list)[0].id, "Speakers");
    EXPECT_EQ((*list)[1].name, "Broken");

    EXPECT_EQ(find_device(host, DeviceKind::Output, "Speakers")->id, "Speakers");
    // The lookup is case-sensitive, so the lower-case spelling finds nothing.
    EXPECT_EQ(find_device(host, DeviceKind::Output, "speakers").error().display(),
              "audio device error: device not found: speakers");
    EXPECT_EQ(open_cue_output(host, "Broken").error().display(),
              "audio device error: default config for Broken: format unknown (2290679816)");
    // A failed enumeration must be reported as a host error. The host has no input device either,
    // yet the text is not "device not found".
    host.set_enumeration_error(DeviceError{"enumeration failed", 5});
    EXPECT_EQ(find_device(host, DeviceKind::Input, "Mic").error().display(),
              "audio host error: enumeration failed (5)");
}

TEST(OutputStreamBuilder, RefusesSixtyFourBitFormatsAndReportsBuildAndPlayFailures) {
    VirtualAudioHost host;
    host.add_device(speaker("Speakers"));
    auto spec = open_cue_output(host, "Speakers");
    ASSERT_TRUE(spec);
    // The format is refused with a graph error and leaves no stream open on the host.
    auto u64 = build_cue_output_stream(host, *spec, SampleFormat::U64, 2, CuePlayback{});
    EXPECT_EQ(u64.error().display(), "invalid graph: unsupported output sample format: U64");
    EXPECT_EQ(host.open_streams(), 0u);

    host.fail_next_build(DeviceError{"device busy", 7});
    EXPECT_EQ(build_cue_output_stream(host, *spec, SampleFormat::F32, 2, CuePlayback{}).error().display(),
              "audio stream error: output build: device busy (7)");
    // The build failure above was used up by one call, so this stream is built and then fails at
    // play. That is the case where an already created stream has to be let go.
    host.fail_next_play(DeviceError{"cannot start", 8});
    EXPECT_EQ(build_cue_output_stream(host, *spec, SampleFormat::F32, 2, CuePlayback{}).error().display(),
              "audio stream error: output play: cannot start (8)");
    EXPECT_EQ(host.open_streams(), 0u) << "a stream that does not start is released";
}

TEST(CuePlayback, RepeatsTheMonoSoundOnEveryChannelWithGainThenSilence) {
    // Three mono samples at gain 0.5 against a buffer of four stereo frames: 0.2 becomes 0.1 on
    // both channels, and the fourth frame is silence. The 9.0 in scratch shows that the silent
    // part is written, not skipped.
    CuePlayback cue{{0.2f, 0.4f, 0.6f}, 0, 2, 0.5f};
    std::vector<float> scratch(8, 9.0f);
    cue(scratch, 2);
    EXPECT_EQ(scratch, (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 0.0f, 0.0f}));
    // The position moves on by the four frames of the buffer, past the three samples of the sound,
    // so the next call must cope with a position beyond the end.
    EXPECT_EQ(cue.position, 4u);
    cue(scratch, 2);
    EXPECT_EQ(scratch, std::vector<float>(8, 0.0f));
}

TEST(OutputStreamBuilder, ConvertsTheFillIntoTheDeviceFormatAndGrowsScratchOnce) {
    VirtualAudioHost host;
    host.add_device(speaker("Big", SampleFormat::U8, 10000));  // 20000 samples per callback
    auto spec = open_cue_output(host, "Big");
    // Two mono samples at full gain fill the first two stereo frames, so indexes 0, 2 and 4 below
    // are the first channel of frames 0, 1 and 2. The 8-bit value 255 reads back as (255 - 128) /
    // 128.
    auto stream = build_cue_output_stream(host, *spec, SampleFormat::U8, 2, CuePlayback{{1.0f, -1.0f}, 0, 2, 1.0f});
    ASSERT_TRUE(stream);
    host.advance(1s);
    auto rendered = host.take_rendered("Big");
    ASSERT_GE(rendered.size(), 20000u);
    EXPECT_FLOAT_EQ(rendered[0], 127.0f / 128.0f);  // 1.0 -> 255
    EXPECT_FLOAT_EQ(rendered[2], -1.0f);             // -1.0 -> 0
    EXPECT_FLOAT_EQ(rendered[4], 0.0f);              // silence -> 128
}

// Joins a stereo feed to its fill state without a stream, so tests can play the device's part by
// calling the fill themselves. The fill takes over the ring's consumer and works on the same
// counters the tests read through feed. It must stay declared after feed, because members are
// initialised in declaration order.
struct SpeakerFixture : ::testing::Test {
    SpeakerFeed feed = new_speaker_feed(2, 0);
    SpeakerFillState fill{std::move(feed.consumer), feed.queued_frames, feed.target_frames, feed.requested_samples,
                          feed.read_samples,        feed.callbacks,     2};
};

TEST_F(SpeakerFixture, TargetLevelFollowsTheDeviceBuffer) {
    // The values fit max(3072, min(frames + 2048, 45952 - frames)). A 2048-frame buffer gives
    // 4096; at 24000 the second bound takes over with 21952; at 46000 it would be -48, so the
    // floor of 3072 holds.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{480, 3072},    {1024, 3072},  {2048, 4096},
                                                           {21952, 24000}, {24000, 21952}, {46000, 3072}};
    for (auto [frames, target] : cases) EXPECT_EQ(speaker_target_frames(frames), target) << frames;
}

TEST_F(SpeakerFixture, AnEmptyOrShortRingIsPaddedWithCountedSilence) {
    const auto underruns = pipeline_health.OUTPUT_UNDERRUN_SAMPLES.load();
    // 960 samples are 480 stereo frames. The 7.0 must be gone afterwards, since stale buffer
    // content would be played as sound.
    std::vector<float> buffer(960, 7.0f);
    SpeakerFillState::fill_from_speaker_ring(fill, buffer);
    EXPECT_EQ(buffer, std::vector<float>(960, 0.0f));
    EXPECT_EQ(pipeline_health.OUTPUT_UNDERRUN_SAMPLES.load() - underruns, 960u);
    EXPECT_EQ(feed.requested_samples->load(), 960u);
    EXPECT_EQ(feed.read_samples->load(), 0u);
    // Padding is not taken off the queue: the count falls by frames really read, so an empty ring
    // leaves it at 0 instead of -480.
    EXPECT_EQ(feed.queued_frames->load(), 0);

    std::vector<float> queued(600, 0.5f);
    feed.producer.write(queued.data(), queued.size());
    // Writing to the ring does not count the frames; the writer adds them itself, in frames and
    // not samples: 600 samples on 2 channels are 300 frames.
    feed.queued_frames->fetch_add(300);
    SpeakerFillState::fill_from_speaker_ring(fill, buffer);
    EXPECT_EQ(buffer[599], 0.5f);
    EXPECT_EQ(buffer[600], 0.0f);
    EXPECT_EQ(pipeline_health.OUTPUT_UNDERRUN_SAMPLES.load() - underruns, 960u + 360u);
    EXPECT_EQ(feed.queued_frames->load(), 0);
    // This callback was 360 samples short, but the target stays: it is the first to bring any
    // sound, so the shortage still belongs to the start-up.
    EXPECT_EQ(feed.target_frames->load(), 3072);
    EXPECT_EQ(feed.callbacks->load(), 2u);
}

// Callbacks of 480 frames at 48 kHz: "full" found the whole buffer, "short" found part of it or nothing.
TEST(SpeakerTargetAdapter, GrowsOncePerUnderrunAfterTheRingPlayedAndShrinksAfterQuietMinutes) {
    SpeakerTargetAdapter adapter(48000);
    EXPECT_EQ(adapter.on_callback(480, 960), 3072) << "start-up silence is no underrun";
    EXPECT_EQ(adapter.on_callback(480, 960), 3072);
    EXPECT_EQ(adapter.on_callback(480, 0), 3072);
    EXPECT_EQ(adapter.on_callback(480, 1), 3072 + 2048) << "one missing sample is an underrun";
    EXPECT_EQ(adapter.on_callback(480, 960), 3072 + 2048) << "one step per run of short callbacks";
    EXPECT_EQ(adapter.on_callback(480, 0), 5120);
    // Each whole callback ends a run of short ones, so every pass here counts as a new underrun
    // and asks for another step until the limit stops it.
    for (int run = 0; run < 10; ++run) {
        adapter.on_callback(480, 960);
        adapter.on_callback(480, 0);
    }
    EXPECT_EQ(adapter.on_callback(480, 0), SPEAKER_TARGET_LIMIT_FRAMES) << "never past the limit";

    // 60 s of whole callbacks (6000 of 480 frames) give one 1024-frame step back; an underrun restarts the count.
    EXPECT_EQ(adapter.on_callback(480, 2), SPEAKER_TARGET_LIMIT_FRAMES);
    for (int i = 0; i < 5999; ++i) ASSERT_EQ(adapter.on_callback(480, 0), SPEAKER_TARGET_LIMIT_FRAMES);
    EXPECT_EQ(adapter.on_callback(480, 0), SPEAKER_TARGET_LIMIT_FRAMES - 1024);
    // A growth step is larger than the 1024 frames just given back, so one underrun returns the
    // target to the limit and no further.
    adapter.on_callback(480, 2);
    EXPECT_EQ(adapter.on_callback(480, 0), SPEAKER_TARGET_LIMIT_FRAMES);
    for (int minute = 0; minute < 20; ++minute)
        for (int i = 0; i < 6000; ++i) adapter.on_callback(480, 0);
    EXPECT_EQ(adapter.on_callback(480, 0), 3072) << "back to the device's own target, never below";
    EXPECT_EQ(adapter.extra_frames(), 0);

    // A device buffer whose own target is past the limit gets no more.
    SpeakerTargetAdapter large(48000);
    // The whole callback comes first because a short one counts as an underrun only once sound has
    // played; without it the next check would pass for the wrong reason.
    large.on_callback(21952, 0);
    EXPECT_EQ(large.on_callback(21952, 2), 24000);
}

TEST_F(SpeakerFixture, AnUnderrunAfterTheRingPlayedDeepensTheTarget) {
    std::vector<float> buffer(960);
    std::vector<float> queued(960, 0.5f);
    feed.producer.write(queued.data(), queued.size());
    SpeakerFillState::fill_from_speaker_ring(fill, buffer);
    EXPECT_EQ(feed.target_frames->load(), 3072);
    SpeakerFillState::fill_from_speaker_ring(fill, buffer);  // the ring ran dry
    EXPECT_EQ(feed.target_frames->load(), 3072 + SPEAKER_TARGET_GROWTH_FRAMES);
}

TEST_F(SpeakerFixture, PacerLetsBlocksThroughBelowTheTargetAndSleepsInFiveMillisecondSteps) {
    std::vector<std::chrono::nanoseconds> sleeps;
    // The sleep is injected, so no real time passes and the callback can act as the device. After
    // the fifth sleep it lowers the queue to 2048, which leaves room for one 1024-frame block
    // below 3072 and ends the wait.
    DevicePacer pacer(feed.queued_frames, feed.target_frames, 48000, [&](std::chrono::nanoseconds d) {
        sleeps.push_back(d);
        if (sleeps.size() == 5) feed.queued_frames->store(2048);  // the device took a block
    });
    std::atomic<bool> stop{false};
    const auto late = pipeline_health.CLOCK_LATE_BLOCKS.load();
    for (std::int64_t q : {0, 1024, 2048}) {
        feed.queued_frames->store(q);
        EXPECT_TRUE(pacer.wait_device_room(stop));
    }
    EXPECT_TRUE(sleeps.empty());
    // A queue at or below zero means the device has run out, but before the first sleep the ring
    // is still being filled, so this is not counted as late.
    feed.queued_frames->store(-5);
    EXPECT_TRUE(pacer.wait_device_room(stop));
    EXPECT_EQ(pipeline_health.CLOCK_LATE_BLOCKS.load(), late) << "no late block before the first sleep";

    feed.queued_frames->store(3072);
    EXPECT_TRUE(pacer.wait_device_room(stop));
    ASSERT_EQ(sleeps.size(), 5u);
    EXPECT_EQ(sleeps[0], 5ms);
    feed.queued_frames->store(0);
    EXPECT_TRUE(pacer.wait_device_room(stop));
    EXPECT_EQ(pipeline_health.CLOCK_LATE_BLOCKS.load(), late + 1);
    // The queue is still at 0, so there is room; the stop flag wins over it.
    stop = true;
    EXPECT_FALSE(pacer.wait_device_room(stop));
}

// The pacer says how many blocks fit below the target as it lets one through, and which of them fill the empty
// ring at the start (those that fitted at its first return, whatever the device takes meanwhile).
TEST_F(SpeakerFixture, PacerSaysHowManyBlocksAreDueAndWhichFillTheRing) {
    DevicePacer pacer(feed.queued_frames, feed.target_frames, 48000,
                      [](std::chrono::nanoseconds) { ADD_FAILURE() << "a block always fits"; });
    std::atomic<bool> stop{false};
    struct Due {
        std::size_t due;
        bool filling;
    };
    std::vector<Due> seen;
    // Due blocks are (3072 - queued) / 1024. The queue before each pass is 0, 1024, 1024, 2048, 0,
    // 1024, which gives 3, 2, 2, 1, 3, 2. Three blocks fitted at the first return, so exactly the
    // first three passes are filling, and the emptied queue at the fifth does not start that
    // again.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(pacer.wait_device_room(stop));
        seen.push_back({pacer.blocks_due(), pacer.filling()});
        // The device takes its first block after the pacer's first two; later it takes three at once.
        feed.queued_frames->fetch_add(i == 1 ? 0 : 1024);
        if (i == 3) feed.queued_frames->fetch_sub(3072);
    }
    const std::vector<std::pair<std::size_t, bool>> expected = {{3, true}, {2, true}, {2, true},
                                                                {1, false}, {3, false}, {2, false}};
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].due, expected[i].first) << "block " << i;
        EXPECT_EQ(seen[i].filling, expected[i].second) << "block " << i;
    }
}

TEST(SpeakerDevice, PlaysTheRingAndReportsEveryStreamError) {
    VirtualAudioHost host;
    host.add_device(speaker("Speakers", SampleFormat::I16));
    auto emitter = std::make_shared<test::RecordingEmitter>();
    auto spec = open_cue_output(host, "Speakers");
    auto opened = open_speaker_device(host, "spk-1", *spec, 256, AppHandle(emitter));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(host.playing_streams(), 1u);
    std::vector<float> block(2048, 0.25f);
    push_ring_samples(opened->producer, block, pipeline_health.SPEAKER_RING_OVERRUN_SAMPLES);
    // 2048 samples are 1024 stereo frames. The 10 ms step runs one 480-frame callback, which
    // renders 960 samples and leaves 544 frames queued.
    opened->queued_frames->fetch_add(1024);
    host.advance(10ms);
    auto rendered = host.take_rendered("Speakers");
    ASSERT_EQ(rendered.size(), 960u);
    EXPECT_FLOAT_EQ(rendered[0], 0.25f);
    EXPECT_EQ(opened->queued_frames->load(), 1024 - 480);

    const auto errors = pipeline_health.STREAM_ERRORS.load();
    // Repeated errors are not merged: each one is counted and sends its own event, while the
    // failed flag simply stays set.
    for (int i = 0; i < 3; ++i) host.raise_stream_error(DeviceKind::Output, "Speakers", DeviceError{"lost", 1});
    EXPECT_TRUE(opened->stream_failed->load());
    EXPECT_EQ(pipeline_health.STREAM_ERRORS.load() - errors, 3u);
    auto events = emitter->named("audio://speaker_error");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload.dump(), R"({"nodeId":"spk-1"})");
}

TEST(SpeakerDevice, TheRenderCallbackAllocatesNothingInSteadyState) {
    VirtualAudioHost host;
    host.add_device(speaker("Speakers", SampleFormat::I16));
    auto spec = open_cue_output(host, "Speakers");
    auto opened = open_speaker_device(host, "spk", *spec, 0, AppHandle());
    ASSERT_TRUE(opened);
    // The first two callbacks run before counting starts, so one-time buffer growth is not held
    // against the steady state. Nothing is pushed to the ring, so the path measured is the one
    // that pads with silence.
    host.advance(20ms);
    test::AllocationScope scope;
    host.advance(2s);
    EXPECT_EQ(scope.count(), 0u);
    // One callback per 10 ms: 2 from the warm-up and 200 from the two seconds.
    EXPECT_EQ(opened->callbacks->load(), 202u);
}

}  // namespace
}  // namespace tessel
