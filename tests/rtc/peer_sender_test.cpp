// The peer sender on the fake stack with a clock the test steps: the high-water mark (32767 sends, 32768 drops),
// frames before the channel opens, sends abandoned at 250 ms, failed sends, drop logging at powers of two shared
// with the pump, the three ways the task ends, and a tick's frames taken with one wake-up, sent back to back and
// each accounted on its own.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/io_context.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/executor.h"
#include "core/log.h"
#include "rtc/fake_peer_connection.h"
#include "rtc/media/peer_sender.h"
#include "rtc/run_task.h"
#include "support/eventually.h"
#include "support/manual_clock.h"

namespace tessel::rtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

SharedBytes frame(std::uint8_t tag) { return std::make_shared<const std::vector<std::uint8_t>>(4, tag); }

// The drop warnings of the log ring: "dropped=<n> reason=<text>" per entry.
std::vector<std::string> drop_logs() {
    std::vector<std::string> found;
    for (const auto& entry : log::get_logs()) {
        if (!entry.message.starts_with("dropping live WebRTC audio for slow peer")) continue;
        found.push_back(entry.message.substr(entry.message.find("dropped=")));
    }
    return found;
}

std::size_t count_logs(std::string_view message) {
    std::size_t n = 0;
    for (const auto& entry : log::get_logs()) n += entry.message.starts_with(message) ? 1 : 0;
    return n;
}

class PeerSender : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_console(false);
        log::clear_logs();
    }

    // A channel of a connected fake pair (open), or of a lone peer (connecting).
    std::shared_ptr<test::FakeDataChannel> channel(bool open) {
        auto offerer = network_->make_peer({});
        peers_.push_back(offerer);
        auto created = std::make_shared<test::FakeDataChannel>(network_, "audio", DataChannelInit{true, 0, false});
        if (open) {
            auto answerer = network_->make_peer({});
            peers_.push_back(answerer);
            auto pair = [&]() -> asio::awaitable<bool> {
                auto creating = offerer->create_data_channel("audio", DataChannelInit{true, 0, false});
                auto made = co_await std::move(creating);
                auto offering = offerer->create_offer();
                auto offer = co_await std::move(offering);
                auto a = offerer->set_local_description(*offer);
                co_await std::move(a);
                auto b = answerer->set_remote_description(*offer);
                co_await std::move(b);
                auto answering = answerer->create_answer();
                auto answer = co_await std::move(answering);
                auto c = answerer->set_local_description(*answer);
                co_await std::move(c);
                auto d = offerer->set_remote_description(*answer);
                co_return static_cast<bool>(co_await std::move(d)) && static_cast<bool>(made);
            };
            std::promise<bool> done;
            auto result = done.get_future();
            asio::co_spawn(executor_.tasks(), [&]() -> asio::awaitable<void> {
                auto paired = pair();
                done.set_value(co_await std::move(paired));
            }, asio::detached);
            EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
            EXPECT_TRUE(result.get());
            created = offerer->channels().at(0);
            EXPECT_TRUE(test::eventually([&] { return created->ready_state() == DataChannelState::Open; }));
        }
        return created;
    }

    void start(std::shared_ptr<DataChannel> channel) {
        auto [sender, queue] = make_peer_frame_queue(executor_.tasks());
        sender_ = sender;
        asio::co_spawn(executor_.tasks(), run_peer_sender("p1", std::move(channel), queue, drops_, clock_),
                       [this](std::exception_ptr) { ended_ = true; });
    }

    // Queues a frame for the sender task.
    void push(std::uint8_t tag) { ASSERT_TRUE(sender_.try_send(frame(tag))); }

    async::Executor executor_{3};
    std::shared_ptr<test::FakeRtcNetwork> network_ = std::make_shared<test::FakeRtcNetwork>(executor_.tasks());
    std::vector<std::shared_ptr<test::FakePeerConnection>> peers_;
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    std::shared_ptr<PeerDropCounter> drops_ = std::make_shared<PeerDropCounter>(0);
    PeerFrameSender sender_;
    std::atomic<bool> ended_{false};
};

