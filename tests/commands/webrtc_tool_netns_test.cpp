// Two tessel-cmd runs connect by hand-carried codes, as two machines would: inside a network namespace of the
// test's own whose veth pair holds a private IPv4 address (ICE skips loopback), one run plays a 1 kHz tone into
// its WebRTC node, makes an offer code, the other accepts it, the first applies the answer code, and the tone
// arrives at the second run's receiving node at 1 kHz, recorded to a WAV file, for each of the three codecs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/wav_file.h"
#include "support/eventually.h"
#include "support/sine_analysis.h"

namespace tessel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A running tessel-cmd: calls written as JSON lines, every line it prints kept by a reader thread.
class ToolRun {
public:
    explicit ToolRun(const fs::path& data_home) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
            const char* argv[] = {TESSEL_CMD, "--virtual", nullptr};
            ::execv(TESSEL_CMD, const_cast<char* const*>(argv));
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            FILE* stream = ::fdopen(fd, "r");
            char* buffer = nullptr;
            std::size_t size = 0;
            ssize_t n = 0;
            while ((n = ::getline(&buffer, &size, stream)) > 0) {
                auto value = json::parse(std::string(buffer, static_cast<std::size_t>(n)), nullptr, false);
                std::lock_guard hold(mutex_);
                if (!value.is_discarded()) lines_.push_back(std::move(value));
                changed_.notify_all();
            }
            std::free(buffer);
            std::fclose(stream);
        });
    }
    ~ToolRun() {
        if (stdin_ >= 0) ::close(stdin_);
        // The end of input ends the run; one that hangs is killed.
        bool ended = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 15s);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        reader_.join();
    }

    // The answer to one call: {"ok": ...} or {"err": ...}; null when none came within `limit`.
    json call(const std::string& cmd, const json& args, std::chrono::seconds limit = 30s) {
        const int id = ++next_id_;
        const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        EXPECT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        json found;
        wait([&](const json& value) {
            if (!value.contains("id") || value["id"] != id) return false;
            found = value;
            return true;
        }, limit);
        return found;
    }
    // Waits for an event line the predicate accepts; its payload, or null.
    json event(const std::string& name, std::chrono::seconds limit = 30s) {
        json found;
        wait([&](const json& value) {
            if (!value.contains("event") || value["event"] != name) return false;
            found = value["payload"];
            return true;
        }, limit);
        return found;
    }

private:
    void wait(const std::function<bool(const json&)>& match, std::chrono::seconds limit) {
        std::unique_lock hold(mutex_);
        changed_.wait_for(hold, limit, [&] {
            for (; seen_ < lines_.size(); ++seen_)
                if (match(lines_[seen_])) return true;
            return false;
        });
        seen_ = 0;  // later waits look at every line again
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int next_id_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> lines_;
    std::size_t seen_ = 0;
};

json webrtc_node(const std::string& codec) {
    return {{"id", "w"},
            {"kind", "webRtcCollaborator"},
            {"data",
             {{"opusBitrate", 96000}, {"opusApplication", "audio"}, {"channels", 1}, {"codec", codec},
              {"profile", "collaborator"}}}};
}

class WebRtcTools : public ::testing::TestWithParam<const char*> {
protected:
    // Before any thread starts; the tools inherit the namespace.
    static void SetUpTestSuite() {
        ready_ = ::unshare(CLONE_NEWNET) == 0 && run("ip link set lo up") &&
                 run("ip link add tessel0 type veth peer name tessel1") &&
                 run("ip addr add 10.77.0.1/24 dev tessel0") && run("ip link set tessel0 up") &&
                 run("ip link set tessel1 up");
    }
    void SetUp() override {
        ASSERT_TRUE(ready_) << "cannot make a network namespace (needs root and iproute2)";
        folder_ = fs::temp_directory_path() / ("tessel-webrtc-tools-" + std::to_string(::getpid()) + "-" + GetParam());
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "a");
        fs::create_directories(folder_ / "b");
    }
    void TearDown() override { fs::remove_all(folder_); }

    static inline bool ready_ = false;
    fs::path folder_;
};

