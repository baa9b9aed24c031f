// Microphones with clocks of their own on a private PulseAudio server: a pipe source fed by the test on its own
// schedule (slower or faster than the computer's clock, stalled, at the rates real devices have), read by a
// recorder paced by the steady clock and by speakers paced by their sinks. The take and the speaker's sink (parec
// of its monitor) are judged by the tone's recurrence: no break after the first 100 ms.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/health_counters.h"
#include "engine/graph_builder.h"
#include "platform/glib/glib_loop_thread.h"
#include "plugins/plugin_registry.h"
#include "plugins/test_fx_library.h"
#include "pulse_microphone_fixture.h"
#include "support/eventually.h"
#include "support/sine_breaks.h"
#include "support/tone_analysis.h"
#include "wav_file.h"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* PIPE_MIC_ID = "tessel_pipe_mic";
constexpr const char* PIPE_MIC = "Tessel Pipe Mic";

class PulseClockDomains : public PulseMicrophoneFixture {
protected:
    void start_microphone(int rate, int channels, double speed) {
        std::string why;
        microphone = PipeMicrophone::start(*server, PIPE_MIC_ID, PIPE_MIC, rate, channels, speed, &why);
        ASSERT_TRUE(microphone) << why;
    }
    // A null sink at `rate` listed as `description`.
    void add_sink(const std::string& id, const std::string& description, int rate, int channels) {
        ASSERT_EQ(server->run("pactl load-module module-null-sink sink_name=" + id + " rate=" + std::to_string(rate) +
                              " channels=" + std::to_string(channels) + " format=float32le sink_properties=\\\"device.description=\\'" +
                              description + "\\'\\\" >/dev/null"),
                  0);
    }
    // How many seconds of `sink_id` a running record_sink has written (mono floats at `rate`).
    double recorded_seconds(const std::string& sink_id, int rate) {
        std::error_code error;
        const auto size = std::filesystem::file_size(server->folder() + "/" + sink_id + ".raw", error);
        return error ? 0.0 : double(size) / sizeof(float) / rate;
    }
    // What plays on a sink, as mono floats at `rate`, for `duration`.
    std::vector<float> record_sink(const std::string& sink_id, int rate, std::chrono::milliseconds duration) {
        const std::string path = server->folder() + "/" + sink_id + ".raw";
        const pid_t pid = server->spawn({"sh", "-c", "exec parec -d " + sink_id + ".monitor --format=float32le --channels=1 --rate=" +
                                                         std::to_string(rate) + " --raw --latency-msec=20 > '" + path + "'"});
        const auto wanted = std::uintmax_t(rate) * std::uintmax_t(duration.count()) / 1000 * sizeof(float);
        eventually(
            [&] {
                std::error_code error;
                const auto size = std::filesystem::file_size(path, error);
                return !error && size >= wanted;
            },
            duration + 10s);
        PulseServer::stop_process(pid);
        std::vector<float> out;
        std::ifstream in(path, std::ios::binary);
        for (float s; in.read(reinterpret_cast<char*>(&s), sizeof s);) out.push_back(s);
        return out;
    }
    // The first sample of `x` at the tone's level (the take starts with the microphone's first samples).
    static std::size_t tone_onset(const std::vector<float>& x) {
        for (std::size_t i = 0; i < x.size(); ++i)
            if (std::abs(x[i]) > 0.05f) return i;
        return x.size();
    }
};

// A microphone slower or faster than the computer's clock into a recorder on the steady clock: the take has the
// tone without a break from its first 100 ms on, and nothing of it was lost or trimmed. The drifts are the
// issue's 0.5 % and 2 %, scaled up where a short test would not reach the state where the ring runs dry or full.
struct DriftCase {
    const char* name;
    double speed;
    int seconds;
};

class PulseRecorderDrift : public PulseClockDomains, public ::testing::WithParamInterface<DriftCase> {};

