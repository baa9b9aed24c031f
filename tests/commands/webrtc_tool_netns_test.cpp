// Two tessel-cmd runs connect by hand-carried codes, as two machines would: inside a network namespace of the
// test's own whose veth pair holds a private IPv4 address (ICE skips loopback), one run plays a 1 kHz tone into
// its WebRTC node, makes an offer code, the other accepts it, the first applies the answer code, and the tone
// arrives at the second run's receiving node at 1 kHz, recorded to a WAV file, for each of the three codecs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline/wav_file.h"
#include "support/eventually.h"
#include "support/tool_run.h"
#include "webrtc_netns_support.h"

namespace tessel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class WebRtcTools : public ::testing::TestWithParam<const char*> {
protected:
    // Before any thread starts; the tools inherit the namespace.
    static void SetUpTestSuite() { ready_ = enter_test_namespace(); }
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
    write_tone(tone, 1000.0, 30);  // long enough for the whole run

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
    const ToneJudgement judged = judge_take_tail(wav, 1000.0, codec);
    EXPECT_GE(judged.held, 14) << codec << ": tenths (pitch/THD+N):" << judged.tenths;
}

INSTANTIATE_TEST_SUITE_P(Codecs, WebRtcTools, ::testing::Values("opus", "pcm-i16", "pcm-f32"),
                         [](const auto& info) { return std::string(info.param) == "opus" ? std::string("opus")
                                                : std::string(info.param) == "pcm-i16" ? std::string("pcm_i16")
                                                                                       : std::string("pcm_f32"); });

}  // namespace
}  // namespace tessel::test
