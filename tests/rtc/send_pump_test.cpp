// The send pump on a stepped clock: the first tick's samples are discarded, 48 kHz rings go straight to the
// encoder, 44.1 kHz rings are converted in chunks of 256, new rings restart the sequences and a codec change does
// not, a ring is written only while a pump reads it, muted or unopened peers get nothing, a full queue counts drops,
// and the pump ends with its last peer.
#include <gtest/gtest.h>

#include <mutex>

#include "async/executor.h"
#include "rtc/fake_peer_connection.h"
#include "rtc/media/send_pump.h"
#include "rtc/run_task.h"
#include "rtc/session/session_registry.h"
#include "support/eventually.h"
#include "support/manual_clock.h"

namespace tessel::rtc {
namespace {

const std::string FIRST_PEER_KEY = "a0000000000000000000000a";

struct Ring {
    SampleRingProducer producer;
    void write(std::size_t n, float value = 0.25f) {
        std::vector<float> samples(n, value);
        ASSERT_EQ(producer.write(samples.data(), n), n);
    }
};

// Frames as (codec, stream index, sequence), in queue order, of a queue whose sending ends are all gone.
std::vector<std::array<unsigned, 3>> drain(const boost::asio::any_io_executor& executor, PeerFrameQueue& queue) {
    std::vector<std::array<unsigned, 3>> frames;
    for (;;) {
        auto next = test::run_task(executor, queue.receive());
        if (!next || !*next) return frames;
        const auto& f = ***next;
        frames.push_back({f[0], f[1], static_cast<unsigned>((f[2] << 8) | f[3])});
    }
}

class SendPumpTest : public ::testing::Test {
protected:
    std::vector<Ring> give_rings(std::size_t count, std::uint32_t rate) {
        std::vector<Ring> producers;
        std::vector<SampleRingConsumer> consumers;
        for (std::size_t i = 0; i < count; ++i) {
            auto [p, c] = new_sample_ring(96000);
            producers.push_back(Ring{std::move(p)});
            consumers.push_back(std::move(c));
        }
        session_->send_rings.replace(std::move(consumers), rate);
        return producers;
    }

