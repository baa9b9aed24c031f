// The scenarios: start, value-only reconciles, an inserted effect, a device change, a recording across reconciles,
// teardown and a build that fails half-way. Identity is checked by thread id, stream object and stream counts.
#include "pipeline_scenarios.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>

#include "core/health_counters.h"
#include "core/log.h"
#include "core/probes.h"
#include "effects/apply_effect_params.h"
#include "engine/graph_apply.h"
#include "engine/control/pipeline_controls.h"
#include "engine/plan/planning_functions.h"
#include "engine/teardown.h"
#include "engine/graph_builder.h"
#include "wav_file.h"

namespace tessel::test {

using namespace std::chrono_literals;

void PipelineScenario::SetUp() {
    log::set_console(false);
    std::string why;
    backend = GetParam().make(&why);
    ASSERT_TRUE(backend) << why;
    host = std::make_shared<CountingHost>(backend->host());
    ASSERT_TRUE(host->devices(DeviceKind::Output).has_value());
    services = std::make_unique<EnginePipelineServices>(host);
    emitter = std::make_shared<RecordingEmitter>();
    app = AppHandle(emitter);
    runtime = new_pipeline_runtime();
    folder = (std::filesystem::temp_directory_path() /
              ("tessel-pipeline-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                 .string();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    live_speakers_before = LIVE_SPEAKER_STREAMS.load();
    threads_before = process_thread_count();
}

void PipelineScenario::TearDown() {
    if (runtime) teardown_pipeline(std::move(runtime));
    services.reset();
    host.reset();
    backend.reset();
    std::filesystem::remove_all(folder);
}

AudioResult PipelineScenario::apply(const RuntimeGraph& graph) { return apply_runtime_graph(*runtime, graph, app, *services); }

std::string PipelineScenario::temp_path(const std::string& name) const { return folder + "/" + name; }

namespace {

// mic -> g -> spk, g -> meter, g -> rec.
RuntimeGraph base_graph(const PipelineBackend& backend, const std::string& take, float gain_db = -6.0f, bool bypassed = false,
                        float volume = 1.0f) {
    RuntimeGraph g;
    g.inputs = {mic("mic", backend.microphone())};
    g.inputs[0].volume = volume;
    g.nodes = {gain("g", gain_db, bypassed), level_meter("meter")};
    g.outputs = {speaker("spk", backend.speaker_a()), recorder("rec", take)};
    g.edges = {edge("mic", "g"), edge("g", "spk"), edge("g", "meter"), edge("g", "rec")};
    return g;
}

// What a reconcile must not touch.
struct Identity {
    AudioStream* speaker_stream = nullptr;
    std::thread::id speaker_thread, recorder_thread, monitor_thread;
    AudioStream* mic_stream = nullptr;
    bool operator==(const Identity&) const = default;
};

Identity identity_of(const PipelineRuntime& rt) {
    Identity id;
    if (auto s = rt.outputs.find("spk"); s != rt.outputs.end()) {
        id.speaker_stream = s->second.stream.get();
        id.speaker_thread = s->second.worker.thread.get_id();
    }
    if (auto r = rt.outputs.find("rec"); r != rt.outputs.end()) id.recorder_thread = r->second.worker.thread.get_id();
    if (auto m = rt.outputs.find(std::string(MONITOR_OUTPUT_ID)); m != rt.outputs.end())
        id.monitor_thread = m->second.worker.thread.get_id();
    if (auto m = rt.inputs.find("mic"); m != rt.inputs.end()) id.mic_stream = m->second.source.stream.get();
    return id;
}

// Meter events of one node after `from`.
std::vector<EmittedEvent> meter_events(const RecordingEmitter& emitter, const std::string& node,
                                       std::chrono::steady_clock::time_point from) {
    std::vector<EmittedEvent> out;
    for (auto& e : emitter.named("audio://meter"))
        if (e.at >= from && e.payload.value("nodeId", "") == node) out.push_back(std::move(e));
    return out;
}

double last_rms(const std::vector<EmittedEvent>& events) {
    if (events.empty() || !events.back().payload["rms"].is_array() || events.back().payload["rms"].empty()) return -1.0;
    const auto& v = events.back().payload["rms"][0];
    return v.is_number() ? v.get<double>() : -1.0;
}

// Polls `done` until it holds or `timeout` passes; its last answer.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits until the node's meter shows the tone (a server may need a moment to start the player and the streams).
double wait_for_tone(const RecordingEmitter& emitter, const std::string& node, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    double rms = -1.0;
    while (std::chrono::steady_clock::now() < until) {
        rms = last_rms(meter_events(emitter, node, {}));
        if (rms > 0.1) break;
        std::this_thread::sleep_for(50ms);
    }
    return rms;
}

SharedCounter block_counter_of(const PipelineRuntime& rt, const std::string& name) {
    for (const auto& out : rt.plan_outputs)
        if (out.name == name && out.block_counter) return out.block_counter;
    return nullptr;
}

std::uint64_t blocks_of(const PipelineRuntime& rt, const std::string& name) {
    const SharedCounter counter = block_counter_of(rt, name);
    return counter ? counter->load() : 0;
}

// Waits for the end-of-file event of the file input `file` (the reader pauses itself there, once every consumer has
// read the file's last samples from its ring), then until the recorder `rec` has run enough blocks to read what
// was queued for it at that moment, and two more for what was on its way. The event's wait allows for a loaded
// machine; the rest counts the recorder's blocks.
void wait_past_end_of_file(const RecordingEmitter& emitter, const PipelineRuntime& rt, const std::string& file,
                           const std::string& rec) {
    const auto ended = [&] {
        for (const auto& e : emitter.named("audio://audio_file_progress"))
            if (e.payload.value("nodeId", "") == file && e.payload.value("paused", false)) return true;
        return false;
    };
    ASSERT_TRUE(eventually(ended, 20s)) << "no end-of-file event";
    std::uint64_t queued_frames = 0;
    for (const auto& source : rt.plan_sources)
        if (source.output_id == rec && source.ring_level)
            queued_frames = std::max(queued_frames, source.ring_level->load() / std::max<std::uint64_t>(source.channels, 1));
    const std::uint64_t target = blocks_of(rt, "out=" + rec) + (queued_frames + 1023) / 1024 + 2;
    ASSERT_TRUE(eventually([&] { return blocks_of(rt, "out=" + rec) >= target; }, 10s)) << "the recorder stopped";
}

}  // namespace

TEST_P(PipelineScenario, StartsMicGainSpeakerWithRecorderAndMeters) {
    const std::string take = temp_path("start.wav");
    ASSERT_TRUE(apply(base_graph(*backend, take)).ok());
    ASSERT_TRUE(runtime->outputs.contains("spk"));
    EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_speakers_before + 1);
    EXPECT_EQ(host->streams_alive.load(), 2);  // the microphone and the speaker
    // The tone (amplitude 0.5, -6 dB) reaches the speaker's sink loop: its meter shows an RMS of about 0.18.
    const double rms = wait_for_tone(*emitter, "spk", 10s);
    EXPECT_GT(rms, 0.1);
    EXPECT_LT(rms, 0.3);
    EXPECT_TRUE(eventually([&] { return !meter_events(*emitter, "meter", {}).empty(); }, 10s));
    EXPECT_TRUE(emitter->wait_for("audio://recorder_progress", 1, 10s));
    EXPECT_TRUE(eventually([&] { return blocks_of(*runtime, "out=spk") > 10; }, 10s));
}

TEST_P(PipelineScenario, ValueOnlyReconcilesTouchNoThreadOrStream) {
    const std::string take = temp_path("values.wav");
    ASSERT_TRUE(apply(base_graph(*backend, take)).ok());
    ASSERT_GT(wait_for_tone(*emitter, "spk", 10s), 0.1);
    const Identity before = identity_of(*runtime);
    const int built = host->streams_built.load();
    const auto meter_thread = runtime->meter_thread->thread.get_id();
    const auto rms_before = last_rms(meter_events(*emitter, "spk", {}));
    const auto from = std::chrono::steady_clock::now();

    // Gain value, bypass and input volume change in the document; the live values arrive as their own commands.
    ASSERT_TRUE(apply(base_graph(*backend, take, -26.0f)).ok());
    apply_effect_params(runtime->effects, "g", read_effect_update(nlohmann::json{{"gainDb", -26.0}}));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(apply(base_graph(*backend, take, -26.0f, true)).ok());
    ASSERT_TRUE(apply(base_graph(*backend, take, -26.0f, false)).ok());
    ASSERT_TRUE(apply(base_graph(*backend, take, -26.0f, false, 0.5f)).ok());
    set_input_volume(*runtime, "mic", 0.5f);
    // The new values are heard (-20 dB and half the volume) once the meters have measured a window of them.
    const auto quieter = [&] {
        const double rms = last_rms(meter_events(*emitter, "spk", {}));
        return rms > 0.0 && rms < rms_before / 10.0;
    };
    // ...and the meter has ticked often enough through the reconciles to judge its pace below.
    eventually([&] { return quieter() && meter_events(*emitter, "meter", from).size() > 10; }, 10s);

    EXPECT_EQ(identity_of(*runtime), before);
    EXPECT_EQ(runtime->meter_thread->thread.get_id(), meter_thread);
    EXPECT_EQ(host->streams_built.load(), built);
    EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_speakers_before + 1);
    const auto after = meter_events(*emitter, "spk", {});
    EXPECT_LT(last_rms(after), rms_before / 10.0);
    EXPECT_GT(last_rms(after), 0.0);
    // Meter events kept coming through every reconcile: none stopped the tick or held it up for long (a restarted
    // meter thread is caught above by its id). The bound allows a loaded two-core machine, where ~300 ms between
    // two ticks was seen with nothing wrong; how fast the tick runs is not this test's question.
    const auto ticks = meter_events(*emitter, "meter", from);
    ASSERT_GT(ticks.size(), 10u);
    for (std::size_t i = 1; i < ticks.size(); ++i)
        EXPECT_LT(ticks[i].at - ticks[i - 1].at, 750ms) << "gap before meter event " << i;
}

TEST_P(PipelineScenario, InsertedEffectKeepsSpeakerStreamAndThread) {
    const std::string take = temp_path("insert.wav");
    RuntimeGraph g = base_graph(*backend, take);
    ASSERT_TRUE(apply(g).ok());
    ASSERT_TRUE(eventually([&] { return blocks_of(*runtime, "out=spk") > 5; }, 10s));
    const Identity before = identity_of(*runtime);
    const int built = host->streams_built.load();
    const SharedCounter old_plan = block_counter_of(*runtime, "out=spk");

    g.nodes.push_back(limiter("lim", 0.0f, -1.0f));
    g.edges = {edge("mic", "g"), edge("g", "lim"), edge("lim", "spk"), edge("g", "meter"), edge("g", "rec")};
    ASSERT_TRUE(apply(g).ok());
    // The new plan has its own block counter; the running sink thread adopts the plan, runs it and no longer runs
    // the old one.
    const SharedCounter new_plan = block_counter_of(*runtime, "out=spk");
    ASSERT_TRUE(new_plan);
    EXPECT_NE(new_plan, old_plan);
    ASSERT_TRUE(eventually([&] { return new_plan->load() > 5; }, 10s));
    const std::uint64_t old_plan_blocks = old_plan->load();
    ASSERT_TRUE(eventually([&] { return new_plan->load() > 10; }, 10s));
    EXPECT_EQ(old_plan->load(), old_plan_blocks);
    EXPECT_EQ(identity_of(*runtime), before);
    EXPECT_EQ(host->streams_built.load(), built);
    EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_speakers_before + 1);
}

