// The in-memory stack keeps the contract the real one keeps: an offer and answer connect two peers, the offering
// side's channels arrive open on the answering side with their options, messages arrive in order both ways, and
// the test's faults (buffered amount, failing and held sends, a second answer, close) show as the real stack's do.
#include <gtest/gtest.h>

#include <mutex>

#include "async/executor.h"
#include "rtc/fake_peer_connection.h"
#include "rtc/inbox.h"
#include "rtc/run_task.h"
#include "support/eventually.h"

namespace tessel::test {
namespace {

namespace asio = boost::asio;
using rtc::DataChannelState;
using rtc::PeerConnectionState;

// Puts the kind in front of the payload, so one string comparison checks both and shows up any
// swap. A binary message holding the byte '7' becomes "binary 7", and the text "t7" becomes "text
// t7".
std::string describe(const rtc::DataChannelMessage& m) {
    return (m.is_text ? "text " : "binary ") + std::string(m.data.begin(), m.data.end());
}

// A test has to call connect() first: until then both channel lists are empty, and arrived() and
// local() throw from at().
class FakePair : public ::testing::Test {
protected:
    // Creates "audio" and "ctrl" on the offerer, runs offer and answer, and collects the answerer's channels.
    void connect() {
        offerer_ = network_->make_peer({});
        answerer_ = network_->make_peer({});
        // Both handlers go in before the handshake, because an automatic network gathers as soon
        // as the local description is set. An empty optional marks the end of gathering and is
        // recorded as "no candidate".
        offerer_->on_local_candidate([this](std::optional<rtc::CandidateInit> c) -> asio::awaitable<void> {
            candidates_.add(c ? c->candidate : "no candidate");
            co_return;
        });
        answerer_->on_data_channel([this](std::shared_ptr<rtc::DataChannel> channel) -> asio::awaitable<void> {
            // The handler runs on the executor while the test thread polls arrived_, so both sides
            // take mutex_. Nothing is awaited under the lock, so it is released on the thread that
            // took it.
            std::lock_guard lock(mutex_);
            arrived_.push_back(std::move(channel));
            co_return;
        });
        // The coroutine reaches `this` through the closure and does not copy it, so the closure
        // stays in a named local that outlives the run.
        auto handshake = [this]() -> asio::awaitable<bool> {
            for (const char* label : {"audio", "ctrl"}) {
                // The first two options are ordered delivery and zero retransmits, which the first
                // test looks for again on the answering side.
                auto creating = offerer_->create_data_channel(label, rtc::DataChannelInit{true, 0, false});
                auto channel = co_await std::move(creating);
                if (!channel) co_return false;
                local_channels_.push_back(*channel);
            }
            auto offering = offerer_->create_offer();
            auto offer = co_await std::move(offering);
            auto setting_offer = offerer_->set_local_description(*offer);
            if (!co_await std::move(setting_offer)) co_return false;
            // The offer is read back after being set, because by then it also carries the gathered
            // host candidate. It crosses to the answerer as text and is parsed again, whereas the
            // answer below is handed over as the object itself.
            auto reading = offerer_->local_description();
            auto offer_text = co_await std::move(reading);
            auto parsed = rtc::parse_session_description(rtc::SdpType::Offer, offer_text->sdp);
            if (!parsed) co_return false;
            auto applying = answerer_->set_remote_description(*parsed);
            if (!co_await std::move(applying)) co_return false;
            auto answering = answerer_->create_answer();
            auto answer = co_await std::move(answering);
            auto setting_answer = answerer_->set_local_description(*answer);
            if (!co_await std::move(setting_answer)) co_return false;
            auto completing = offerer_->set_remote_description(*answer);
            co_return static_cast<bool>(co_await std::move(completing));
        };
        // There are two layers to check: whether the run produced a result, and then the
        // handshake's own bool, which is false as soon as a step is refused.
        auto done = run_task(executor_.tasks(), handshake());
        ASSERT_TRUE(done && *done);
        // Arrival is reported through a handler, so it can come after the handshake has returned.
        // The 2 matches the two labels created above and has to change with them.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex_);
            return arrived_.size() == 2;
        }));
    }

    // Returns a copy of the pointer, so the caller can go on using the channel after the lock is
    // gone.
    std::shared_ptr<rtc::DataChannel> arrived(std::size_t i) {
        std::lock_guard lock(mutex_);
        return arrived_.at(i);
    }
    // Needs no lock: local_channels_ is filled only inside the handshake, which is over before a
    // test reads it. The reference stays valid because the vector keeps the channel alive.
    FakeDataChannel& local(std::size_t i) { return static_cast<FakeDataChannel&>(*local_channels_.at(i)); }

    // Has to stay above network_, whose initializer calls executor_.tasks(); members are
    // initialized in the order of their declaration.
    async::Executor executor_{3};
    std::shared_ptr<FakeRtcNetwork> network_ = std::make_shared<FakeRtcNetwork>(executor_.tasks());
    std::shared_ptr<FakePeerConnection> offerer_;
    std::shared_ptr<FakePeerConnection> answerer_;
    std::vector<std::shared_ptr<rtc::DataChannel>> local_channels_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<rtc::DataChannel>> arrived_;
    Inbox candidates_;
};

