// The send role of a WebRTC node in a running pipeline on the virtual host: what the pipeline writes into the
// node session's send rings, read here as the send pump reads them (every 20 ms, all that is there). An audio file
// set to loop keeps sounding past its length; an edge into the node without a target handle is not lost.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>

#include "core/app_handle.h"
#include "core/log.h"
#include "engine/control/pipeline_controls.h"
#include "engine/engine_pipeline_services.h"
#include "engine/graph_apply.h"
#include "engine/graph_builder.h"
#include "engine/pipeline_runtime.h"
#include "engine/teardown.h"
#include "platform/virtual/virtual_audio_host.h"
#include "rtc/session/session_registry.h"
#include "support/recording_emitter.h"
#include "wav_file.h"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

RuntimeOutput webrtc_send(std::string id, std::uint32_t channels) {
    OutputSink::WebRtc s;
    s.node_id = id;
    s.channels = channels;
    s.opus_bitrate = 96000;
    return {std::move(id), OutputSink{s}};
}

class WebRtcSendRole : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_console(false);
        host_ = std::make_shared<VirtualAudioHost>();
        host_->add_device({DeviceKind::Output, "Speakers", "Speakers", 48000, 2, SampleFormat::F32, 480, std::nullopt});
        host_->set_default_device(DeviceKind::Output, "Speakers");
        host_->start_clock();
        services_ = std::make_unique<EnginePipelineServices>(host_, nullptr, &sessions_);
        app_ = AppHandle(std::make_shared<RecordingEmitter>());
        folder_ = fs::temp_directory_path() / ("tessel-webrtc-send-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        if (runtime_) teardown_pipeline(std::move(runtime_));
        services_.reset();
        host_->stop_clock();
        fs::remove_all(folder_);
    }

    // A mono 1 kHz tone file of `seconds`, amplitude 0.5.
    std::string tone_file(double seconds) {
        std::vector<float> samples(std::size_t(seconds * 48000));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
        const std::string path = (folder_ / "tone.wav").string();
        write_wav_i16(path, 48000, 1, samples);
        return path;
    }

    // Reads every send ring of node `w` as the pump does, until each has given `frames` samples after the first
    // one that sounds (at most 20 s of waiting), the samples per ring.
    std::vector<std::vector<float>> drain_send_rings(std::size_t frames) {
        std::vector<std::vector<float>> got;
        const auto until = std::chrono::steady_clock::now() + 20s;
        auto session = sessions_.find("w");
        std::vector<bool> sounding;
        while (std::chrono::steady_clock::now() < until) {
            session->send_rings.read([&](std::uint64_t, std::vector<SampleRingConsumer>& rings) {
                got.resize(rings.size());
                sounding.resize(got.size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    rings[i].set_reading(true);  // as the pump says at every tick
                    std::vector<float> part(rings[i].available());
                    part.resize(rings[i].read(part.data(), part.size()));
                    for (float x : part) {
                        sounding[i] = sounding[i] || std::abs(x) > 0.1f;
                        if (sounding[i]) got[i].push_back(x);
                    }
                }
            });
            bool enough = !got.empty();
            for (const auto& ring : got) enough = enough && ring.size() >= frames;
            if (enough) break;
            std::this_thread::sleep_for(20ms);
        }
        return got;
    }

    std::shared_ptr<VirtualAudioHost> host_;
    rtc::WebRtcSessions sessions_;
    std::unique_ptr<EnginePipelineServices> services_;
    AppHandle app_;
    std::unique_ptr<PipelineRuntime> runtime_ = new_pipeline_runtime();
    fs::path folder_;
};

double rms(std::span<const float> x) {
    double sum = 0.0;
    for (float v : x) sum += double(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

TEST_F(WebRtcSendRole, ALoopingFileKeepsSoundingPastItsLength) {
    RuntimeGraph g;
    g.inputs = {audio_file("file", tone_file(0.5))};
    g.outputs = {webrtc_send("w", 1)};
    g.edges = {edge("file", "w", "ch1", "ch1")};
    ASSERT_TRUE(apply_runtime_graph(*runtime_, g, app_, *services_));
    set_audio_file_loop_input(*runtime_, "file", true);

    // Four lengths of the file: every 50 ms window holds the tone (0.5 peak: RMS 0.35).
    const auto got = drain_send_rings(2 * 48000);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_GE(got[0].size(), 2u * 48000) << "the send ring stopped filling";
    for (std::size_t at = 0; at + 2400 <= 2 * 48000; at += 2400)
        EXPECT_NEAR(rms(std::span<const float>(got[0].data() + at, 2400)), 0.354, 0.05) << "at " << at / 48 << " ms";
}

TEST_F(WebRtcSendRole, AnEdgeWithoutATargetHandleFeedsEveryChannel) {
    RuntimeGraph g;
    g.inputs = {audio_file("file", tone_file(5.0))};
    g.outputs = {webrtc_send("w", 2)};
    g.edges = {edge("file", "w")};
    ASSERT_TRUE(apply_runtime_graph(*runtime_, g, app_, *services_));

    // The mono file into both channels.
    const auto got = drain_send_rings(48000 / 2);
    ASSERT_EQ(got.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_GE(got[c].size(), 48000u / 2) << "channel " << c + 1;
        EXPECT_NEAR(rms(std::span<const float>(got[c].data(), 48000 / 2)), 0.354, 0.05) << "channel " << c + 1;
    }
}

}  // namespace
}  // namespace tessel::test
