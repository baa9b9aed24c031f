// Whole pipelines on a private PulseAudio server, measured from the outside: a microphone through an effect to a
// speaker, recorded off the speaker's sink with parec; system audio into a recorder, read back from the WAV file.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "engine/engine_pipeline_services.h"
#include "engine/graph_apply.h"
#include "engine/graph_builder.h"
#include "engine/pipeline_runtime.h"
#include "engine/teardown.h"
#include "pulse_backend.h"
#include "support/recording_emitter.h"
#include "support/stall_probe.h"
#include "support/tone_analysis.h"
#include "wav_file.h"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;

class PulsePipelines : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_console(false);
        std::string why;
        backend = PulseBackend::start(&why);
        ASSERT_TRUE(backend) << why;
        services = std::make_unique<EnginePipelineServices>(backend->host());
        runtime = new_pipeline_runtime();
    }
    void TearDown() override {
        if (runtime) teardown_pipeline(std::move(runtime));
    }
    AudioResult apply(const RuntimeGraph& graph) {
        return apply_runtime_graph(*runtime, graph, AppHandle(emitter), *services);
    }
    // Waits until the node's level meter shows the tone: the player and the streams take a moment to start.
    bool wait_for_tone(const std::string& node, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            const auto events = emitter->named("audio://meter");
            for (auto e = events.rbegin(); e != events.rend(); ++e) {
                if (e->payload.value("nodeId", "") != node) continue;
                const auto& rms = e->payload["rms"];
                if (rms.is_array() && !rms.empty() && rms[0].is_number() && rms[0].get<double>() > 0.1) return true;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // What plays on a sink, as mono floats, for `duration` (longer when the recorder starts late: a loaded machine
    // can take a while to start parec, so the wait is for the recorded length, up to 10 s more).
    std::vector<float> record_sink(const std::string& sink_id, int rate, std::chrono::milliseconds duration) {
        const std::string path = backend->server().folder() + "/parec.raw";
        const pid_t pid = backend->server().spawn(
            {"sh", "-c", "exec parec -d " + sink_id + ".monitor --format=float32le --channels=1 --rate=" + std::to_string(rate) +
                             " --raw --latency-msec=20 > '" + path + "'"});
        const auto deadline = std::chrono::steady_clock::now() + duration + 10s;
        const auto wanted_bytes = std::uintmax_t(rate) * std::uintmax_t(duration.count()) / 1000 * sizeof(float);
        std::this_thread::sleep_for(duration);
        for (std::error_code error; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms))
            if (const auto size = std::filesystem::file_size(path, error); !error && size >= wanted_bytes) break;
        PulseServer::stop_process(pid);
        recorded_until = StallProbe::Clock::now();
        std::vector<float> out;
        std::ifstream in(path, std::ios::binary);
        float s;
        while (in.read(reinterpret_cast<char*>(&s), sizeof s)) out.push_back(s);
        return out;
    }

    std::unique_ptr<PulseBackend> backend;
    std::unique_ptr<EnginePipelineServices> services;
    std::unique_ptr<PipelineRuntime> runtime;
    std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
    StallProbe::Clock::time_point recorded_until;  // when record_sink stopped parec
};

