// The receive path frame by frame: which messages count, which streams a dashboard-input node plays, concealed
// loss and restarts per (peer, stream), muted peers, and frames of a peer that has left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "async/executor.h"
#include "net/net_audio_frame.h"
#include "rtc/media/receive_audio_frames.h"
#include "rtc/run_task.h"
#include "rtc/session/session_registry.h"
#include "rtc/session/session_state_json.h"
#include "streams/stream_source.h"

namespace tessel::rtc {
namespace {

const std::string SENDING_PEER_KEY = "a0000000000000000000000a";

std::vector<std::uint8_t> frame(std::uint8_t codec, std::uint8_t index, std::uint16_t sequence,
                                std::size_t payload = 600 * 2) {
    std::vector<std::uint8_t> bytes{codec, index, static_cast<std::uint8_t>(sequence >> 8),
                                    static_cast<std::uint8_t>(sequence & 0xff)};
    bytes.resize(4 + payload);  // by default pcm-i16: one frame of silence (600 samples)
    return bytes;
}

class ReceivePathTest : public ::testing::Test {
protected:
    ReceivePathTest() {
        peer_ = std::make_shared<WebRtcPeer>(SENDING_PEER_KEY, nullptr);
        EXPECT_TRUE(*test::run_task(executor_.tasks(), session_->peers.insert(peer_)));
    }

    void receive(std::vector<std::uint8_t> bytes) {
        ASSERT_TRUE(test::run_task(executor_.tasks(), PeerAudioReceiver(session_, peer_).receive(bytes)));
    }
    std::uint64_t packets() const { return peer_->cells->packets.load(); }
    std::uint64_t lost() const { return peer_->cells->lost.load(); }
    bool has_stream(std::uint8_t index) { return peer_->find_stream(index) != nullptr; }

