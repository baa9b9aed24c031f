// The hand-over of stack notifications: handlers run on the run time one at a time in order, a channel's messages
// wait for their first handler, open and close run once, and no state follows Closed.
#include <gtest/gtest.h>

#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "async/executor.h"
#include "async/one_shot.h"
#include "rtc/inbox.h"
#include "rtc/stack/stack_events.h"
#include "support/eventually.h"

namespace tessel::rtc {
namespace {

namespace asio = boost::asio;

DataChannelMessage text(const std::string& s) { return {std::vector<std::uint8_t>(s.begin(), s.end()), true}; }

TEST(ChannelEvents, MessagesWaitForTheFirstHandlerAndKeepTheirOrder) {
    async::Executor executor(3);
    test::Inbox recorder;
    ChannelEvents events(executor.tasks());
    events.raise_message(text("1"));
    events.raise_message(text("2"));
    events.set_message_handler([&](DataChannelMessage m) -> asio::awaitable<void> {
        recorder.add(std::string(m.data.begin(), m.data.end()));
        co_return;
    });
    for (int i = 3; i <= 50; ++i) events.raise_message(text(std::to_string(i)));
    ASSERT_TRUE(test::eventually([&] { return recorder.get().size() == 50; }));
    auto seen = recorder.get();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], std::to_string(i + 1));
}

TEST(ChannelEvents, NextMessageWaitsUntilTheHandlerHasFinished) {
    async::Executor executor(3);
    test::Inbox recorder;
    auto gate = std::make_shared<async::OneShot>(executor.tasks());
    ChannelEvents events(executor.tasks());
    events.set_message_handler([&, gate](DataChannelMessage m) -> asio::awaitable<void> {
        const std::string body(m.data.begin(), m.data.end());
        recorder.add(body + " begin");
        if (body == "first") {
            auto waiting = gate->wait();
            co_await std::move(waiting);
        }
        recorder.add(body + " end");
    });
    events.raise_message(text("first"));
    events.raise_message(text("second"));
    ASSERT_TRUE(test::eventually([&] { return recorder.get().size() == 1; }));
    // The handler of "first" is suspended; "second" must not start meanwhile. Give the workers a chance to go wrong.
    for (int i = 0; i < 20; ++i) std::this_thread::yield();
    EXPECT_EQ(recorder.get(), std::vector<std::string>{"first begin"});
    gate->fire();
    ASSERT_TRUE(test::eventually([&] { return recorder.get().size() == 4; }));
    EXPECT_EQ(recorder.get(), (std::vector<std::string>{"first begin", "first end", "second begin", "second end"}));
}