TEST_P(PulseRecorderDrift, TakeHasNoBreak) {
    const DriftCase c = GetParam();
    start_microphone(48000, 1, c.speed);
    const std::string take = server->folder() + "/take.wav";
    RuntimeGraph g;
    g.inputs = {mic("mic", PIPE_MIC)};
    g.outputs = {recorder("rec", take, 1)};
    g.edges = {edge("mic", "rec")};
    const auto overruns = pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load();
    const auto trimmed = pipeline_health.SOURCE_TRIM_DROPPED_SAMPLES.load();
    ASSERT_TRUE(apply(g).ok());
    std::this_thread::sleep_for(std::chrono::seconds(c.seconds));
    teardown_pipeline(std::move(runtime));
    const WavData wav = read_wav(take);
    ASSERT_EQ(wav.channels, 1);
    ASSERT_GT(wav.samples.size(), std::size_t(wav.sample_rate) * std::size_t(c.seconds - 1));
    // The reader primes to its floor and one delivery of the device (about 70 ms at 48 kHz with periods of 1,024
    // frames) after the server's first fragment; the tone begins within 150 ms of the take and is judged from
    // 10 ms after it began (the converter lets it in over its filter's length).
    const std::size_t onset = tone_onset(wav.samples);
    EXPECT_LT(onset, wav.sample_rate * 15 / 100) << "the tone began " << onset << " samples into the take";
    // The take's last 50 ms may be cut in the middle of a block: judged up to there.
    const std::size_t end = wav.samples.size() - wav.sample_rate / 20;
    const auto breaks = sine_breaks(std::span(wav.samples).first(end), wav.sample_rate, PipeMicrophone::TONE_HZ,
                                    PipeMicrophone::AMPLITUDE, onset + wav.sample_rate / 100);
    EXPECT_EQ(breaks.count, 0u) << breaks.describe(wav.sample_rate);
    EXPECT_EQ(pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load() - overruns, 0u);
    EXPECT_EQ(pipeline_health.SOURCE_TRIM_DROPPED_SAMPLES.load() - trimmed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Speeds, PulseRecorderDrift,
                         ::testing::Values(DriftCase{"OnTime", 1.0, 6}, DriftCase{"TwoPercentSlow", 0.98, 10},
                                           DriftCase{"FourPercentFast", 1.04, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

// A microphone played live to a speaker at another rate or on another clock: what the sink plays (parec of its
// monitor) has the tone without a break once it sounds. The rows of the issue: 2 % fast to a speaker (trimmed 64
// frames at a time), 48 kHz mono and 44.1 kHz into 192 kHz and an 8 kHz headset into 48 kHz (trimmed every
// device period).
struct SpeakerCase {
    const char* name;
    int in_rate, in_channels, out_rate;
    double speed;
};

class PulseSpeakerDrift : public PulseClockDomains, public ::testing::WithParamInterface<SpeakerCase> {};

TEST_P(PulseSpeakerDrift, SinkPlaysTheToneWithoutABreak) {
    const SpeakerCase c = GetParam();
    start_microphone(c.in_rate, c.in_channels, c.speed);
    add_sink("tessel_test_sink", "Tessel Test Sink", c.out_rate, 2);
    RuntimeGraph g;
    g.inputs = {mic("mic", PIPE_MIC)};
    g.outputs = {speaker("spk", "Tessel Test Sink")};
    g.edges = {edge("mic", "spk")};
    ASSERT_TRUE(apply(g).ok());
    std::this_thread::sleep_for(2s);  // the sink starts and the steering finds the microphone's clock
    const auto heard = record_sink("tessel_test_sink", c.out_rate, 5000ms);
    ASSERT_GT(heard.size(), std::size_t(c.out_rate) * 4);
    const std::size_t onset = tone_onset(heard);
    ASSERT_LT(onset, heard.size() / 2) << "the sink played no tone";
    // parec's first 100 ms after the tone began (its own start) and its last 100 ms are not judged.
    const auto judged = std::span(heard).first(heard.size() - std::size_t(c.out_rate) / 10);
    const auto breaks = sine_breaks(judged, c.out_rate, PipeMicrophone::TONE_HZ, PipeMicrophone::AMPLITUDE,
                                    onset + std::size_t(c.out_rate) / 10);
    EXPECT_EQ(breaks.count, 0u) << breaks.describe(c.out_rate);
}

INSTANTIATE_TEST_SUITE_P(Rates, PulseSpeakerDrift,
                         ::testing::Values(SpeakerCase{"TwoPercentFastTo48k", 48000, 2, 48000, 1.02},
                                           SpeakerCase{"Mono48kTo192k", 48000, 1, 192000, 1.0},
                                           SpeakerCase{"From44kTo192k", 44100, 2, 192000, 0.995},
                                           SpeakerCase{"Headset8kTo48k", 8000, 1, 48000, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Edits of the speaker's branch while a recorder of the same microphone runs: the recorder's path does not
// change, so its take has no break through twenty reconciles.
TEST_F(PulseClockDomains, SpeakerBranchEditsLeaveTheRecordersTakeWhole) {
    start_microphone(48000, 1, 1.0);
    const std::string take = server->folder() + "/take.wav";
    RuntimeGraph g;
    g.inputs = {mic("mic", PIPE_MIC)};
    g.outputs = {recorder("rec", take, 1), speaker("spk", PulseServer::SINK_48K)};
    g.edges = {edge("mic", "rec"), edge("mic", "spk")};
    ASSERT_TRUE(apply(g).ok());
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 20; ++i) {
        RuntimeGraph edited = g;
        if (i % 2 == 0) {
            edited.nodes = {gain("g", -3.0f)};
            edited.edges = {edge("mic", "rec"), edge("mic", "g"), edge("g", "spk")};
        }
        ASSERT_TRUE(apply(edited).ok()) << "edit " << i;
        std::this_thread::sleep_for(150ms);
    }
    std::this_thread::sleep_for(500ms);
    teardown_pipeline(std::move(runtime));
    const WavData wav = read_wav(take);
    ASSERT_GT(wav.samples.size(), std::size_t(wav.sample_rate) * 4);
    const std::size_t onset = tone_onset(wav.samples);
    const std::size_t end = wav.samples.size() - wav.sample_rate / 20;
    const auto breaks = sine_breaks(std::span(wav.samples).first(end), wav.sample_rate, PipeMicrophone::TONE_HZ,
                                    PipeMicrophone::AMPLITUDE, onset + wav.sample_rate / 100);
    EXPECT_EQ(breaks.count, 0u) << breaks.describe(wav.sample_rate);
}

// Live edits of the speaker's own path: the microphone through a gain, re-wired to another gain at half the level
// and back, every 300 ms while parec records the sink. Each switch fades from the old path to the new one, so what
// the sink plays has no break (a switch at a block boundary was a step in level: one break per edit).
TEST_F(PulseClockDomains, ReWiringTheSpeakersPathFadesFromTheOldPathToTheNew) {
    start_microphone(48000, 1, 1.0);
    RuntimeGraph through_a;
    through_a.inputs = {mic("mic", PIPE_MIC)};
    through_a.outputs = {speaker("spk", PulseServer::SINK_48K)};
    through_a.nodes = {gain("a", 0.0f)};
    through_a.edges = {edge("mic", "a"), edge("a", "spk")};
    RuntimeGraph through_b = through_a;
    through_b.nodes = {gain("b", -6.0206f)};
    through_b.edges = {edge("mic", "b"), edge("b", "spk")};
    ASSERT_TRUE(apply(through_a).ok());
    std::this_thread::sleep_for(1s);  // the sink starts and the steering settles
    std::atomic<bool> editing{true};
    std::atomic<int> edits{0};
    std::thread editor([&] {
        // The edits begin half a second into the recording.
        if (!eventually([&] { return recorded_seconds(PulseServer::SINK_48K_ID, 48000) >= 0.5; })) return;
        for (int i = 0; i < 10 && editing; ++i) {
            if (!apply(i % 2 == 0 ? through_b : through_a).ok()) break;
            ++edits;
            std::this_thread::sleep_for(300ms);
        }
    });
    const auto heard = record_sink(PulseServer::SINK_48K_ID, 48000, 4500ms);
    editing = false;
    editor.join();
    EXPECT_EQ(edits.load(), 10);
    ASSERT_GT(heard.size(), std::size_t(48000) * 4);
    const std::size_t onset = tone_onset(heard);
    ASSERT_LT(onset, heard.size() / 2) << "the sink played no tone";
    const auto judged = std::span(heard).first(heard.size() - 4800);
    const auto breaks = sine_breaks(judged, 48000, PipeMicrophone::TONE_HZ, PipeMicrophone::AMPLITUDE / 2, onset + 4800);
    EXPECT_EQ(breaks.count, 0u) << breaks.describe(48000);
}

// One node feeds two outputs: a speaker whose sink stalls (suspended for 1.5 s, a second into the recording, then
// resumed) and another speaker (parec records its sink) or a recorder (its take). Whatever the node, the other output
// keeps the tone without a break through the stall: a gain the other speaker computes itself; a meter it passes on
// while the monitor keeps the read-outs; a plug-in the monitor computes on the wall clock and both speakers read;
// and anything a recorder shares with a speaker the recorder computes.
enum class SharedNode { Gain, LevelMeter, LoudnessMeter, Plugin };
enum class Other { Speaker, Recorder };

struct SharedNodeCase {
    const char* name;
    SharedNode node;
    Other other;
};

class PulseSharedNode : public PulseClockDomains, public ::testing::WithParamInterface<SharedNodeCase> {
protected:
    void TearDown() override {
        PulseClockDomains::TearDown();
        registry.reset();
    }
    // The node under test; a plug-in node loads the test plug-in, so the runtime gets a plug-in registry.
    RuntimeEffectNode shared_node(SharedNode kind) {
        switch (kind) {
            case SharedNode::Gain: return gain("n", 0.0f);
            case SharedNode::LevelMeter: return level_meter("n");
            case SharedNode::LoudnessMeter: return {"n", EffectSettings{EffectSettings::LufsMeter{}}};
            case SharedNode::Plugin: break;
        }
        PluginHostingConfig config;
        config.clap_environment.getenv = [](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "CLAP_PATH") return test_fx_folder();
            return std::nullopt;
        };
        config.clap_environment.system_folders = {};
        config.vst3_environment = config.clap_environment;
        registry = std::make_unique<PluginRegistry>(config);
        registry->attach_main_loop(loop.loop());
        teardown_pipeline(std::move(runtime));
        runtime = new_pipeline_runtime(registry.get());
        EffectSettings::Plugin p;
        p.node_id = "n";
        p.format = PluginFormat::Clap;
        p.path = test_fx_path();
        p.plugin_id = "tessel.test.gain";
        return {"n", EffectSettings{p}};
    }
    std::uint64_t blocks_of(const std::string& probe_name) {
        for (const auto& out : runtime->plan_outputs)
            if (out.name == probe_name && out.block_counter) return out.block_counter->load();
        return 0;
    }

    // The meter's read-out cell the test watches (the first channel's RMS, the momentary loudness), and the level
    // above which the tone holds it.
    ParamCell* readout_of(SharedNode kind) {
        if (kind == SharedNode::LevelMeter) return &runtime->effects.level_meters.at("n")->rms[0];
        if (kind == SharedNode::LoudnessMeter)
            return runtime->effects.loudness.at("n")->cells[LoudnessCells::Momentary].get();
        return nullptr;
    }
    static float readout_floor(SharedNode kind) { return kind == SharedNode::LevelMeter ? 0.1f : -40.0f; }

    GlibLoopThread loop;
    std::unique_ptr<PluginRegistry> registry;
};

TEST_P(PulseSharedNode, TheOtherOutputKeepsTheToneWhileASpeakerStalls) {
    const SharedNodeCase c = GetParam();
    start_microphone(48000, 1, 1.0);
    add_sink("tessel_stalled_sink", "Tessel Stalled Sink", 48000, 2);
    const std::string take = server->folder() + "/take.wav";
    RuntimeGraph g;
    g.inputs = {mic("mic", PIPE_MIC)};
    g.nodes = {shared_node(c.node)};
    g.outputs = {speaker("stalled", "Tessel Stalled Sink"),
                 c.other == Other::Speaker ? speaker("other", PulseServer::SINK_48K) : recorder("other", take, 1)};
    g.edges = {edge("mic", "n"), edge("n", "stalled"), edge("n", "other")};
    ASSERT_TRUE(apply(g).ok());
    std::this_thread::sleep_for(1s);  // both outputs start and the steering settles
    const auto blocks = blocks_of("out=other");
    int suspended = -1, resumed = -1;
    bool metered_while_stalled = false;
    std::thread staller([&] {
        // The stall begins a second into what is judged.
        const bool running = c.other == Other::Speaker
                                 ? eventually([&] { return recorded_seconds(PulseServer::SINK_48K_ID, 48000) >= 1.0; })
                                 : eventually([&] { return blocks_of("out=other") >= blocks + 47; });
        if (!running) return;
        suspended = server->run("pactl suspend-sink tessel_stalled_sink 1");
        const auto resume_at = std::chrono::steady_clock::now() + 1500ms;
        // Half a second into the stall the meter's read-out is cleared: it must come back while the speaker is
        // still stalled, whoever meters the node.
        std::this_thread::sleep_for(500ms);
        if (ParamCell* readout = readout_of(c.node)) {
            readout->store(-1000.0f);
            metered_while_stalled = eventually([&] { return readout->load() > readout_floor(c.node); }, 800ms);
        }
        std::this_thread::sleep_until(resume_at);
        resumed = server->run("pactl suspend-sink tessel_stalled_sink 0");
    });
    std::vector<float> heard;
    if (c.other == Other::Speaker) {
        heard = record_sink(PulseServer::SINK_48K_ID, 48000, 4500ms);
        staller.join();
    } else {
        staller.join();
        ASSERT_TRUE(eventually([&] { return blocks_of("out=other") >= blocks + 47 * 4; }));
        teardown_pipeline(std::move(runtime));
        const WavData wav = read_wav(take);
        ASSERT_EQ(wav.channels, 1);
        ASSERT_EQ(wav.sample_rate, 48000);
        heard = wav.samples;
    }
    EXPECT_EQ(suspended, 0);
    EXPECT_EQ(resumed, 0);
    if (c.node == SharedNode::LevelMeter || c.node == SharedNode::LoudnessMeter)
        EXPECT_TRUE(metered_while_stalled) << "the meter's read-out stood still while a speaker stalled";
    ASSERT_GT(heard.size(), std::size_t(48000) * 4);
    const std::size_t onset = tone_onset(heard);
    ASSERT_LT(onset, heard.size() / 4) << "the output played no tone";
    const auto judged = std::span(heard).first(heard.size() - 4800);
    const auto breaks = sine_breaks(judged, 48000, PipeMicrophone::TONE_HZ, PipeMicrophone::AMPLITUDE, onset + 4800);
    EXPECT_EQ(breaks.count, 0u) << breaks.describe(48000);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, PulseSharedNode,
    ::testing::Values(SharedNodeCase{"GainToASpeaker", SharedNode::Gain, Other::Speaker},
                      SharedNodeCase{"LevelMeterToASpeaker", SharedNode::LevelMeter, Other::Speaker},
                      SharedNodeCase{"LoudnessMeterToASpeaker", SharedNode::LoudnessMeter, Other::Speaker},
                      SharedNodeCase{"PluginToASpeaker", SharedNode::Plugin, Other::Speaker},
                      SharedNodeCase{"LevelMeterToARecorder", SharedNode::LevelMeter, Other::Recorder},
                      SharedNodeCase{"PluginToARecorder", SharedNode::Plugin, Other::Recorder}),
    [](const auto& info) { return std::string(info.param.name); });

// The server's sine source (remapped to two channels, as the window suite lists it) hands a stream its audio two
// seconds at a time every two seconds, whatever fragment the stream asks for: each delivery fills the one-second
// capture ring at once and loses the rest. A recorder of it hears a second of unbroken tone from every delivery,
// the first one on; a reader that took each full ring for one that piled up while it waited heard none.
TEST_F(PulseClockDomains, SourceThatDeliversSecondsAtOnceIsHeardFromItsFirstDelivery) {
    ASSERT_EQ(server->run("pactl load-module module-sine-source source_name=tessel_sine_mono rate=48000 "
                          "frequency=440 >/dev/null"),
              0);
    ASSERT_EQ(server->run("pactl load-module module-remap-source source_name=tessel_sine master=tessel_sine_mono "
                          "channels=2 master_channel_map=mono,mono channel_map=front-left,front-right "
                          "source_properties=\\\"device.description=\\'Tessel Sine Source\\'\\\" >/dev/null"),
              0);
    const std::string take = server->folder() + "/take.wav";
    RuntimeGraph g;
    g.inputs = {mic("mic", "Tessel Sine Source")};
    g.outputs = {recorder("rec", take, 1)};
    g.edges = {edge("mic", "rec")};
    const auto overruns = pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load();
    ASSERT_TRUE(apply(g).ok());
    // Three deliveries, each of which overflows the ring by about a second of two channels: the first two have
    // been played out by the time the third comes.
    constexpr std::uint64_t OVERFLOW = 48000 * 2 * 9 / 10;
    ASSERT_TRUE(eventually([&] { return pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load() - overruns >= 3 * OVERFLOW; },
                           std::chrono::seconds(15)))
        << "the source did not deliver three times";
    teardown_pipeline(std::move(runtime));
    const WavData wav = read_wav(take);
    ASSERT_EQ(wav.channels, 1);
    const std::size_t onset = tone_onset(wav.samples);
    // The source's first delivery comes about two seconds after the stream opens, and the tone with it.
    EXPECT_LT(onset, wav.sample_rate * 25 / 10) << "the tone began " << onset << " samples into the take";
    std::size_t loud = 0;
    for (const float x : wav.samples) loud += std::abs(x) > 0.05f;
    const double heard = double(loud) / double(wav.sample_rate);
    RecordProperty("onset_ms", std::to_string(onset * 1000 / wav.sample_rate));
    RecordProperty("heard_ms", std::to_string(std::lround(heard * 1000)));
    // A second from each of the first two deliveries (the tone is above a tenth of its amplitude 94 % of the time).
    EXPECT_GT(heard, 2 * 0.85) << heard << " s of tone in " << double(wav.samples.size()) / wav.sample_rate << " s";
    // Each second starts and stops, with no break inside it.
    const auto breaks = sine_breaks(wav.samples, wav.sample_rate, 440.0, 0.5, onset + wav.sample_rate / 100);
    EXPECT_LE(breaks.count, 2u * 3) << breaks.describe(wav.sample_rate);
}

// The start of a microphone take, and of a speaker playing it live, at the microphone's own clock on time, 0.5 %
// slow and 2 % fast: no break in the first three seconds (where the reader primes, makes its first steering
// correction and would skip what piled up), and the take has the tone within 100 ms of the apply. The take's first
// sample is dated by the recorder's first progress report, which follows a block written on the steady clock.
enum class StartOutput { Recorder, Speaker };
struct StartCase {
    const char* name;
    double speed;
    StartOutput output;
};

class PulseMicrophoneStart : public PulseClockDomains, public ::testing::WithParamInterface<StartCase> {};

TEST_P(PulseMicrophoneStart, ToneComesSoonAndUnbroken) {
    using std::chrono::steady_clock;
    const StartCase c = GetParam();
    constexpr int RATE = 48000;
    constexpr std::size_t JUDGED = 3 * RATE;
    start_microphone(RATE, 1, c.speed);
    RuntimeGraph g;
    g.inputs = {mic("mic", PIPE_MIC)};
    g.edges = {edge("mic", "out")};
    const std::string take = server->folder() + "/take.wav";
    const std::string heard_path = server->folder() + "/heard.raw";
    const auto heard_samples = [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(heard_path, error);
        return error ? std::size_t(0) : std::size_t(size / sizeof(float));
    };
    pid_t parec = -1;
    if (c.output == StartOutput::Recorder) {
        g.outputs = {recorder("out", take, 1)};
    } else {
        add_sink("tessel_test_sink", "Tessel Test Sink", RATE, 1);
        g.outputs = {speaker("out", "Tessel Test Sink")};
        parec = server->spawn({"sh", "-c", "exec parec -d tessel_test_sink.monitor --format=float32le --channels=1 "
                                           "--rate=48000 --raw --latency-msec=10 > '" + heard_path + "'"});
        ASSERT_TRUE(eventually([&] { return heard_samples() > 0; })) << "parec recorded nothing";
    }
    const std::size_t heard_at_apply = heard_samples();
    const auto overruns = pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load();
    const auto trimmed = pipeline_health.SOURCE_TRIM_DROPPED_SAMPLES.load();
    const auto applied = steady_clock::now();
    ASSERT_TRUE(apply(g).ok());
    std::vector<float> x;
    std::size_t from = 0;
    if (parec > 0) {
        // The sink's monitor is heard with parec's own latency: its onset is not judged, only its breaks.
        ASSERT_TRUE(eventually([&] { return heard_samples() >= heard_at_apply + JUDGED + RATE / 2; }, 20s));
        PulseServer::stop_process(parec);
        teardown_pipeline(std::move(runtime));
        std::ifstream in(heard_path, std::ios::binary);
        for (float s; in.read(reinterpret_cast<char*>(&s), sizeof s);) x.push_back(s);
        from = heard_at_apply;
    } else {
        ASSERT_TRUE(eventually([&] { return steady_clock::now() - applied > 3500ms; }, 20s));
        teardown_pipeline(std::move(runtime));
        const WavData wav = read_wav(take);
        ASSERT_EQ(wav.sample_rate, std::uint32_t(RATE));
        x = wav.samples;
    }
    ASSERT_GT(x.size(), from + JUDGED);
    const std::size_t onset = from + tone_onset(std::vector<float>(x.begin() + long(from), x.end()));
    const auto breaks = sine_breaks(std::span(x).first(onset + JUDGED), RATE, PipeMicrophone::TONE_HZ,
                                    PipeMicrophone::AMPLITUDE, onset + RATE / 100);
    EXPECT_EQ(breaks.count, 0u) << breaks.describe(RATE);
    EXPECT_EQ(pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load() - overruns, 0u);
    EXPECT_EQ(pipeline_health.SOURCE_TRIM_DROPPED_SAMPLES.load() - trimmed, 0u);
    if (c.output == StartOutput::Speaker) return;
    std::optional<steady_clock::time_point> first_sample;
    for (const auto& e : emitter->named("audio://recorder_progress")) {
        if (e.payload.contains("stopped")) continue;
        const double frames = e.payload["frames"].get<double>();
        first_sample = e.at - std::chrono::duration_cast<steady_clock::duration>(
                                  std::chrono::duration<double>((frames - 1024.0) / RATE));
        break;
    }
    ASSERT_TRUE(first_sample) << "the recorder reported no progress";
    const double onset_ms = std::chrono::duration<double, std::milli>(*first_sample - applied).count() +
                            double(onset) * 1000.0 / RATE;
    RecordProperty("onset_ms", std::to_string(std::lround(onset_ms)));
    EXPECT_LT(onset_ms, 100.0) << "the tone began " << onset_ms << " ms after the apply, " << onset
                               << " samples into the take";
}

INSTANTIATE_TEST_SUITE_P(
    Drifts, PulseMicrophoneStart,
    ::testing::Values(StartCase{"RecorderOnTime", 1.0, StartOutput::Recorder},
                      StartCase{"RecorderHalfPercentSlow", 0.995, StartOutput::Recorder},
                      StartCase{"RecorderTwoPercentFast", 1.02, StartOutput::Recorder},
                      StartCase{"SpeakerOnTime", 1.0, StartOutput::Speaker},
                      StartCase{"SpeakerHalfPercentSlow", 0.995, StartOutput::Speaker},
                      StartCase{"SpeakerTwoPercentFast", 1.02, StartOutput::Speaker}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::test