    SendPumpTick tick_{64000, 2049};
    WebRtcSessions sessions_;
    std::shared_ptr<WebRtcSession> session_ = sessions_.get_or_create_session("n1", 64000, OpusApplication::Audio);
};

TEST_F(SendPumpTest, ConvertsToFortyEightKilohertzAndFramesEveryChannel) {
    session_->identity->set_codec(NetCodec::PcmI16);
    auto rings = give_rings(2, 48000);
    // pcm-i16 frames hold 600 samples.
    rings[0].write(1200);
    EXPECT_TRUE(tick_.collect(*session_).empty()) << "the first tick's samples are discarded";
    rings[0].write(1200);
    rings[1].write(600);
    auto& frames = tick_.collect(*session_);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ((std::array<unsigned, 4>{(*frames[0])[0], (*frames[0])[1], (*frames[1])[1], (*frames[2])[1]}),
              (std::array<unsigned, 4>{1, 0, 0, 1}));
    EXPECT_EQ((*frames[1])[3], 1u) << "sequences count per channel";
    EXPECT_EQ((*frames[2])[3], 0u);

    // 44.1 kHz: each full chunk of 256 is converted; the rest waits.
    auto slow = give_rings(1, 44100);
    slow[0].write(100);
    EXPECT_TRUE(tick_.collect(*session_).empty());
    std::size_t made = 0;
    for (int i = 0; i < 20; ++i) {
        slow[0].write(441 * 2);  // 20 ms
        made += tick_.collect(*session_).size();
    }
    // 20 ticks of 882 samples are 19200 at 48 kHz, less the converter's delay: some 31 frames of 600.
    EXPECT_GE(made, 29u);
    EXPECT_LE(made, 32u);

    // New rings restart the sequences; a codec change does not.
    auto again = give_rings(1, 48000);
    again[0].write(600);
    (void)tick_.collect(*session_);
    again[0].write(600 * 2);
    auto& first = tick_.collect(*session_);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ((*first[0])[3], 0u);
    session_->identity->set_codec(NetCodec::PcmF32);  // pcm-f32 frames hold 300 samples
    again[0].write(300);
    auto& after = tick_.collect(*session_);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ((*after[0])[0], 0u);
    EXPECT_EQ((*after[0])[3], 2u);
}

// The pipeline writes a send ring only while a pump reads it: new rings wait for the next tick, replaced ones are
// no longer read.
TEST_F(SendPumpTest, RingsAreWrittenOnlyOnceATickReadsThem) {
    auto rings = give_rings(2, 48000);
    for (auto& ring : rings) EXPECT_FALSE(ring.producer.consumer_reading());
    (void)tick_.collect(*session_);
    for (auto& ring : rings) EXPECT_TRUE(ring.producer.consumer_reading());
    auto again = give_rings(1, 48000);
    EXPECT_FALSE(again[0].producer.consumer_reading()) << "a reconcile's new ring before the next tick";
    (void)tick_.collect(*session_);
    EXPECT_TRUE(again[0].producer.consumer_reading());
    EXPECT_FALSE(rings[0].producer.consumer_reading()) << "a replaced ring";
}

TEST_F(SendPumpTest, OffersEachFrameToOpenUnmutedPeersAndEndsWithTheLastPeer) {
    async::Executor executor{2};
    auto network = std::make_shared<test::FakeRtcNetwork>(executor.tasks());
    auto clock = std::make_shared<test::ManualClock>();
    session_->identity->set_codec(NetCodec::PcmI16);
    auto rings = give_rings(1, 48000);

    // An open "audio" channel: the far end of a connected fake pair.
    auto local = network->make_peer({});
    auto remote = network->make_peer({});
    auto connect = [&]() -> boost::asio::awaitable<bool> {
        auto made = co_await local->create_data_channel("audio", DataChannelInit{true, 0, false});
        auto offer = co_await local->create_offer();
        (void)co_await local->set_local_description(*offer);
        auto text = co_await local->local_description();
        (void)co_await remote->set_remote_description(*parse_session_description(SdpType::Offer, text->sdp));
        auto answer = co_await remote->create_answer();
        (void)co_await remote->set_local_description(*answer);
        co_return made && co_await local->set_remote_description(*answer);
    };
    ASSERT_TRUE(*test::run_task(executor.tasks(), connect()));
    auto audio = local->channels().at(0);
    ASSERT_TRUE(test::eventually([&] { return audio->ready_state() == DataChannelState::Open; }));

    std::vector<std::shared_ptr<PeerFrameQueue>> queues;
    auto add = [&](std::string key, std::shared_ptr<DataChannel> channel, bool muted, std::size_t capacity) {
        auto peer = std::make_shared<WebRtcPeer>(std::move(key), nullptr);
        auto [sender, queue] = make_peer_frame_queue(executor.tasks(), capacity);
        peer->set_audio_channel(std::move(channel), std::move(sender));
        queues.push_back(queue);
        peer->cells->muted = muted;
        EXPECT_TRUE(*test::run_task(executor.tasks(), session_->peers.insert(peer)));
        return peer;
    };
    auto lonely = network->make_peer({});
    auto connecting = *test::run_task(executor.tasks(), lonely->create_data_channel("audio", DataChannelInit{}));
    ASSERT_TRUE(connecting);
    auto open = add(FIRST_PEER_KEY, audio, false, 5);
    auto muted = add("b0000000000000000000000b", audio, true, 64);
    auto unopened = add("c0000000000000000000000c", *connecting, false, 64);

    session_->send_pump.start(clock, executor.tasks());
    session_->send_pump.start(clock, executor.tasks());  // one pump per session
    ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == 1; }));
    // Three ticks of one frame each, then one of four: the open peer's queue of 5 takes two of those and loses two.
    for (int i = 0; i < 4; ++i) {
        rings[0].write(i < 3 ? 600 : 600 * 4);
        clock->advance(SEND_PUMP_TICK);
        ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == 1; }));
    }
    ASSERT_TRUE(test::eventually([&] { return open->cells->dropped.load() == 2; }));
    EXPECT_EQ(muted->cells->dropped.load() + unopened->cells->dropped.load(), 0u);
    // Another task holding the peer map (a handshake, a command) holds up no frame: the pump reads its snapshot of
    // the peers, and the open peer's full queue loses one more.
    {
        std::optional<PeerMap::Held> held;
        ASSERT_TRUE(test::eventually([&] {
            held = session_->peers.try_hold();
            return held.has_value();
        }));
        rings[0].write(600);
        clock->advance(SEND_PUMP_TICK);
        EXPECT_TRUE(test::eventually([&] { return open->cells->dropped.load() == 3; }, std::chrono::seconds(2)))
            << "the tick waited for the peer map";
    }
    ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == 1; }));

    // With its last peer gone the pump ends; the queues close and hold what was offered.
    for (const auto& key : {FIRST_PEER_KEY, std::string("b0000000000000000000000b"), std::string("c0000000000000000000000c")})
        ASSERT_TRUE(*test::run_task(executor.tasks(), session_->remove_peer(key)));
    open.reset();
    muted.reset();
    unopened.reset();
    clock->advance(SEND_PUMP_TICK);
    ASSERT_TRUE(test::eventually([&] { return !session_->send_pump.running(); }));
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_FALSE(rings[0].producer.consumer_reading()) << "the ended pump's ring is left unwritten";
    EXPECT_EQ(drain(executor.tasks(), *queues[0]),
              (std::vector<std::array<unsigned, 3>>{{1, 0, 0}, {1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {1, 0, 4}}));
    EXPECT_TRUE(drain(executor.tasks(), *queues[1]).empty()) << "muted";
    EXPECT_TRUE(drain(executor.tasks(), *queues[2]).empty()) << "audio channel still connecting";
}

}  // namespace
}  // namespace tessel::rtc