TEST_P(PipelineScenario, DeviceChangeReopensOnlyThatSpeaker) {
    const std::string take = temp_path("device.wav");
    RuntimeGraph g = base_graph(*backend, take);
    g.outputs.push_back(speaker("spk2", backend->speaker_a()));
    g.edges.push_back(edge("g", "spk2"));
    ASSERT_TRUE(apply(g).ok());
    ASSERT_TRUE(eventually([&] { return blocks_of(*runtime, "out=spk2") > 5; }, 10s));
    const Identity before = identity_of(*runtime);
    const auto second_thread = runtime->outputs.at("spk2").worker.thread.get_id();
    const int built = host->streams_built.load();

    g.outputs.back() = speaker("spk2", backend->speaker_b());
    ASSERT_TRUE(apply(g).ok());
    EXPECT_EQ(host->streams_built.load(), built + 1);  // only the new speaker stream
    EXPECT_EQ(host->streams_alive.load(), 3);
    EXPECT_EQ(identity_of(*runtime), before);
    EXPECT_NE(runtime->outputs.at("spk2").worker.thread.get_id(), second_thread);
    EXPECT_NE(runtime->outputs.at("spk2").sample_rate, runtime->outputs.at("spk").sample_rate);
    EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_speakers_before + 2);
    EXPECT_TRUE(eventually([&] { return blocks_of(*runtime, "out=spk2") > 5; }, 10s));
}

