// Devices that go and come on a private PulseAudio server while a pipeline runs on the audio thread: the module
// behind a microphone or a speaker is unloaded and loaded again with pactl, as a USB device is unplugged and
// plugged back. The node is reported failed, the rest of the pipeline runs, and the node is back within 2 s of its
// device, by the audio thread's own looking (no command from the page). And a speaker whose server stalls or dies
// costs a recorder of the same source nothing.
#include <gtest/gtest.h>

#include "support/eventually.h"

#include <signal.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "engine/control/audio_request.h"
#include "engine/control/audio_thread.h"
#include "engine/engine_pipeline_services.h"
#include "engine/graph_apply.h"
#include "engine/graph_builder.h"
#include "pulse_backend.h"
#include "support/recording_emitter.h"
#include "support/tone_analysis.h"
#include "wav_file.h"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PulseDevices : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_console(false);
        std::string why;
        backend = PulseBackend::start(&why);
        ASSERT_TRUE(backend) << why;
        services = std::make_shared<EnginePipelineServices>(backend->host());
        auto [tx, rx] = make_command_channel<AudioCommand>();
        sender = tx;
        thread = std::thread([rx = std::move(rx), ops = pipeline_ops(services, nullptr)]() mutable {
            run_audio_thread(std::move(rx), std::move(ops));
        });
    }
    void TearDown() override {
        sender = AudioCommandSender();  // the thread tears a running pipeline down and ends
        if (thread.joinable()) thread.join();
    }

    AudioResult start(const RuntimeGraph& graph) {
        return call_audio_thread_result(sender, [&](ReplySender<AudioResult> reply) {
            return AudioCommand{AudioCommand::Start{AppHandle(emitter), "devices", graph, std::move(reply)}};
        });
    }
    AudioResult stop() {
        return call_audio_thread_result(
            sender, [](ReplySender<AudioResult> reply) { return AudioCommand{AudioCommand::Stop{std::move(reply)}}; });
    }

    // The server's line for the module whose arguments hold `marker`: its index and its arguments.
    std::pair<std::string, std::string> module_with(const std::string& marker) const {
        std::istringstream lines(backend->server().output("pactl list short modules"));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(marker) == std::string::npos) continue;
            std::istringstream fields(line);
            std::string index, name;
            std::getline(fields, index, '\t');
            std::getline(fields, name, '\t');
            std::string arguments;
            std::getline(fields, arguments);
            return {index, name + "\t" + arguments};
        }
        return {};
    }
    // Unloads the module and returns the command that loads it again as it was.
    std::string unplug(const std::string& marker) const {
        const auto [index, module] = module_with(marker);
        EXPECT_FALSE(index.empty()) << marker;
        EXPECT_EQ(backend->server().run("pactl unload-module " + index), 0);
        const auto tab = module.find('\t');
        std::string arguments = module.substr(tab + 1);
        for (std::size_t q = arguments.find('\''); q != std::string::npos; q = arguments.find('\'', q + 4))
            arguments.replace(q, 1, "'\\''");
        return "pactl load-module " + module.substr(0, tab) + " '" + arguments + "'";
    }

    // Polls `done` until it holds or `limit` passes.
    template <typename Pred>
    static bool await(Pred done, std::chrono::milliseconds limit = 10s) {
        return test::eventually(done, limit);
    }

    bool has_event(std::string_view name, const std::string& payload) const {
        for (const auto& event : emitter->named(std::string(name)))
            if (event.payload.dump() == payload) return true;
        return false;
    }
    // An "audio://node_error" for the node whose text begins with `prefix`.
    bool has_node_error(const std::string& node, const std::string& prefix) const {
        for (const auto& event : emitter->named("audio://node_error"))
            if (event.payload.value("nodeId", "") == node && event.payload.value("error", "").starts_with(prefix)) return true;
        return false;
    }
    std::uint64_t recorded_frames() const {
        const auto events = emitter->named("audio://recorder_progress");
        return events.empty() ? 0 : events.back().payload.value("frames", std::uint64_t{0});
    }
    // When the node showed the tone last: a meter reading whose first channel's RMS is above `floor`.
    bool hears_tone(const std::string& node, double floor) const {
        const auto events = emitter->named("audio://meter");
        for (auto e = events.rbegin(); e != events.rend(); ++e) {
            if (e->payload.value("nodeId", "") != node) continue;
            const auto& rms = e->payload["rms"];
            return rms.is_array() && !rms.empty() && rms[0].is_number() && rms[0].get<double>() > floor;
        }
        return false;
    }

    std::unique_ptr<PulseBackend> backend;
    std::shared_ptr<EnginePipelineServices> services;
    std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
    AudioCommandSender sender;
    std::thread thread;
};