TEST_F(FakePair, OfferAndAnswerConnectAndChannelsArriveOpenWithTheirOptions) {
    connect();
    EXPECT_TRUE(eventually([&] {
        return offerer_->connection_state() == PeerConnectionState::Connected &&
               answerer_->connection_state() == PeerConnectionState::Connected;
    }));
    // Arrival order is part of what is checked: index 0 has to be the channel created first, and
    // local(i) is paired with arrived(i) on that basis below.
    EXPECT_EQ(arrived(0)->label(), "audio");
    EXPECT_EQ(arrived(1)->label(), "ctrl");
    for (std::size_t i = 0; i < 2; ++i) {
        auto& twin = static_cast<FakeDataChannel&>(*arrived(i));
        EXPECT_TRUE(twin.init().ordered);
        EXPECT_EQ(twin.init().max_retransmits, std::optional<std::uint16_t>(0));
        EXPECT_EQ(twin.ready_state(), DataChannelState::Open);
        EXPECT_EQ(local(i).ready_state(), DataChannelState::Open);
    }
    // An open handler set on a channel that is already open runs at once.
    std::atomic<bool> opened{false};
    arrived(0)->on_open([&]() -> asio::awaitable<void> {
        opened = true;
        co_return;
    });
    EXPECT_TRUE(eventually([&] { return opened.load(); }));
    // The gathered candidate is trickled, then the end of gathering, and it is also in the local description.
    EXPECT_TRUE(eventually([&] { return candidates_.get().size() == 2; }));
    // The order matters as well as the content: the candidate has to come before the end marker.
    EXPECT_EQ(candidates_.get(), (std::vector<std::string>{offerer_->host_candidate(), "no candidate"}));
    auto description = run_task(executor_.tasks(), offerer_->local_description());
    ASSERT_TRUE(description && *description);
    // Searching for the whole line, from "a=" to the line ending, keeps a longer or cut candidate
    // from matching.
    EXPECT_NE((*description)->sdp.find("a=" + offerer_->host_candidate() + "\r\n"), std::string::npos);
}

TEST_F(FakePair, BinaryAndTextArriveInOrderBothWays) {
    connect();
    Inbox at_answerer;
    Inbox at_offerer;
    arrived(0)->on_message([&](rtc::DataChannelMessage m) -> asio::awaitable<void> {
        at_answerer.add(describe(m));
        co_return;
    });
    local(0).on_message([&](rtc::DataChannelMessage m) -> asio::awaitable<void> {
        at_offerer.add(describe(m));
        co_return;
    });
    auto sending = [&]() -> asio::awaitable<bool> {
        // Each round sends one binary and one text message, so 20 rounds make the 40 messages
        // awaited below. Awaiting each send before starting the next fixes the order that the
        // receiver has to show.
        for (int i = 0; i < 20; ++i) {
            const std::string body = std::to_string(i);
            auto binary = std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end());
            auto one = local(0).send(binary);
            auto sent = co_await std::move(one);
            // A send reports the payload size in bytes: for i = 12 the body is "12" and the result
            // has to be 2.
            if (!sent || *sent != body.size()) co_return false;
            auto two = local(0).send_text("t" + body);
            if (!co_await std::move(two)) co_return false;
        }
        auto back = arrived(0)->send_text("reply");
        co_return static_cast<bool>(co_await std::move(back));
    };
    auto sent = run_task(executor_.tasks(), sending());
    ASSERT_TRUE(sent && *sent);
    // Waits on the counts alone; the comparisons that follow then check content and order, so a
    // misplaced message shows as a difference and not as a timeout.
    ASSERT_TRUE(eventually([&] { return at_answerer.get().size() == 40 && at_offerer.get().size() == 1; }));
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        expected.push_back("binary " + std::to_string(i));
        expected.push_back("text t" + std::to_string(i));
    }
    EXPECT_EQ(at_answerer.get(), expected);
    EXPECT_EQ(at_offerer.get(), std::vector<std::string>{"text reply"});
}

