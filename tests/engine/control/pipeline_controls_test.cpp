// Tests of the running-pipeline controls and the output latency arithmetic on hand-made runtimes.
#include <gtest/gtest.h>

#include "engine/control/pipeline_controls.h"
#include "engine/pipeline_runtime.h"

namespace tessel {
namespace {

InputRuntime file_input(bool auto_start) {
    InputRuntime in;
    in.source.kind = OpenedInput::Kind::AudioFilePlayer;
    // The start value of -1 differs from what the tests expect after a seek, so a stored 0 is
    // proof of a write.
    in.source.seek_target = std::make_shared<std::atomic<std::int64_t>>(-1);
    in.source.loop_enabled = std::make_shared<std::atomic<bool>>(false);
    in.volume = std::make_shared<std::atomic<float>>(1.0f);
    in.paused = std::make_shared<std::atomic<bool>>(!auto_start);
    in.seek_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    return in;
}

// The seek, loop, pause and counter cells are left unset here, so a file control sent to this
// input has nothing to write to.
InputRuntime mic_input() {
    InputRuntime in;
    in.source.kind = OpenedInput::Kind::DeviceCapture;
    in.volume = std::make_shared<std::atomic<float>>(1.0f);
    return in;
}

TEST(PipelineControls, SeekStoresZeroForNegativeFramesAndAlwaysRaisesTheCounter) {
    PipelineRuntime rt;
    rt.inputs.emplace("file", file_input(true));
    auto& in = rt.inputs.at("file");
    seek_audio_file_input(rt, "file", -5);
    EXPECT_EQ(in.source.seek_target->load(), 0);
    EXPECT_EQ(in.seek_counter->load(), 1u);
    // The target is already 0, so this seek leaves the same value behind. Only the counter, going
    // from 1 to 2, shows that a second seek was asked for.
    seek_audio_file_input(rt, "file", 0);
    EXPECT_EQ(in.source.seek_target->load(), 0);
    EXPECT_EQ(in.seek_counter->load(), 2u);
    seek_audio_file_input(rt, "file", 96000);
    EXPECT_EQ(in.source.seek_target->load(), 96000);
    EXPECT_EQ(in.seek_counter->load(), 3u);
}

TEST(PipelineControls, FileControlsOnAMicrophoneOrAnUnknownIdChangeNothing) {
    PipelineRuntime rt;
    rt.inputs.emplace("mic", mic_input());
    rt.inputs.emplace("file", file_input(true));
    seek_audio_file_input(rt, "mic", 10);
    set_audio_file_loop_input(rt, "mic", true);
    set_audio_file_paused_input(rt, "mic", true);
    seek_audio_file_input(rt, "net", 10);
    set_input_volume(rt, "net", 0.5f);
    auto& file = rt.inputs.at("file");
    // The file input sits beside the microphone as a witness: a control that ignored the id or
    // fell back to another input would show up in its counter or loop flag.
    EXPECT_EQ(file.seek_counter->load(), 0u);
    EXPECT_FALSE(file.source.loop_enabled->load());
    EXPECT_EQ(rt.inputs.at("mic").volume->load(), 1.0f);

    PipelineRuntime empty;
    seek_audio_file_input(empty, "file", 1);  // no inputs at all
}

TEST(PipelineControls, PauseLoopAndUnclampedVolume) {
    PipelineRuntime rt;
    rt.inputs.emplace("file", file_input(false));
    rt.inputs.emplace("mic", mic_input());
    auto& file = rt.inputs.at("file");
    EXPECT_TRUE(file.paused->load());
    set_audio_file_paused_input(rt, "file", false);
    EXPECT_FALSE(file.paused->load());
    set_audio_file_loop_input(rt, "file", true);
    EXPECT_TRUE(file.source.loop_enabled->load());
    // Volume works on both kinds of input, unlike the file controls, and 3.5 has to come back
    // exactly, with no upper limit applied.
    set_input_volume(rt, "mic", 3.5f);
    EXPECT_EQ(rt.inputs.at("mic").volume->load(), 3.5f);
    set_input_volume(rt, "file", 0.0f);
    EXPECT_EQ(file.volume->load(), 0.0f);
}

// The device part of the latency is built from these three values: target plus plan latency, in
// frames, turned into milliseconds by the rate.
OutputRuntime speaker(std::int64_t target_frames, std::uint64_t plan_latency, std::uint32_t rate) {
    OutputRuntime s;
    s.kind = OutputKind::Speaker;
    s.probe.target_frames = std::make_shared<std::atomic<std::int64_t>>(target_frames);
    s.plan_latency_frames = plan_latency;
    s.sample_rate = rate;
    return s;
}

// The level counts samples across all channels, so it is divided by the channel count to get
// frames. A level of 9600 with 2 channels is 4800 frames, or 100 ms at 48000.
SourceProbe source(std::string output, std::uint64_t level, std::uint64_t channels, std::uint32_t rate) {
    SourceProbe p;
    p.output_id = std::move(output);
    p.ring_level = std::make_shared<std::atomic<std::uint64_t>>(level);
    p.channels = channels;
    p.sample_rate = rate;
    return p;
}

TEST(OutputLatency, Table) {
    struct Case {
        const char* what;
        std::vector<std::tuple<const char*, std::int64_t, std::uint64_t, std::uint32_t>> speakers;
        std::vector<SourceProbe> sources;
        std::uint32_t expected;
    };
    // In the third row the sources for "s" give 960 / 2 = 480 frames (10 ms) and 4800 frames (100
    // ms); the larger counts, and "x" belongs to no speaker. With rate and channels at 0 both
    // divisors become 1, so the source gives 5000 and the device (2 + 1) * 1000 = 3000. In the
    // last row 3072 frames last 64 ms at 48000 and 69.6 ms at 44100, cut down to 69.
    std::vector<Case> cases = {
        {"no speaker", {}, {source("rec", 48000, 2, 48000)}, 0},
        // device part (3072 + 1024) * 1000 / 48000 = 85; source 9600 / 2 * 1000 / 48000 = 100.
        {"one speaker", {{"s", 3072, 1024, 48000}}, {source("s", 9600, 2, 48000)}, 185},
        {"larger source part wins", {{"s", 0, 0, 48000}}, {source("s", 960, 2, 48000), source("s", 4800, 1, 48000), source("x", 99999, 1, 1)}, 100},
        {"negative target counts as 0", {{"s", -500, 480, 48000}}, {}, 10},
        {"rate 0 divides by 1", {{"s", 2, 1, 0}}, {source("s", 5, 0, 0)}, 5000 + 3000},
        {"two speakers give the larger", {{"a", 3072, 0, 48000}, {"b", 3072, 0, 44100}}, {}, 69},
    };
    for (auto& c : cases) {
        PipelineRuntime rt;
        for (auto& [id, target, plan, rate] : c.speakers) rt.outputs.emplace(id, speaker(target, plan, rate));
        rt.plan_sources = c.sources;
        EXPECT_EQ(compute_output_latency_ms(rt), c.expected) << c.what;
    }
}

TEST(OutputLatency, OnlySpeakersCount) {
    PipelineRuntime rt;
    // Were the recorder counted, its device part would be 48480 * 1000 / 48000 = 1010 ms and its
    // source another 1000 ms, so the expected 0 cannot come about by rounding.
    auto recorder = speaker(48000, 480, 48000);
    recorder.kind = OutputKind::Recorder;
    rt.outputs.emplace("rec", std::move(recorder));
    rt.plan_sources = {source("rec", 48000, 1, 48000)};
    EXPECT_EQ(compute_output_latency_ms(rt), 0u);
    rt.outputs.emplace("s", speaker(480, 0, 48000));
    EXPECT_EQ(compute_output_latency_ms(rt), 10u);
}

TEST(FindOutputRuntime, FailedSpeakerCountsAsAbsent) {
    PipelineRuntime rt;
    auto s = speaker(0, 0, 48000);
    s.stream_failed = std::make_shared<std::atomic<bool>>(false);
    // The flag's shared pointer is copied before the runtime is moved into the map, so the test
    // can still raise the failure from outside.
    auto flag = s.stream_failed;
    rt.outputs.emplace("spk", std::move(s));
    // A default runtime has no failure flag assigned, and the lookup must still find it.
    rt.outputs.emplace("rec", OutputRuntime{});
    EXPECT_NE(find_output_runtime(rt, "spk"), nullptr);
    EXPECT_NE(find_output_runtime(rt, "rec"), nullptr);
    EXPECT_EQ(find_output_runtime(rt, "__monitor__"), nullptr);
    EXPECT_EQ(find_output_runtime(rt, "nope"), nullptr);
    flag->store(true);
    // The same lookup succeeded a moment ago, so the flag has to be read at each call and not just
    // when the output is added.
    EXPECT_EQ(find_output_runtime(rt, "spk"), nullptr);
}

}  // namespace
}  // namespace tessel