TEST_F(PeerSender, HighWaterMarkSendsAt32767AndDropsAt32768) {
    auto audio = channel(true);
    start(audio);
    const struct {
        std::size_t buffered;
        bool sent;
    } cases[] = {{0, true}, {32767, true}, {32768, false}, {1 << 20, false}, {100, true}};
    std::size_t expected_sent = 0;
    std::uint64_t expected_drops = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffered);
        audio->set_buffered_amount(c.buffered);
        push(1);
        expected_sent += c.sent ? 1 : 0;
        expected_drops += c.sent ? 0 : 1;
        ASSERT_TRUE(test::eventually([&] { return audio->sent().size() == expected_sent && *drops_ == expected_drops; }));
    }
    EXPECT_EQ(drop_logs(), (std::vector<std::string>{"dropped=1 reason=\"SCTP buffer reached the high-water mark\"",
                                                     "dropped=2 reason=\"SCTP buffer reached the high-water mark\""}));
    EXPECT_FALSE(ended_);
}

TEST_F(PeerSender, FramesBeforeOpenAreDroppedAndTheTaskGoesOn) {
    auto audio = channel(false);
    start(audio);
    for (std::uint8_t i = 0; i < 3; ++i) {
        push(i);
        ASSERT_TRUE(test::eventually([&] { return *drops_ == i + 1u; }));
    }
    EXPECT_TRUE(audio->sent().empty());
    EXPECT_FALSE(ended_);
    EXPECT_EQ(drop_logs(), (std::vector<std::string>{"dropped=1 reason=\"data channel is not open\"",
                                                     "dropped=2 reason=\"data channel is not open\""}));
}

TEST_F(PeerSender, SendStillRunningAfter250MsIsAbandonedAndCounted) {
    auto audio = channel(true);
    start(audio);
    audio->hold_sends(true);
    push(1);
    ASSERT_TRUE(test::eventually([&] { return audio->held_sends() == 1 && clock_->sleepers() == 1; }));
    clock_->advance(249ms);
    EXPECT_EQ(*drops_, 0u);
    clock_->advance(1ms);
    // The drop is counted before it is logged, on the sender's thread: wait for both.
    ASSERT_TRUE(test::eventually([&] { return *drops_ == 1 && !drop_logs().empty(); }));
    EXPECT_EQ(drop_logs(), std::vector<std::string>{"dropped=1 reason=\"data-channel send timed out\""});
    // The next frame goes out once sends flow again.
    audio->hold_sends(false);
    audio->release_sends();
    push(2);
    ASSERT_TRUE(test::eventually([&] { return audio->sent().size() == 2 && clock_->sleepers() == 0; }));
    EXPECT_EQ(*drops_, 1u);
    EXPECT_FALSE(ended_);
}

TEST_F(PeerSender, FailedSendsOnAnOpenChannelWarnEachTimeAndLogDropsAtPowersOfTwo) {
    auto audio = channel(true);
    start(audio);
    audio->fail_sends("sctp send refused");
    for (std::uint64_t i = 1; i <= 9; ++i) {
        push(1);
        ASSERT_TRUE(test::eventually([&] { return *drops_ == i && count_logs("WebRTC audio send failed") == i; }));
    }
    // The pump's drops share the count: the tenth drop is silent, the sixteenth is logged.
    for (int i = 0; i < 7; ++i) record_peer_drop("p1", *drops_, "bounded peer queue is full");
    EXPECT_EQ(*drops_, 16u);
    EXPECT_EQ(drop_logs(), (std::vector<std::string>{"dropped=1 reason=\"data-channel send failed\"",
                                                     "dropped=2 reason=\"data-channel send failed\"",
                                                     "dropped=4 reason=\"data-channel send failed\"",
                                                     "dropped=8 reason=\"data-channel send failed\"",
                                                     "dropped=16 reason=\"bounded peer queue is full\""}));
    EXPECT_FALSE(ended_);
}