namespace {

// A two-second 440 Hz tone file at 48 kHz, stereo, half scale.
struct ToneFile {
    static constexpr std::uint32_t rate = 48000;
    static constexpr double hz = 440.0;
    static constexpr std::size_t frames = rate * 2;
    std::string path;
};

ToneFile write_tone_file(const std::string& path) {
    std::vector<float> tone(ToneFile::frames * 2);
    for (std::size_t i = 0; i < ToneFile::frames; ++i)
        tone[2 * i] = tone[2 * i + 1] =
            0.5f * float(std::sin(2 * std::numbers::pi * ToneFile::hz * double(i) / ToneFile::rate));
    write_wav_i16(path, ToneFile::rate, 2, tone);
    return {path};
}

// from -> to, or from -> `insert` (a unity gain) -> to: toggling it re-plans `to` and changes nothing it hears.
void connect_through(RuntimeGraph& g, const std::string& from, const std::string& to, const std::string& insert,
                     bool inserted) {
    if (!inserted) {
        g.edges.push_back(edge(from, to));
        return;
    }
    g.nodes.push_back(gain(insert, 0.0f));
    g.edges.push_back(edge(from, insert));
    g.edges.push_back(edge(insert, to));
}

// Every frame of the tone file is in the take, once, in order: the sine runs unbroken for exactly its length,
// followed only by the reader's short fade-out at the end of the file.
// A recorder keeps wall-clock time: when its input is late (a loaded machine) it writes silence and reads the
// late frames afterwards, so runs of digital silence are taken out first; the frames must all be there.
void expect_one_continuous_take(const std::string& take) {
    const WavData wav = read_wav(take);
    ASSERT_EQ(wav.channels, 2);
    ASSERT_EQ(wav.sample_rate, ToneFile::rate);
    constexpr std::size_t min_gap = 32;
    std::vector<float> left;
    std::size_t silent = 0;
    for (std::size_t i = 0; i + 1 < wav.samples.size(); i += 2) {
        const bool zero = wav.samples[i] == 0.0f && wav.samples[i + 1] == 0.0f;
        silent = zero ? silent + 1 : 0;
        left.push_back(wav.samples[i]);
        if (silent == min_gap) left.resize(left.size() - min_gap);
        else if (silent > min_gap) left.pop_back();
    }
    std::size_t first = 0, last = left.size();
    while (first < left.size() && std::fabs(left[first]) < 1e-3f) ++first;
    while (last > first && std::fabs(left[last - 1]) < 1e-3f) --last;
    ASSERT_LT(first, last);
    const std::size_t frames = ToneFile::frames;
    EXPECT_GE(last - first, frames);
    EXPECT_LE(last - first, frames + 128);
    const double k = 2 * std::cos(2 * std::numbers::pi * ToneFile::hz / ToneFile::rate);
    std::size_t breaks = 0;
    // The file's frame 0 is silent (sin 0), so its frame 1 is the first one heard.
    for (std::size_t n = first + 1; n + 2 < first + frames && n + 1 < last; ++n)
        if (std::fabs(left[n + 1] - k * left[n] + left[n - 1]) > 2e-3f) {
            ++breaks;
            ADD_FAILURE() << "break at frame " << n - first + 1 << " of the file";
        }
    EXPECT_EQ(breaks, 0u);
}

}  // namespace