// What the stack raises faster than it is handled waits in a bounded queue: past MAX_QUEUED_CHANNEL_MESSAGES
// messages, or MAX_QUEUED_CHANNEL_BYTES bytes, the next is dropped and counted, and the rest still arrive in order.
TEST(ChannelEvents, MessagesPastTheQueueBoundAreDroppedAndCounted) {
    struct Case {
        const char* what;
        std::size_t size;   // bytes of each message
        std::size_t fits;   // messages queued behind the one being handled
    };
    const Case cases[] = {
        {"small messages", 4, MAX_QUEUED_CHANNEL_MESSAGES},
        {"large messages", 64 * 1024, MAX_QUEUED_CHANNEL_BYTES / (64 * 1024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        async::Executor executor(2);
        test::Inbox recorder;
        auto gate = std::make_shared<async::OneShot>(executor.tasks());
        ChannelEvents events(executor.tasks());
        events.set_message_handler([&, gate](DataChannelMessage m) -> asio::awaitable<void> {
            recorder.add(std::to_string(m.data.size()));
            if (m.data.size() == 1) {
                auto waiting = gate->wait();
                co_await std::move(waiting);
            }
        });
        events.raise_message(text("x"));  // handled, and held there by the gate
        ASSERT_TRUE(test::eventually([&] { return recorder.get().size() == 1; }));
        for (std::size_t i = 0; i < c.fits + 3; ++i) events.raise_message({std::vector<std::uint8_t>(c.size, 7), false});
        EXPECT_EQ(events.dropped_messages(), 3u);
        gate->fire();
        ASSERT_TRUE(test::eventually([&] { return recorder.get().size() == 1 + c.fits; }));
        // Handled, they make room again.
        events.raise_message({std::vector<std::uint8_t>(c.size, 7), false});
        EXPECT_TRUE(test::eventually([&] { return recorder.get().size() == 2 + c.fits; }));
        EXPECT_EQ(events.dropped_messages(), 3u);
    }
    // Messages kept for a channel without a handler yet count in the same bound.
    async::Executor executor(2);
    test::Inbox recorder;
    ChannelEvents events(executor.tasks());
    const std::size_t fits = MAX_QUEUED_CHANNEL_BYTES / (64 * 1024);
    for (std::size_t i = 0; i < fits + 3; ++i) events.raise_message({std::vector<std::uint8_t>(64 * 1024, 7), false});
    EXPECT_EQ(events.dropped_messages(), 3u);
    events.set_message_handler([&](DataChannelMessage m) -> asio::awaitable<void> {
        recorder.add(std::to_string(m.data.size()));
        co_return;
    });
    EXPECT_TRUE(test::eventually([&] { return recorder.get().size() == fits; }));
}

// A binary sink takes binary messages on the thread that raises them, but only once every message raised before
// has been through the handler: what is kept for it, queued for it or running in it keeps its place. Text always
// goes to the handler.
TEST(ChannelEvents, BinarySinkTakesBinaryMessagesOnceEarlierOnesAreHandled) {
    async::Executor executor(3);
    test::Inbox recorder;
    auto gate = std::make_shared<async::OneShot>(executor.tasks());
    ChannelEvents events(executor.tasks());
    const auto raising = std::this_thread::get_id();
    auto binary = [](const std::string& s) {
        return DataChannelMessage{std::vector<std::uint8_t>(s.begin(), s.end()), false};
    };
    events.raise_message(binary("1"));  // kept: no handler yet
    events.set_binary_sink([&](std::span<const std::uint8_t> bytes) {
        recorder.add("sink " + std::string(bytes.begin(), bytes.end()) +
                     (std::this_thread::get_id() == raising ? "" : " on another thread"));
    });
    events.raise_message(binary("2"));  // behind the kept one
    events.set_message_handler([&, gate](DataChannelMessage m) -> asio::awaitable<void> {
        const std::string body(m.data.begin(), m.data.end());
        recorder.add("handler " + body);
        if (body == "1") {
            auto waiting = gate->wait();
            co_await std::move(waiting);
        }
    });
    ASSERT_TRUE(test::eventually([&] { return recorder.get().size() == 1; }));
    const std::string three = "3";
    events.raise_binary(std::span(reinterpret_cast<const std::uint8_t*>(three.data()), three.size()));  // 1 runs
    events.raise_message(text("4"));
    EXPECT_EQ(events.unfinished_messages(), 4u);
    gate->fire();
    ASSERT_TRUE(test::eventually([&] { return events.unfinished_messages() == 0; }));
    const std::string five = "5";
    events.raise_binary(std::span(reinterpret_cast<const std::uint8_t*>(five.data()), five.size()));
    events.raise_message(binary("6"));
    EXPECT_EQ(recorder.get().size(), 6u);  // taken at once
    events.raise_message(text("7"));
    ASSERT_TRUE(test::eventually([&] { return recorder.get().size() == 7; }));
    EXPECT_EQ(recorder.get(), (std::vector<std::string>{"handler 1", "handler 2", "handler 3", "handler 4", "sink 5",
                                                        "sink 6", "handler 7"}));
    // Without the sink, binary messages go to the handler again.
    ASSERT_TRUE(test::eventually([&] { return events.unfinished_messages() == 0; }));
    events.set_binary_sink(nullptr);
    events.raise_message(binary("8"));
    ASSERT_TRUE(test::eventually([&] { return recorder.get().size() == 8; }));
    EXPECT_EQ(recorder.get().back(), "handler 8");
}

TEST(ChannelEvents, OpenRunsOnceWhetherTheHandlerCameBeforeOrAfter) {
    for (const bool handler_first : {true, false}) {
        SCOPED_TRACE(handler_first ? "handler first" : "open first");
        async::Executor executor(2);
        std::atomic<int> opened{0};
        std::atomic<int> closed{0};
        ChannelEvents events(executor.tasks());
        auto handler = [&]() -> asio::awaitable<void> {
            ++opened;
            co_return;
        };
        if (handler_first) events.set_open_handler(handler);
        events.raise_open();
        events.raise_open();
        if (!handler_first) events.set_open_handler(handler);
        events.set_close_handler([&]() -> asio::awaitable<void> {
            ++closed;
            co_return;
        });
        events.raise_close();
        events.raise_close();
        ASSERT_TRUE(test::eventually([&] { return opened == 1 && closed == 1; }));
        executor.join();
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(closed, 1);
    }
}

TEST(ConnectionEvents, StatesInOrderWithoutRepeatsAndNothingAfterClosed) {
    async::Executor executor(3);
    test::Inbox recorder;
    ConnectionEvents events(executor.tasks());
    events.set_state_handler([&](PeerConnectionState s) -> asio::awaitable<void> {
        recorder.add(std::string(peer_connection_state_name(s)));
        co_return;
    });
    events.set_local_candidate_handler([&](std::optional<CandidateInit> c) -> asio::awaitable<void> {
        recorder.add(c ? c->candidate : "no candidate");
        co_return;
    });
    events.raise_state(PeerConnectionState::Connecting);
    events.raise_local_candidate(CandidateInit{"candidate:1", {}, {}, {}});
    events.raise_state(PeerConnectionState::Connecting);
    events.raise_local_candidate(std::nullopt);
    events.raise_state(PeerConnectionState::Connected);
    events.raise_state(PeerConnectionState::Closed);
    events.raise_state(PeerConnectionState::Failed);
    EXPECT_EQ(events.state(), PeerConnectionState::Closed);
    ASSERT_TRUE(test::eventually([&] { return recorder.get().size() == 5; }));
    executor.join();
    EXPECT_EQ(recorder.get(),
              (std::vector<std::string>{"connecting", "candidate:1", "no candidate", "connected", "closed"}));
}

}  // namespace
}  // namespace tessel::rtc