// The microphone (a remap of the tone's sink) is unplugged under a recording and plugged back: it is reported
// failed, the recorder records silence and says so, and both are back within 2 s of the device, the take
// hearing the tone again to its end.
TEST_F(PulseDevices, UnpluggedMicrophoneComesBackWithinTwoSecondsOfItsDevice) {
    const std::string take = backend->server().folder() + "/replug.wav";
    RuntimeGraph g;
    g.inputs = {mic("mic", PulseServer::MIC)};
    g.nodes = {level_meter("meter")};
    g.outputs = {recorder("rec", take)};
    g.edges = {edge("mic", "meter"), edge("meter", "rec")};
    ASSERT_TRUE(start(g).ok());
    ASSERT_TRUE(await([&] { return hears_tone("meter", 0.1); })) << "the tone never reached the recorder";

    const std::string replug = unplug(std::string("source_name=") + PulseServer::MIC_ID);
    ASSERT_TRUE(await([&] { return has_node_error("mic", "input: "); })) << "no error for the microphone";
    ASSERT_TRUE(await([&] {
        return has_event("audio://node_error", R"({"error":"recording silence: input mic is lost","nodeId":"rec"})");
    })) << "the recorder did not say it records silence";
    ASSERT_TRUE(await([&] { return !hears_tone("meter", 0.01); }));

    ASSERT_EQ(backend->server().run(replug + " > /dev/null"), 0) << replug;
    const auto plugged = Clock::now();
    ASSERT_TRUE(await([&] { return has_event("audio://node_recovered", R"({"nodeId":"mic"})"); }, 5s));
    const auto reopened = Clock::now() - plugged;
    ASSERT_TRUE(await([&] { return hears_tone("meter", 0.1); }, 5s));
    const auto heard = Clock::now() - plugged;
    EXPECT_TRUE(has_event("audio://node_recovered", R"({"nodeId":"rec"})"));
    std::printf("microphone reopened %.0f ms and heard %.0f ms after its device came back\n",
                std::chrono::duration<double, std::milli>(reopened).count(),
                std::chrono::duration<double, std::milli>(heard).count());
    EXPECT_LT(heard, 2s);

    // A second of the take after the return, then it ends: its last half second is the tone.
    const std::uint64_t back = recorded_frames();
    ASSERT_TRUE(await([&] { return recorded_frames() > back + 48000; }));
    ASSERT_TRUE(stop().ok());
    const WavData wav = read_wav(take);
    ASSERT_GT(wav.samples.size(), std::size_t(wav.sample_rate) * wav.channels);
    const auto left = channel_of(wav.samples, wav.channels, 0);
    const std::vector<float> tail(left.end() - long(wav.sample_rate / 2), left.end());
    EXPECT_NEAR(rms(tail), 0.5 / std::sqrt(2.0), 0.05);
}