TEST_P(PipelineScenario, RecordingAcrossReconcilesIsOneContinuousFile) {
    const ToneFile source = write_tone_file(temp_path("tone.wav"));
    const std::string take = temp_path("take.wav");

    // file -> g -> rec and file -> h -> spk. The recorder's branch gains and loses a unity gain (the recorder is
    // re-planned and must go on reading the file where its old plan stopped), the speaker's branch does the same
    // (a new plan beside the recording), and the gain of the recorder's branch changes value.
    auto graph = [&](float gain_db, bool recorder_effect, bool speaker_effect) {
        RuntimeGraph g;
        g.inputs = {audio_file("file", source.path)};
        g.nodes = {gain("g", gain_db), gain("h", -6.0f)};
        g.outputs = {recorder("rec", take), speaker("spk", backend->speaker_a())};
        g.edges = {edge("file", "g"), edge("file", "h")};
        connect_through(g, "g", "rec", "g2", recorder_effect);
        connect_through(g, "h", "spk", "h2", speaker_effect);
        return g;
    };
    ASSERT_TRUE(apply(graph(0.0f, false, false)).ok());
    const auto recorder_thread = runtime->outputs.at("rec").worker.thread.get_id();
    for (int i = 1; i <= 6; ++i) {
        std::this_thread::sleep_for(250ms);
        ASSERT_TRUE(apply(graph(i % 2 ? -1.0f : 0.0f, i == 1 || i == 2 || i == 5, i >= 3 && i <= 4)).ok()) << i;
        apply_effect_params(runtime->effects, "g", read_effect_update(nlohmann::json{{"gainDb", 0.0}}));
        EXPECT_EQ(runtime->outputs.at("rec").worker.thread.get_id(), recorder_thread);
    }
    wait_past_end_of_file(*emitter, *runtime, "file", "rec");
    teardown_pipeline(std::move(runtime));
    expect_one_continuous_take(take);
}

