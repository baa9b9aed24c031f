// A WebRTC node's send ring between the pipeline and the session's send pump, stepped block by block: the
// production planner's plan runs in the network-sender loop on a manual pacer, the pump ticks on a stepped clock
// and its peer is on the in-memory stack. While no pump reads the ring (nobody joined yet, or the last peer left)
// the pipeline leaves it alone: no overrun is counted and the watchdog logs no "audio glitch". A pump that falls
// behind still counts what the ring cannot take. A peer whose "audio" channel opens after the ring would have
// filled gets the audio played from then on, within a block, and nothing of what was played before.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "async/executor.h"
#include "core/health_counters.h"
#include "core/log.h"
#include "effects/block.h"
#include "engine/graph_builder.h"
#include "engine/manual_pacer.h"
#include "engine/monitor/watchdog.h"
#include "engine/plan/plan_output_dag.h"
#include "engine/rt/output_runtime.h"
#include "engine/rt/sink_loops.h"
#include "net/net_audio_frame.h"
#include "net/net_frame_decoder.h"
#include "rtc/fake_peer_connection.h"
#include "rtc/media/send_pump.h"
#include "rtc/run_task.h"
#include "rtc/session/session_registry.h"
#include "support/eventually.h"
#include "support/manual_clock.h"

namespace tessel::test {
namespace {

constexpr std::size_t SEND_RING_SAMPLES = 96000;
// Blocks that would fill the send ring twice over.
constexpr std::size_t OVERFILL_BLOCKS = 2 * SEND_RING_SAMPLES / BLOCK_FRAMES;

std::uint64_t tap_overruns() { return pipeline_health.TAP_RING_OVERRUN_SAMPLES.load(); }

// The watchdog's "audio glitch" lines that name the tap and ring-sink counter.
std::size_t tap_glitch_lines() {
    std::size_t n = 0;
    for (const auto& e : log::get_logs())
        n += e.message.starts_with("audio glitch counter=TAP_RING_OVERRUN_SAMPLES ");
    return n;
}

class WebRtcSendRing : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_console(false);
        graph_.inputs = {mic("mic", "Mic")};
        OutputSink::WebRtc send;
        send.node_id = "w";
        send.channels = 1;
        send.opus_bitrate = 96000;
        send.codec = NetCodec::PcmF32;  // the samples reach the peer exactly as played
        graph_.outputs = {{"w", OutputSink{send}}};
        graph_.edges = {edge("mic", "w", std::nullopt, "ch1")};

        PlanRequest req;
        req.output_id = "w";
        req.graph = &graph_;
        req.input_rates = {{"mic", 48000}};
        req.input_channels = {{"mic", 1}};
        req.capture_producers = &captures_;
        req.webrtc = &sessions_;
        auto planned = plan_output_dag(std::move(req));
        ASSERT_TRUE(planned.has_value());
        ASSERT_EQ(captures_.size(), 1u);
        session_ = sessions_.find("w");
        ASSERT_TRUE(session_) << "planning hands the send ring to the node's session";

        auto [inbox, feed] = open_output_runtime(std::move(planned->plan));
        feed_ = std::make_unique<PlanFeed>(std::move(feed));
        sink_ = std::thread([this, inbox = std::move(inbox)]() mutable { block_sink_loop(inbox, stop_, pacer_); });
        ASSERT_TRUE(pacer_.step(0));
    }

    void TearDown() override {
        if (peer_) leave();
        stop_ = true;
        sink_.join();
    }

    // Plays `blocks` blocks of the microphone, each 1024 samples holding the block's own number.
    void play(std::size_t blocks) {
        for (std::size_t i = 0; i < blocks; ++i) {
            const std::vector<float> block(BLOCK_FRAMES, float(next_block_++));
            ASSERT_EQ(captures_[0].second.write(block.data(), block.size()), block.size());
            ASSERT_TRUE(pacer_.step(1));
        }
    }