TEST_P(WebRtcTools, AToneSentByOneRunArrivesAtTheOthersReceivingNode) {
    const std::string codec = GetParam();
    const std::string tone = (folder_ / "tone.wav").string();
    // Long enough for the whole run.
    std::vector<float> samples(30 * 48000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
    write_wav_i16(tone, 48000, 1, samples);

    ToolRun sender(folder_ / "a");
    ToolRun receiver(folder_ / "b");
    const json send_graph = {
        {"nodes",
         {{{"id", "file"}, {"kind", "audioFile"}, {"data", {{"filePath", tone}, {"autoStart", true}, {"volume", 1.0}}}},
          webrtc_node(codec),
          {{"id", "spk"}, {"kind", "speaker"}, {"data", {{"deviceId", "Virtual Speakers"}}}}}},
        {"edges",
         {{{"id", "1"}, {"source", "file"}, {"sourceHandle", "ch1"}, {"target", "w"}, {"targetHandle", "ch1"}}, {{"id", "2"}, {"source", "file"}, {"target", "spk"}}}}};
    const json sending = sender.call("start_pipeline", {{"pipelineId", "a"}, {"graph", send_graph}});
    ASSERT_TRUE(sending.contains("ok")) << sending.dump();

    const json app{{"nodeId", "w"}, {"opusBitrate", 96000}, {"opusApplication", "audio"}};
    const json offer = sender.call("webrtc_create_offer", app);
    ASSERT_TRUE(offer.contains("ok")) << offer.dump();
    json accept_args = app;
    accept_args["offerCode"] = offer["ok"]["offerCode"];
    const json answer = receiver.call("webrtc_accept_offer", accept_args);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const json completed = sender.call(
        "webrtc_complete_handshake", {{"nodeId", "w"}, {"answerCode", answer["ok"]["answerCode"]}});
    ASSERT_EQ(completed.value("ok", json("failed")), json(nullptr)) << completed.dump();

    // Each side names the other: the receiver by the connection id, the sender by the receiver's own id.
    const std::string connection_id = offer["ok"]["peerId"];
    const json connected = receiver.event("audio://webrtc_connected");
    ASSERT_FALSE(connected.is_null()) << "the receiver's \"audio\" channel never opened";
    EXPECT_EQ(connected["peerId"], connection_id);
    EXPECT_EQ(sender.event("audio://webrtc_connected")["peerId"], answer["ok"]["peerId"]);

    // The receiving node's stream of that peer, recorded.
    const std::string take = (folder_ / "take.wav").string();
    const json receive_graph = {
        {"nodes",
         {webrtc_node(codec),
          {{"id", "rec"}, {"kind", "fileRecording"},
           {"data", {{"filePath", take}, {"format", {{"kind", "wav"}, {"bitDepth", "f32"}}}, {"allowOverwrite", true},
                     {"channels", 1}}}},
          {{"id", "spk"}, {"kind", "speaker"}, {"data", {{"deviceId", "Virtual Speakers"}}}}}},
        {"edges",
         {{{"id", "1"}, {"source", "w"}, {"sourceHandle", "peer:" + connection_id + ":0"}, {"target", "rec"}},
          {{"id", "2"}, {"source", "w"}, {"sourceHandle", "peer:" + connection_id + ":0"}, {"target", "spk"}}}}};
    const json receiving = receiver.call("start_pipeline", {{"pipelineId", "b"}, {"graph", receive_graph}});
    ASSERT_TRUE(receiving.contains("ok")) << receiving.dump();
    // Three seconds of audio in the take (f32 mono: 4 bytes a frame), then the recording is closed.
    ASSERT_TRUE(eventually([&] { return fs::exists(take) && fs::file_size(take) > 3 * 48000 * 4; }, 30s))
        << "the take did not grow";
    const json stats = receiver.call("webrtc_peer_stats", {{"nodeId", "w"}});
    ASSERT_TRUE(stats.contains("ok")) << stats.dump();
    EXPECT_GT(stats["ok"][connection_id].value("packets", 0), 100) << stats.dump();
    ASSERT_TRUE(receiver.call("stop_pipeline", json::object()).contains("ok"));

    const WavData wav = read_wav(take);
    ASSERT_EQ(wav.channels, 1);
    ASSERT_GE(wav.samples.size(), 3u * wav.sample_rate);
    // The last two seconds, judged by tenths: a loaded machine may stall either run for a moment (the receiver
    // then conceals or restarts the stream), so most tenths, not all, must hold the tone.
    const std::size_t tenth = wav.sample_rate / 10;
    const float* tail = wav.samples.data() + wav.samples.size() - 20 * tenth;
    int held = 0;
    std::string judged;
    for (int t = 0; t < 20; ++t) {
        const std::span<const float> part(tail + t * tenth, tenth);
        const double pitch = zero_crossing_frequency(part, wav.sample_rate);
        const SineFit fit = fit_sine(part, 1000.0, wav.sample_rate);
        const bool ok = std::abs(pitch - 1000.0) <= 10.0 && fit.amplitude > 0.25 &&
                        fit.thd_n_db < (codec == std::string("opus") ? -15.0 : -30.0);
        held += ok ? 1 : 0;
        judged += " " + std::to_string(static_cast<int>(pitch)) + "Hz/" + std::to_string(static_cast<int>(fit.thd_n_db)) + "dB";
    }
    EXPECT_GE(held, 14) << codec << ": tenths (pitch/THD+N):" << judged;
}

INSTANTIATE_TEST_SUITE_P(Codecs, WebRtcTools, ::testing::Values("opus", "pcm-i16", "pcm-f32"),
                         [](const auto& info) { return std::string(info.param) == "opus" ? std::string("opus")
                                                : std::string(info.param) == "pcm-i16" ? std::string("pcm_i16")
                                                                                       : std::string("pcm_f32"); });

}  // namespace
}  // namespace tessel::test