    async::Executor executor_{2};
    WebRtcSessions sessions_;
    std::shared_ptr<WebRtcSession> session_ = sessions_.get_or_create_session("n1", 64000, OpusApplication::Audio);
    std::shared_ptr<WebRtcPeer> peer_;
};

TEST_F(ReceivePathTest, MalformedMessagesAreNotCounted) {
    receive({1, 0, 0});
    receive({3, 0, 0, 1, 0, 0});
    EXPECT_EQ(packets(), 0u);
    receive(frame(1, 0, 7));
    EXPECT_EQ(packets(), 1u);
    EXPECT_EQ(lost(), 0u);
    EXPECT_TRUE(has_stream(0));
}

TEST_F(ReceivePathTest, DashboardInputPlaysStreamZeroOnly) {
    session_->identity->set_profile(WebRtcProfile::DashboardInput);
    receive(frame(1, 1, 0));
    EXPECT_EQ(packets(), 0u);
    EXPECT_FALSE(has_stream(1));
    receive(frame(1, 0, 0));
    EXPECT_EQ(packets(), 1u);
    EXPECT_TRUE(has_stream(0));
}

TEST_F(ReceivePathTest, LossIsConcealedUpToFiftyFramesThenTheStreamRestarts) {
    receive(frame(1, 0, 65535));
    receive(frame(1, 0, 0));  // in order across the wrap
    EXPECT_EQ(lost(), 0u);
    receive(frame(1, 0, 51));  // 50 missing: concealed
    EXPECT_EQ(lost(), 50u);
    receive(frame(1, 0, 103));  // 51 missing: the stream restarts, the frame is not played
    EXPECT_EQ(lost(), 50u);
    EXPECT_FALSE(has_stream(0));
    receive(frame(1, 0, 104));
    EXPECT_TRUE(has_stream(0));
    receive(frame(1, 0, 104));  // a duplicate
    EXPECT_EQ(packets(), 6u) << "duplicates and restarts count as received";
    EXPECT_EQ(lost(), 50u);
    ASSERT_TRUE(peer_->find_stream(0));
    EXPECT_EQ(peer_->find_stream(0)->key(), SENDING_PEER_KEY + ":0");
}

TEST_F(ReceivePathTest, AMutedPeerMovesOnButIsNeitherPlayedNorCountedAsLosing) {
    receive(frame(1, 0, 10));
    peer_->cells->muted = true;
    receive(frame(1, 0, 20));
    EXPECT_EQ(packets(), 2u);
    EXPECT_EQ(lost(), 0u);
    peer_->cells->muted = false;
    receive(frame(1, 0, 21));  // the sequence moved on while muted: no loss now
    EXPECT_EQ(lost(), 0u);
}

// A peer opens stream 0, and the streams below the channel count it announced, never more than PEER_STREAMS_MAX:
// any other index costs it a packet but us no decoder, producer or lane.
TEST_F(ReceivePathTest, StreamsBeyondThePeersAnnouncedChannelsAreNotOpened) {
    struct Case {
        const char* what;
        std::uint32_t announced;
        std::uint8_t last_opened;
    };
    const Case cases[] = {
        {"nothing announced yet", 0, 0},
        {"two channels", 2, 1},
        {"more channels than any peer may open", 255, static_cast<std::uint8_t>(net::PEER_STREAMS_MAX - 1)},
    };
    std::uint16_t sequence = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer_->cells->channels = c.announced;
        const std::uint64_t before = packets();
        for (const std::uint8_t index : {c.last_opened, static_cast<std::uint8_t>(c.last_opened + 1), std::uint8_t(255)})
            receive(frame(1, index, sequence));
        ++sequence;
        EXPECT_TRUE(has_stream(c.last_opened));
        EXPECT_FALSE(has_stream(static_cast<std::uint8_t>(c.last_opened + 1)));
        EXPECT_FALSE(has_stream(255));
        EXPECT_EQ(packets() - before, 3u) << "every valid frame counts as received";
    }
    EXPECT_EQ(peer_->stream_count(), 3u);
}

// A frame longer than one frame of its codec is not a frame: not counted, not decoded, not concealed after.
TEST_F(ReceivePathTest, FramesLongerThanTheirCodecsFrameAreRefused) {
    receive(frame(1, 0, 0, 1201));
    receive(frame(0, 0, 0, 1201));
    receive(frame(2, 0, 0, 4097));
    EXPECT_EQ(packets(), 0u);
    EXPECT_FALSE(has_stream(0));
    receive(frame(0, 0, 0, 1200));
    receive(frame(2, 0, 1, 4096));
    EXPECT_EQ(packets(), 2u);
    EXPECT_TRUE(has_stream(0));
}

// Samples beyond the magnitude bound are clamped on the way in (what reaches the pipeline stays within it); the
// frames that needed it are in the statistics.
TEST_F(ReceivePathTest, OutOfRangeSamplesAreClampedAndCounted) {
    auto source = session_->streams->attach_stream_source(48000, false);
    for (std::uint16_t sequence = 0; sequence < 12; ++sequence) {
        auto loud = frame(0, 0, sequence);  // pcm-f32, 300 samples
        const float x = 56156.0f;
        for (std::size_t i = 0; i < 300; ++i) std::memcpy(loud.data() + 4 + 4 * i, &x, 4);
        receive(loud);
    }
    receive(frame(0, 0, 12));
    EXPECT_EQ(peer_->cells->clamped.load(), 12u);
    EXPECT_EQ(peer_stats_json(session_->peer_figures())[SENDING_PEER_KEY]["clamped"], 12u);
    std::vector<float> block(1024);
    float largest = 0.0f;
    for (int i = 0; i < 3; ++i) {
        source.pull_stream_block(block);
        for (const float x : block) largest = std::max(largest, std::abs(x));
    }
    EXPECT_GT(largest, 1.9f) << "the stream did not play";
    EXPECT_LT(largest, 2.05f);
}

// Another task holding the session's peer map (a handshake, a command, a room's loop) holds no peer's audio: the
// receive path reaches its own peer's streams without the map.
TEST_F(ReceivePathTest, FramesArePlayedWhileThePeerMapIsHeld) {
    auto held = session_->peers.try_hold();
    ASSERT_TRUE(held);
    ASSERT_TRUE(test::run_task(executor_.tasks(), PeerAudioReceiver(session_, peer_).receive(frame(1, 0, 1)),
                               std::chrono::seconds(2)))
        << "the frame waited for the peer map";
    EXPECT_EQ(packets(), 1u);
    EXPECT_TRUE(has_stream(0));
}

TEST_F(ReceivePathTest, FramesOfAPeerThatLeftAreIgnored) {
    ASSERT_TRUE(*test::run_task(executor_.tasks(), session_->remove_peer(SENDING_PEER_KEY)));
    receive(frame(1, 0, 1));
    EXPECT_EQ(packets(), 0u);
    EXPECT_FALSE(has_stream(0));
    // A newer peer under the same key is not the old one's: the old channel's late frames do not reach it.
    auto newer = std::make_shared<WebRtcPeer>(SENDING_PEER_KEY, nullptr);
    ASSERT_TRUE(*test::run_task(executor_.tasks(), session_->peers.insert(newer)));
    receive(frame(1, 0, 2));
    EXPECT_EQ(newer->cells->packets.load(), 0u);
    EXPECT_EQ(newer->stream_count(), 0u);
}

}  // namespace
}  // namespace tessel::rtc