TEST_P(PipelineScenario, ARecordingThroughASharedNodeStaysContinuousWhenItsNeighbourIsReplanned) {
    const ToneFile source = write_tone_file(temp_path("tone.wav"));
    const std::string take = temp_path("shared.wav");

    // file -> g -> rec and g -> h -> spk: the recorder runs g (a node it shares with a speaker runs on its wall
    // clock) and feeds it to the speaker. Each change of the speaker's branch re-plans both, so the recording goes
    // on through a new plan and a new feed of g. The speaker runs at the file's rate, so the take is the file itself.
    auto graph = [&](bool speaker_effect) {
        RuntimeGraph g;
        g.inputs = {audio_file("file", source.path)};
        g.nodes = {gain("g", 0.0f), gain("h", -6.0f)};
        g.outputs = {speaker("spk", backend->speaker_at_48k()), recorder("rec", take)};
        g.edges = {edge("file", "g"), edge("g", "rec"), edge("g", "h")};
        connect_through(g, "h", "spk", "h2", speaker_effect);
        return g;
    };
    // The speaker plays before the file starts: a null sink that already plays another stream can take two
    // seconds to ask a new stream for audio.
    RuntimeGraph warm;
    warm.inputs = {mic("mic", backend->microphone())};
    warm.outputs = {speaker("spk", backend->speaker_at_48k())};
    warm.edges = {edge("mic", "spk")};
    ASSERT_TRUE(apply(warm).ok());
    ASSERT_TRUE(eventually([&] { return blocks_of(*runtime, "out=spk") > 10; }, 20s));
    ASSERT_TRUE(apply(graph(false)).ok());
    const auto recorder_thread = runtime->outputs.at("rec").worker.thread.get_id();
    for (int i = 1; i <= 4; ++i) {
        std::this_thread::sleep_for(200ms);
        const AudioResult result = apply(graph(i % 2 == 1));
        ASSERT_TRUE(result.ok()) << i << ": " << result.error().display();
        EXPECT_EQ(runtime->outputs.at("rec").worker.thread.get_id(), recorder_thread);
    }
    wait_past_end_of_file(*emitter, *runtime, "file", "rec");
    teardown_pipeline(std::move(runtime));
    expect_one_continuous_take(take);
}

TEST_P(PipelineScenario, TeardownLeavesNoThreadStreamOrCount) {
    const std::string take = temp_path("teardown.wav");
    ASSERT_TRUE(apply(base_graph(*backend, take)).ok());
    ASSERT_TRUE(eventually([&] { return blocks_of(*runtime, "out=spk") > 5; }, 10s));
    EXPECT_GT(process_thread_count(), threads_before);
    teardown_pipeline(std::move(runtime));
    EXPECT_EQ(host->streams_alive.load(), 0);
    EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_speakers_before);
    EXPECT_EQ(process_thread_count(), threads_before);
    // The recording was finished before its thread ended.
    const WavData wav = read_wav(take);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_GT(wav.samples.size(), 0u);
}

TEST_P(PipelineScenario, HalfBuiltPipelineLeavesNothingBehind) {
    RuntimeGraph g = base_graph(*backend, temp_path("half.wav"));
    g.inputs.push_back({"app", InputSource{InputSource::AppAudio{"no-such-player"}}, 1.0f, true});
    g.outputs.push_back(speaker("spk2", backend->speaker_b()));
    g.edges.push_back(edge("app", "spk2"));
    const AudioResult result = apply(g);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "audio stream error: no active audio session found for no-such-player");
    EXPECT_FALSE(runtime->graph.has_value());
    EXPECT_TRUE(runtime->inputs.empty());
    EXPECT_TRUE(runtime->outputs.empty());
    EXPECT_FALSE(runtime->meter_thread.has_value());
    EXPECT_EQ(host->streams_alive.load(), 0);
    EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_speakers_before);
    EXPECT_EQ(process_thread_count(), threads_before);
}

}  // namespace tessel::test