// The speaker's sink is unplugged and plugged back while the microphone plays into it: reported failed, and
// playing again within 2 s of its device.
TEST_F(PulseDevices, UnpluggedSpeakerComesBackWithinTwoSecondsOfItsDevice) {
    RuntimeGraph g;
    g.inputs = {mic("mic", PulseServer::MIC)};
    g.outputs = {speaker("spk", PulseServer::SINK_44K)};
    g.edges = {edge("mic", "spk")};
    ASSERT_TRUE(start(g).ok());
    ASSERT_TRUE(await([&] { return hears_tone("spk", 0.1); }));

    const std::string replug = unplug(std::string("sink_name=") + PulseServer::SINK_44K_ID);
    ASSERT_TRUE(await([&] { return has_node_error("spk", "output: "); })) << "no error for the speaker";
    EXPECT_TRUE(has_event("audio://speaker_error", R"({"nodeId":"spk"})"));

    ASSERT_EQ(backend->server().run(replug + " > /dev/null"), 0) << replug;
    const auto plugged = Clock::now();
    ASSERT_TRUE(await([&] { return has_event("audio://node_recovered", R"({"nodeId":"spk"})"); }, 5s));
    const auto reopened = Clock::now() - plugged;
    std::printf("speaker reopened %.0f ms after its device came back\n",
                std::chrono::duration<double, std::milli>(reopened).count());
    EXPECT_LT(reopened, 2s);

    // What the new stream plays reaches the sink: the tone, read off its monitor.
    const std::string path = backend->server().folder() + "/back.raw";
    const pid_t parec = backend->server().spawn({"sh", "-c", std::string("exec parec -d ") + PulseServer::SINK_44K_ID +
                                                                  ".monitor --format=float32le --channels=1 --rate=44100 "
                                                                  "--raw --latency-msec=20 > '" + path + "'"});
    std::error_code error;
    ASSERT_TRUE(await([&] { return std::filesystem::file_size(path, error) >= 44100u * 4u && !error; }, 15s));
    PulseServer::stop_process(parec);
    std::vector<float> heard;
    std::ifstream in(path, std::ios::binary);
    for (float s; in.read(reinterpret_cast<char*>(&s), sizeof s);) heard.push_back(s);
    const std::vector<float> tail(heard.end() - 22050, heard.end());
    EXPECT_NEAR(rms(tail), 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(median_period_frequency(tail, 44100), 440.0, 5.0);
}

// Breaks in a recorded tone of `hz` as a listener hears them: a pure tone satisfies x[n] = 2cos(w)x[n-1] - x[n-2],
// so a residual above 1 % of the amplitude is a sample missing, repeated or silenced; residuals within 20 ms of
// each other are one break. Judged from sample `from` on.
std::size_t tone_breaks(const std::vector<float>& x, double rate, double hz, double amplitude, std::size_t from,
                        std::string& where) {
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
    std::size_t breaks = 0, last = 0;
    for (std::size_t n = std::max<std::size_t>(from, 2); n < x.size(); ++n) {
        if (std::abs(double(x[n]) - k * double(x[n - 1]) + double(x[n - 2])) <= 0.01 * amplitude) continue;
        if (breaks == 0 || n - last > std::size_t(rate / 50)) {
            ++breaks;
            if (breaks <= 10) where += std::to_string(double(n) / rate).substr(0, 5) + " s ";
        }
        last = n;
    }
    return breaks;
}

struct ServerTrouble {
    bool killed = false;       // else stopped (SIGSTOP) for 2 s and resumed
    bool shared_node = false;  // the file reaches both through one gain node, else straight
    std::string name() const { return std::string(killed ? "Killed" : "Stalled") + (shared_node ? "SharedNode" : "Straight"); }
};

// A file source feeding a speaker (listed first) and a recorder, straight or through one node both share; the
// speaker's sound server is stopped (SIGSTOP) for 2 s and resumed, or killed, while the take runs: the take, paced
// by the wall clock, has no break from its first tenth on.
class ServerTroubleTakes : public PulseDevices, public ::testing::WithParamInterface<ServerTrouble> {};

TEST_P(ServerTroubleTakes, ARecorderLosesNothingToAStalledOrDeadSpeaker) {
    const std::string take = backend->server().folder() + "/trouble.wav";
    RuntimeGraph g;
    g.inputs = {audio_file("file", backend->server().tone_file(440, 30))};
    g.outputs = {speaker("spk", PulseServer::SINK_44K), recorder("rec", take)};
    if (GetParam().shared_node) {
        g.nodes = {gain("g", 0.0f)};
        g.edges = {edge("file", "g"), edge("g", "spk"), edge("g", "rec")};
    } else {
        g.edges = {edge("file", "spk"), edge("file", "rec")};
    }
    ASSERT_TRUE(start(g).ok());
    ASSERT_TRUE(await([&] { return recorded_frames() > 48000; }));
    const pid_t server = backend->server().pid();
    if (!GetParam().killed) {
        ASSERT_EQ(::kill(server, SIGSTOP), 0);
        const auto stopped = Clock::now();
        await([&] { return Clock::now() - stopped > 2s; }, 3s);
        ASSERT_EQ(::kill(server, SIGCONT), 0);
    } else {
        ASSERT_EQ(::kill(server, SIGKILL), 0);
    }
    const std::uint64_t after = recorded_frames();
    ASSERT_TRUE(await([&] { return recorded_frames() > after + 48000; }));
    ASSERT_TRUE(stop().ok());

    const WavData wav = read_wav(take);
    const auto left = channel_of(wav.samples, wav.channels, 0);
    std::size_t first = 0;
    while (first < left.size() && std::abs(left[first]) < 0.1f) ++first;
    ASSERT_LT(first + 3 * 48000 / 2, left.size()) << "the take is shorter than the run";
    std::string where;
    const std::size_t breaks = tone_breaks(left, wav.sample_rate, 440.0, 0.5, first + wav.sample_rate / 10, where);
    std::printf("%s: %zu breaks in %.2f s of take %s\n", GetParam().name().c_str(), breaks,
                double(left.size()) / wav.sample_rate, where.c_str());
    EXPECT_EQ(breaks, 0u) << where;
    // Silence makes no break of its own after its first edge: the take's end is the tone too.
    const std::vector<float> tail(left.end() - long(wav.sample_rate / 2), left.end());
    EXPECT_NEAR(rms(tail), 0.5 / std::sqrt(2.0), 0.02);
}

// The speaker of that pipeline reads the shared node from the recorder's plan, which runs on the wall clock: what
// it plays is the tone without a break (read off its sink's monitor, from its first tenth on).
TEST_F(PulseDevices, ASpeakerPlaysANodeItSharesWithARecorderWhole) {
    RuntimeGraph g;
    g.inputs = {audio_file("file", backend->server().tone_file(440, 30))};
    g.nodes = {gain("g", 0.0f)};
    g.outputs = {speaker("spk", PulseServer::SINK_44K), recorder("rec", backend->server().folder() + "/shared.wav")};
    g.edges = {edge("file", "g"), edge("g", "spk"), edge("g", "rec")};
    ASSERT_TRUE(start(g).ok());
    ASSERT_TRUE(await([&] { return hears_tone("spk", 0.1); }));
    const std::string path = backend->server().folder() + "/played.raw";
    const pid_t parec = backend->server().spawn({"sh", "-c", std::string("exec parec -d ") + PulseServer::SINK_44K_ID +
                                                                  ".monitor --format=float32le --channels=1 --rate=44100 "
                                                                  "--raw --latency-msec=20 > '" + path + "'"});
    std::error_code error;
    ASSERT_TRUE(await([&] { return std::filesystem::file_size(path, error) >= 3u * 44100u * 4u && !error; }, 15s));
    PulseServer::stop_process(parec);
    std::vector<float> heard;
    std::ifstream in(path, std::ios::binary);
    for (float s; in.read(reinterpret_cast<char*>(&s), sizeof s);) heard.push_back(s);
    std::size_t first = 0;
    while (first < heard.size() && std::abs(heard[first]) < 0.1f) ++first;
    ASSERT_LT(first + 2 * 44100, heard.size());
    std::string where;
    const std::size_t breaks = tone_breaks(heard, 44100, 440.0, 0.5, first + 4410, where);
    std::printf("speaker: %zu breaks in %.2f s %s\n", breaks, double(heard.size() - first) / 44100, where.c_str());
    EXPECT_EQ(breaks, 0u) << where;
}

INSTANTIATE_TEST_SUITE_P(Pulse, ServerTroubleTakes,
                         ::testing::Values(ServerTrouble{false, false}, ServerTrouble{true, false}, ServerTrouble{false, true},
                                           ServerTrouble{true, true}),
                         [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace tessel::test
