// Checks the microphone stream on the virtual host: converted blocks reach the bridge's consumers and the meter,
// unsupported formats and build or play failures give their texts, and stream errors are reported each time.
#include "io/device/device_input_stream.h"

#include "core/health_counters.h"
#include "platform/virtual/virtual_audio_host.h"
#include "support/recording_emitter.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

using namespace std::chrono_literals;

struct MicFixture : ::testing::Test {
    VirtualAudioHost host;
    std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
    AudioDevice mic{DeviceKind::Input, "mic", "Mic"};
    void SetUp() override {
        VirtualAudioHost::Device d;
        d.kind = DeviceKind::Input;
        d.id = "mic";
        d.name = "Mic";
        d.format = SampleFormat::U8;
        host.add_device(d);
        // Each channel has its own constant, so swapped channels would be noticed. Both values
        // fall exactly on unsigned 8-bit steps (192 and 0 around the midpoint 128), which allows
        // exact comparison after conversion.
        host.set_input_signal("mic", [](std::uint64_t, std::uint16_t channel) { return channel == 0 ? 0.5f : -1.0f; });
    }
    // Shared with every context built below, so a test can see the flag that the stream's error
    // handling sets.
    std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
    InputErrorContext context(AppHandle app = AppHandle()) { return InputErrorContext{std::move(app), "mic-node", failed}; }
    // The broadcast half is dropped at once. These bridges have no consumer and serve tests that
    // look only at errors.
    static std::shared_ptr<InputBridge> bridge() { return std::make_shared<InputBridge>(new_input_bridge().second); }
    // Starts from the device's own default configuration and replaces only the sample format, so
    // rate and channels still suit the device.
    DeviceConfig config(SampleFormat format) {
        auto c = host.default_config(mic);
        c->sample_format = format;
        return *c;
    }
};

TEST_F(MicFixture, ConvertedBlocksReachTheConsumersAndTheMeter) {
    auto [broadcast, bridge] = new_input_bridge();
    auto [producer, consumer] = new_sample_ring(48000);
    ASSERT_TRUE(open_input_broadcast_slot(broadcast, std::move(producer)));
    // Counts frames: the block length is in samples, so the meter callback divides it by the
    // channel count.
    std::size_t metered = 0;
    auto stream = open_device_input_stream(
        host, mic, config(SampleFormat::U8), std::make_shared<InputBridge>(std::move(bridge)),
        [&](std::span<const float> block, std::size_t channels) { metered += block.size() / channels; },
        context(AppHandle(emitter)));
    ASSERT_TRUE(stream) << stream.error().display();
    host.advance(20ms);
    std::vector<float> got(consumer.available());
    consumer.read(got.data(), got.size());
    // 20 ms at 48 kHz is 960 frames, or 1920 samples on two channels. The meter must have seen the
    // same 960 frames.
    ASSERT_EQ(got.size(), 1920u);
    EXPECT_EQ(got[0], 0.5f);
    EXPECT_EQ(got[1], -1.0f);
    EXPECT_EQ(metered, 960u);
}

TEST_F(MicFixture, RefusesSixtyFourBitFormatsAndReportsBuildAndPlayFailures) {
    // The format is refused before any stream is left open, as the check after it confirms.
    auto i64 = open_device_input_stream(host, mic, config(SampleFormat::I64), bridge(), {}, context());
    EXPECT_EQ(i64.error().display(), "invalid graph: unsupported input sample format: I64");
    EXPECT_EQ(host.open_streams(), 0u);
    // The injected failure hits one build only. The next attempt therefore gets through the build
    // and can reach the play failure set below.
    host.fail_next_build(DeviceError{"busy", 1});
    EXPECT_EQ(open_device_input_stream(host, mic, config(SampleFormat::F32), bridge(), {}, context())
                  .error()
                  .display(),
              "audio stream error: input build: busy (1)");
    host.fail_next_play(DeviceError{"no start", 2});
    EXPECT_EQ(open_device_input_stream(host, mic, config(SampleFormat::F32), bridge(), {}, context())
                  .error()
                  .display(),
              "audio stream error: input play: no start (2)");
    // In the play case the stream had already been built, so the failed open has to close it
    // again.
    EXPECT_EQ(host.open_streams(), 0u);
}

TEST_F(MicFixture, EveryStreamErrorIsCountedAndSentAsAnErrorStateAndANodeError) {
    auto stream =
        open_device_input_stream(host, mic, config(SampleFormat::F32), bridge(), {}, context(AppHandle(emitter)));
    ASSERT_TRUE(stream);
    // The counter is global to the process and other tests may have raised it, so only the
    // difference is meaningful.
    const auto before = pipeline_health.STREAM_ERRORS.load();
    host.raise_stream_error(DeviceKind::Input, "mic", DeviceError{"device lost", 9});
    // The identical error is raised again on purpose: repeats are neither merged nor suppressed,
    // so two of each event are expected.
    host.raise_stream_error(DeviceKind::Input, "mic", DeviceError{"device lost", 9});
    EXPECT_EQ(pipeline_health.STREAM_ERRORS.load() - before, 2u);
    auto events = emitter->named("audio://state");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload.dump(), R"j({"kind":"error","message":"input: device lost (9)"})j");
    // The node is marked failed and the page is told which node it is.
    EXPECT_TRUE(failed->load());
    auto node_errors = emitter->named("audio://node_error");
    ASSERT_EQ(node_errors.size(), 2u);
    EXPECT_EQ(node_errors[0].payload.dump(), R"j({"error":"input: device lost (9)","nodeId":"mic-node"})j");
    // The pause during teardown is made to fail; the helper must still return normally.
    host.fail_next_pause(DeviceError{"stuck", 3});
    pause_input_stream_on_teardown(**stream);
}

}  // namespace
}  // namespace tessel
