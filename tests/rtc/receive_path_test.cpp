// The receive path frame by frame: which messages count, which streams a dashboard-input node plays, concealed
// loss and restarts per (peer, stream), muted peers, and frames of a peer that has left.
#include <gtest/gtest.h>

#include "async/executor.h"
#include "rtc/receive_audio_frames.h"
#include "rtc/run_task.h"
#include "rtc/session_registry.h"

namespace tessel::rtc {
namespace {

const std::string KEY = "a0000000000000000000000a";

std::vector<std::uint8_t> frame(std::uint8_t codec, std::uint8_t index, std::uint16_t sequence) {
    std::vector<std::uint8_t> bytes{codec, index, static_cast<std::uint8_t>(sequence >> 8),
                                    static_cast<std::uint8_t>(sequence & 0xff)};
    bytes.resize(4 + 960 * 2);  // pcm-i16: one 20 ms frame of silence
    return bytes;
}

class ReceivePathTest : public ::testing::Test {
protected:
    ReceivePathTest() {
        peer_ = std::make_shared<WebRtcPeer>(KEY, nullptr);
        EXPECT_TRUE(*test::run_task(executor_.tasks(), insert_peer(*session_, peer_)));
    }

    void receive(std::vector<std::uint8_t> bytes) {
        ASSERT_TRUE(test::run_task(executor_.tasks(), receive_audio_frame(*session_, KEY, bytes)));
    }
    std::uint64_t packets() const { return peer_->cells->packets.load(); }
    std::uint64_t lost() const { return peer_->cells->lost.load(); }
    bool has_stream(std::uint8_t index) {
        std::lock_guard hold(peer_->streams_lock);
        return peer_->streams.count(index) > 0;
    }

    async::Executor executor_{2};
    WebRtcSessions sessions_;
    std::shared_ptr<WebRtcSession> session_ = sessions_.get_or_create("n1", 64000, 0);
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
    set_session_profile(*session_, true);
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
    EXPECT_EQ(peer_->streams.at(0)->key, KEY + ":0");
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

TEST_F(ReceivePathTest, FramesOfAPeerThatLeftAreIgnored) {
    ASSERT_TRUE(*test::run_task(executor_.tasks(), remove_peer(*session_, KEY)));
    receive(frame(1, 0, 1));
    EXPECT_EQ(packets(), 0u);
    EXPECT_FALSE(has_stream(0));
}

}  // namespace
}  // namespace tessel::rtc