// Whether the tenth of a second that ended `before_end` samples (at `rate`) before `end` may be judged: a loaded
// machine that held every ordinary thread back in the second before it or during it (the sink thread, the
// recorder's pacing, parec) leaves a gap that is the machine's doing, not the pipeline's.
bool judged_tenth(const StallProbe& machine, StallProbe::Clock::time_point end, std::size_t before_end, int rate) {
    const auto tenth_end = end - std::chrono::nanoseconds(before_end * 1'000'000'000ull / std::size_t(rate));
    return !machine.stalled_between(tenth_end - 100ms - 1s, tenth_end + 100ms);
}

// The last second of `samples` (mono, at `rate`, ending at `end`), judged in tenths: a 440 Hz tone of `level`.
// Tenths the machine stalled over are not judged. A tenth is judged by its level and its median period, which a
// trimmed backlog (a few samples dropped behind a crossfade when the server delivered a burst) leaves as they were,
// where a whole-tenth phase measure read a quarter of the level and 446 Hz; a gap of silence longer than about
// 15 ms still lowers the level past the tolerance.
struct Tenths {
    std::size_t clean = 0, judged = 0;
    std::string readings;  // level@Hz of each tenth, for the failure message
};
Tenths judge_last_second(const std::vector<float>& samples, int rate, double level, const StallProbe& machine,
                         StallProbe::Clock::time_point end) {
    Tenths out;
    const std::size_t tenth_size = std::size_t(rate) / 10;
    const std::vector<float> tail(samples.end() - rate, samples.end());
    for (std::size_t k = 0; k + tenth_size <= tail.size(); k += tenth_size) {
        const std::vector<float> tenth(tail.begin() + long(k), tail.begin() + long(k + tenth_size));
        const double amplitude = sine_level(tenth);
        const double frequency = median_period_frequency(tenth, rate);
        out.readings += std::to_string(amplitude).substr(0, 5) + "@" + std::to_string(int(frequency)) + " ";
        if (!judged_tenth(machine, end, tail.size() - (k + tenth_size), rate)) {
            out.readings += "(stalled) ";
            continue;
        }
        ++out.judged;
        if (std::abs(amplitude - level) < 0.02 && std::abs(frequency - 440.0) < 5.0) ++out.clean;
    }
    out.readings += std::to_string(machine.stalls()) + " machine stalls";
    return out;
}

TEST_F(PulsePipelines, MicrophoneThroughAnEffectIsHeardOnTheSpeakerAt440Hz) {
    RuntimeGraph g;
    g.inputs = {mic("mic", PulseServer::MIC)};
    g.nodes = {gain("g", -6.0f)};
    g.outputs = {speaker("spk", PulseServer::SINK_44K)};
    g.edges = {edge("mic", "g"), edge("g", "spk")};
    ASSERT_TRUE(apply(g).ok());
    ASSERT_TRUE(wait_for_tone("spk", 5000ms));
    StallProbe machine;
    std::this_thread::sleep_for(200ms);
    auto heard = record_sink(PulseServer::SINK_44K_ID, 44100, 1500ms);
    machine.stop();
    ASSERT_GT(heard.size(), 44100u);
    // Each tenth of the last second a 440 Hz tone at the played level less 6 dB. A loaded machine can delay the
    // speaker for a moment (see the minute-long run); one such moment may touch two tenths: all but two of the judged
    // tenths must be clean.
    const Tenths tenths = judge_last_second(heard, 44100, 0.5 * 0.501, machine, recorded_until);
    EXPECT_GE(tenths.clean + 2, tenths.judged) << tenths.readings;
}

TEST_F(PulsePipelines, SystemAudioIntoARecorderWritesTheTone) {
    const std::string take = backend->server().folder() + "/system.wav";
    RuntimeGraph g;
    g.inputs = {{"sys", InputSource{InputSource::SystemAudio{false}}, 1.0f, true}};
    g.outputs = {recorder("rec", take)};
    g.edges = {edge("sys", "rec")};
    StallProbe machine;
    ASSERT_TRUE(apply(g).ok());
    // The server's player and the monitor stream take a moment to start (up to a second and a half on some
    // machines): the take is judged on a second and a half of tone once the input's meter shows it.
    ASSERT_TRUE(wait_for_tone("sys", 5000ms));
    std::this_thread::sleep_for(1500ms);
    teardown_pipeline(std::move(runtime));
    const auto ended = StallProbe::Clock::now();
    machine.stop();
    const WavData wav = read_wav(take);
    ASSERT_EQ(wav.channels, 2);
    ASSERT_EQ(wav.sample_rate, 48000u);
    ASSERT_GT(wav.samples.size(), 2u * 48000u);
    // Each tenth of the last second a 440 Hz tone at the played level. A recorder is paced by the wall clock and a
    // loopback by the server; on a loaded machine a late packet can leave the recorder's ring dry for a moment
    // (counted as an xrun, filled with silence). One such moment may touch two tenths: all but two of the judged
    // tenths must be clean (the take ends about when the pipeline was torn down).
    const Tenths tenths = judge_last_second(channel_of(wav.samples, 2, 0), 48000, 0.5, machine, ended);
    EXPECT_GE(tenths.clean + 2, tenths.judged) << tenths.readings;
}

}  // namespace
}  // namespace tessel::test