TEST_F(FakePair, SendFaultsBufferedAmountAndHeldSendsAreTheTests) {
    connect();
    auto& audio = local(0);
    EXPECT_EQ(audio.buffered_amount(), 0u);
    audio.set_buffered_amount(32768);
    EXPECT_EQ(audio.buffered_amount(), 32768u);

    auto frame = std::make_shared<const std::vector<std::uint8_t>>(4, std::uint8_t{1});
    // The error stays in force for later sends until std::nullopt clears it, which has to happen
    // before the held send below can succeed.
    audio.fail_sends("sctp association lost");
    auto failed = run_task(executor_.tasks(), audio.send(frame));
    ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(failed->error(), "sctp association lost");
    audio.fail_sends(std::nullopt);

    audio.hold_sends(true);
    // The promise is shared with the detached coroutine, so it lives as long as either side needs
    // it.
    auto held = std::make_shared<std::promise<bool>>();
    auto result = held->get_future();
    asio::co_spawn(executor_.tasks(), [&audio, frame, held]() -> asio::awaitable<void> {
        auto sending = audio.send(frame);
        held->set_value(static_cast<bool>(co_await std::move(sending)));
    }, asio::detached);
    // The send has to be seen waiting first. Without this, the check that the future is not ready
    // could pass merely because the coroutine had not started.
    ASSERT_TRUE(eventually([&] { return audio.held_sends() == 1; }));
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    audio.release_sends();
    // The time limit turns a send that is never released into a test failure instead of a hang.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    // Two, because sent() also records the send that failed: that one and the released one.
    EXPECT_EQ(audio.sent().size(), 2u);
}

TEST_F(FakePair, SecondAnswerIsRefusedAndCloseEndsBothSidesChannels) {
    connect();
    // The first answer already returned the offerer to the stable state, so this one is refused
    // because of the state, as the error text says.
    auto again = run_task(executor_.tasks(), offerer_->set_remote_description({rtc::SdpType::Answer, "v=0"}));
    ASSERT_TRUE(again && !*again);
    EXPECT_EQ(again->error(), "cannot set a remote answer in state stable");

    std::atomic<int> closed{0};
    // Listens on the answerer's side while the offerer closes, so it shows that the close reaches
    // the twin channel.
    arrived(1)->on_close([&]() -> asio::awaitable<void> {
        ++closed;
        co_return;
    });
    std::atomic<bool> saw_closed{false};
    offerer_->on_connection_state([&](PeerConnectionState s) -> asio::awaitable<void> {
        if (s == PeerConnectionState::Closed) saw_closed = true;
        co_return;
    });
    ASSERT_TRUE(run_task(executor_.tasks(), offerer_->close()));
    EXPECT_TRUE(eventually([&] { return saw_closed.load() && closed == 1; }));
    EXPECT_EQ(offerer_->connection_state(), PeerConnectionState::Closed);
    EXPECT_EQ(arrived(1)->ready_state(), DataChannelState::Closed);
    // Sending after the close gives an error value and does not throw: the run itself succeeds and
    // the inner result holds the refusal.
    auto late = run_task(executor_.tasks(), local(1).send_text("late"));
    ASSERT_TRUE(late && !*late);
    EXPECT_EQ(late->error(), "data channel is not open");
}

}  // namespace
}  // namespace tessel::test