// A stack whose sends never wait is answered at once: no send is awaited and no time limit is armed (the held
// sends of the awaited kind would stay held, with a sleeper each), and its failures count as awaited ones do.
TEST_F(PeerSender, SendsAnsweredAtOnceAreTakenWithoutATimeLimit) {
    const struct {
        const char* name;
        std::optional<std::string> error;
        std::uint64_t drops;
        std::size_t warnings;
    } cases[] = {{"sent", std::nullopt, 0, 0}, {"failed", "sctp send refused", 3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::clear_logs();
        *drops_ = 0;
        ended_ = false;
        auto audio = channel(true);
        audio->sends_at_once(true);
        audio->hold_sends(true);
        audio->fail_sends(c.error);
        start(audio);
        for (std::uint8_t i = 0; i < 3; ++i) push(i);
        ASSERT_TRUE(test::eventually([&] {
            return audio->sent().size() == 3 && *drops_ == c.drops && count_logs("WebRTC audio send failed") == c.warnings;
        }));
        EXPECT_EQ(audio->awaited_sends(), 0u);
        EXPECT_EQ(audio->held_sends(), 0u);
        EXPECT_EQ(clock_->sleepers(), 0u);
        EXPECT_FALSE(ended_);
        sender_ = PeerFrameSender();  // the peer left its session
        ASSERT_TRUE(test::eventually([&] { return ended_.load(); }));
    }
}

TEST_F(PeerSender, DropCounterSaturates) {
    PeerDropCounter counter(std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(record_peer_drop("p1", counter, "x"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(record_peer_drop("p1", counter, "x"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(drop_logs().empty());
}

TEST_F(PeerSender, EndsWhenTheQueueClosesAfterItsFramesOrTheChannelCloses) {
    {
        auto audio = channel(true);
        audio->hold_sends(true);
        start(audio);
        push(1);
        push(2);
        push(3);
        sender_ = PeerFrameSender();  // the peer left its session
        ASSERT_TRUE(test::eventually([&] { return audio->held_sends() == 1; }));
        EXPECT_FALSE(ended_);
        audio->hold_sends(false);
        audio->release_sends();
        ASSERT_TRUE(test::eventually([&] { return ended_.load(); }));
        EXPECT_EQ(audio->sent().size(), 3u);
    }
    ended_ = false;
    {
        auto audio = channel(true);
        start(audio);
        audio->close();
        push(1);
        ASSERT_TRUE(test::eventually([&] { return ended_.load(); }));
        EXPECT_TRUE(audio->sent().empty());
        EXPECT_EQ(*drops_, 0u);
    }
    ended_ = false;
    {
        // A failed send after which the channel is no longer open ends the task.
        auto audio = channel(true);
        start(audio);
        audio->fail_sends("association lost");
        audio->hold_sends(true);
        push(1);
        ASSERT_TRUE(test::eventually([&] { return audio->held_sends() == 1; }));
        audio->close();
        audio->release_sends();
        ASSERT_TRUE(test::eventually([&] { return ended_.load(); }));
        EXPECT_EQ(count_logs("WebRTC audio send failed"), 0u);
    }
}

// A tick's frames, offered at once to a peer sender on a run time the test turns by hand: the sender wakes as
// often for four frames as for one (the queue is woken once per offer, not once per frame) and sends them all in
// that turn, frame by frame, each meeting the channel on its own: above the high-water mark every one is dropped
// and counted, a refused send is counted and warned about for each.
TEST_F(PeerSender, ATicksFramesWakeTheSenderOnceAndAreSentBackToBack) {
    const struct {
        const char* name;
        std::size_t buffered;
        std::optional<std::string> error;
        std::uint64_t drops;  // after a tick of one frame and one of four
        std::size_t warnings;
        std::vector<std::string> logs;
    } cases[] = {
        {"sent", 0, std::nullopt, 0, 0, {}},
        {"above the high-water mark", 32768, std::nullopt, 5, 0,
         {"dropped=1 reason=\"SCTP buffer reached the high-water mark\"",
          "dropped=2 reason=\"SCTP buffer reached the high-water mark\"",
          "dropped=4 reason=\"SCTP buffer reached the high-water mark\""}},
        {"refused", 0, "sctp send refused", 5, 5,
         {"dropped=1 reason=\"data-channel send failed\"", "dropped=2 reason=\"data-channel send failed\"",
          "dropped=4 reason=\"data-channel send failed\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::clear_logs();
        *drops_ = 0;
        auto audio = channel(true);
        audio->sends_at_once(true);
        audio->set_buffered_amount(c.buffered);
        audio->fail_sends(c.error);
        asio::io_context turns;
        auto [sender, queue] = make_peer_frame_queue(turns.get_executor());
        bool ended = false;
        asio::co_spawn(turns, run_peer_sender("p1", audio, queue, drops_, clock_),
                       [&](std::exception_ptr) { ended = true; });
        turns.poll();  // the sender waits for frames
        const std::vector<SharedBytes> one{frame(0)};
        ASSERT_EQ(sender.try_send_all(one), 1u);
        // Every frame is handed to the channel (sent or refused) unless the high-water mark drops it first.
        const bool handed = c.buffered <= SEND_HIGH_WATER_MARK;
        const std::size_t for_one = turns.poll();
        ASSERT_EQ(audio->sent().size(), handed ? 1u : 0u);
        const std::vector<SharedBytes> four{frame(1), frame(2), frame(3), frame(4)};
        ASSERT_EQ(sender.try_send_all(four), 4u);
        EXPECT_EQ(turns.poll(), for_one) << "woken once for the tick's four frames";
        const std::size_t sent = handed ? 5 : 0;
        ASSERT_EQ(audio->sent().size(), sent);
        for (std::size_t i = 0; i < sent; ++i) EXPECT_EQ(audio->sent()[i].data, *frame(std::uint8_t(i))) << i;
        EXPECT_EQ(*drops_, c.drops);
        EXPECT_EQ(count_logs("WebRTC audio send failed"), c.warnings);
        EXPECT_EQ(drop_logs(), c.logs);
        EXPECT_FALSE(ended);
        sender = PeerFrameSender();  // the peer left its session
        turns.poll();
        EXPECT_TRUE(ended);
    }
}

// A tick's frames go into a peer's queue as far as it has room, the first ones first; the rest are the pump's to
// drop. A closed queue takes none, and its receiver still gets what was queued before, then nothing.
TEST(PeerFrameQueue, TakesATicksFramesAsFarAsThereIsRoom) {
    async::Executor executor(1);
    const struct {
        std::size_t queued;
        std::size_t offered;
        std::size_t taken;
    } cases[] = {{0, 2, 2}, {6, 2, 2}, {7, 2, 1}, {8, 2, 0}, {0, 9, 8}, {5, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.queued << " queued, " << c.offered << " offered");
        auto [sender, queue] = make_peer_frame_queue(executor.tasks());
        for (std::size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(sender.try_send(frame(0xee)));
        std::vector<SharedBytes> tick;
        for (std::size_t i = 0; i < c.offered; ++i) tick.push_back(frame(std::uint8_t(i)));
        EXPECT_EQ(sender.try_send_all(tick), c.taken);
        std::vector<SharedBytes> taken;
        ASSERT_TRUE(test::run_task(executor.tasks(), queue->receive_all(taken)));
        ASSERT_EQ(taken.size(), c.queued + c.taken);
        for (std::size_t i = 0; i < c.taken; ++i) EXPECT_EQ(*taken[c.queued + i], *frame(std::uint8_t(i)));
    }
    auto [sender, queue] = make_peer_frame_queue(executor.tasks());
    const std::vector<SharedBytes> tick{frame(1), frame(2)};
    ASSERT_EQ(sender.try_send_all(tick), 2u);
    queue->close();
    EXPECT_EQ(sender.try_send_all(tick), 0u);
    std::vector<SharedBytes> taken;
    ASSERT_TRUE(test::run_task(executor.tasks(), queue->receive_all(taken)));
    EXPECT_EQ(taken.size(), 2u);
    ASSERT_TRUE(test::run_task(executor.tasks(), queue->receive_all(taken)));
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(PeerFrameSender().try_send_all(tick), 0u);
}

TEST(PeerFrameQueue, HoldsEightFramesAndRefusesMore) {
    async::Executor executor(1);
    auto [sender, queue] = make_peer_frame_queue(executor.tasks());
    for (std::uint8_t i = 0; i < PEER_QUEUE_CAPACITY; ++i) EXPECT_TRUE(sender.try_send(frame(i)));
    EXPECT_FALSE(sender.try_send(frame(9)));
}

}  // namespace
}  // namespace tessel::rtc