    // A peer whose "audio" channel has just opened (one end of a connected pair on the fake stack): the session's
    // pump starts and runs its first tick at once.
    void join() {
        auto local = network_->make_peer({});
        auto remote = network_->make_peer({});
        auto connect = [&]() -> boost::asio::awaitable<bool> {
            auto made = co_await local->create_data_channel("audio", rtc::DataChannelInit{true, 0, false});
            auto offer = co_await local->create_offer();
            (void)co_await local->set_local_description(*offer);
            auto text = co_await local->local_description();
            (void)co_await remote->set_remote_description(
                *rtc::parse_session_description(rtc::SdpType::Offer, text->sdp));
            auto answer = co_await remote->create_answer();
            (void)co_await remote->set_local_description(*answer);
            co_return made && co_await local->set_remote_description(*answer);
        };
        ASSERT_TRUE(*run_task(executor_.tasks(), connect()));
        auto audio = local->channels().at(0);
        ASSERT_TRUE(eventually([&] { return audio->ready_state() == rtc::DataChannelState::Open; }));
        connection_ends_ = {local, remote};

        peer_ = std::make_shared<rtc::WebRtcPeer>("a0000000000000000000000a", nullptr);
        auto [sender, queue] = rtc::make_peer_frame_queue(executor_.tasks(), 4096);
        peer_->set_audio_channel(audio, std::move(sender));
        queue_ = queue;
        ASSERT_TRUE(*run_task(executor_.tasks(), session_->peers.insert(peer_)));
        session_->send_pump.start(clock_, executor_.tasks());
        ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; })) << "the pump's first tick";
    }

    // One 20 ms tick of the pump.
    void tick() {
        clock_->advance(rtc::SEND_PUMP_TICK);
        ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
    }

    // The peer leaves; the pump ends at its next tick. Returns the samples of every frame the peer was sent.
    std::vector<float> leave() {
        EXPECT_TRUE(*run_task(executor_.tasks(), session_->remove_peer(peer_->key)));
        peer_.reset();
        clock_->advance(rtc::SEND_PUMP_TICK);
        EXPECT_TRUE(eventually([&] { return !session_->send_pump.running(); }));
        // The samples are read as sent: they carry block numbers, which a receiver's decoder would clamp.
        std::vector<float> samples;
        for (;;) {
            auto next = run_task(executor_.tasks(), queue_->receive());
            if (!next || !*next) break;
            const auto& frame = ***next;
            EXPECT_EQ(frame[0], std::uint8_t(NetCodec::PcmF32));
            for (std::size_t at = net::NET_FRAME_HEADER_BYTES; at + 4 <= frame.size(); at += 4) {
                float x;
                std::memcpy(&x, frame.data() + at, 4);
                samples.push_back(x);
            }
        }
        return samples;
    }

    RuntimeGraph graph_;
    rtc::WebRtcSessions sessions_;
    std::shared_ptr<rtc::WebRtcSession> session_;
    std::vector<std::pair<std::string, SampleRingProducer>> captures_;
    std::unique_ptr<PlanFeed> feed_;
    ManualPacer pacer_;
    std::atomic<bool> stop_{false};
    std::thread sink_;
    std::size_t next_block_ = 1;

    async::Executor executor_{2};
    std::shared_ptr<FakeRtcNetwork> network_ = std::make_shared<FakeRtcNetwork>(executor_.tasks());
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::vector<std::shared_ptr<rtc::PeerConnection>> connection_ends_;
    std::shared_ptr<rtc::WebRtcPeer> peer_;
    std::shared_ptr<rtc::PeerFrameQueue> queue_;
};

TEST_F(WebRtcSendRing, ARingNoPumpReadsCountsNoOverrunBeforeAPeerJoinsNorAfterTheLastLeaves) {
    Watchdog watchdog({}, {});
    watchdog.tick(1.0);  // the first tick only takes the totals
    log::clear_logs();

    auto before = tap_overruns();
    play(OVERFILL_BLOCKS);
    EXPECT_EQ(tap_overruns(), before) << "a room nobody joined yet";
    watchdog.tick(1.0);
    EXPECT_EQ(tap_glitch_lines(), 0u);

    join();
    play(1);
    tick();
    (void)leave();
    log::clear_logs();
    before = tap_overruns();
    play(OVERFILL_BLOCKS);
    EXPECT_EQ(tap_overruns(), before) << "after the last peer left";
    watchdog.tick(1.0);
    EXPECT_EQ(tap_glitch_lines(), 0u);
}

TEST_F(WebRtcSendRing, APumpThatFallsBehindStillCountsWhatTheRingCannotTake) {
    Watchdog watchdog({}, {});
    watchdog.tick(1.0);
    join();
    log::clear_logs();
    const auto before = tap_overruns();
    // The pump does not tick while twice the ring's worth is played.
    play(OVERFILL_BLOCKS);
    EXPECT_EQ(tap_overruns() - before, OVERFILL_BLOCKS * BLOCK_FRAMES - SEND_RING_SAMPLES);
    watchdog.tick(1.0);
    EXPECT_EQ(tap_glitch_lines(), 1u);
}

TEST_F(WebRtcSendRing, APeerThatJoinsAfterTheRingWouldHaveFilledGetsTheCurrentAudioAtOnce) {
    play(OVERFILL_BLOCKS);  // played while nobody listened
    const float first_current = float(next_block_);
    join();
    constexpr std::size_t BLOCKS = 4;
    for (std::size_t i = 0; i < BLOCKS; ++i) {
        play(1);
        tick();
    }
    const auto samples = leave();
    // Every block played since the channel opened, but for less than one frame (300 samples) still in framing.
    ASSERT_GT(samples.size(), BLOCKS * BLOCK_FRAMES - 300) << "frames lost or delayed after the channel opened";
    // The microphone's reader holds its steering floor (a block's input, a chunk, 25 ms and one delivery: under
    // four blocks here) behind the device: what the peer gets first and last is that far behind what was played,
    // never the ring's backlog of OVERFILL_BLOCKS (its converter passes a block's number on within half a step).
    constexpr float FLOOR_BLOCKS = 4.5f;
    EXPECT_GE(samples.front(), first_current - FLOOR_BLOCKS) << "audio played before the channel opened was sent";
    EXPECT_LE(samples.front(), first_current + 0.5f);
    EXPECT_GE(samples.back(), float(next_block_ - 1) - FLOOR_BLOCKS) << "the peer is sent a backlog";
}

}  // namespace
}  // namespace tessel::test
