// A room loop's merged event channel: a candidate that comes while the loop handles a socket message is its next
// event, when several sources are ready each comes first by chance, the socket's events are bounded
// with the reader waiting for room, and the socket's reader hands over what reads, then the end, and lets the
// socket go when the loop ends.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/executor.h"
#include "rtc/run_task.h"
#include "rtc/scripted_signaling.h"
#include "rtc/signaling/room_events.h"
#include "support/eventually.h"
#include "support/manual_clock.h"

namespace tessel::rtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

CandidateOut candidate(const std::string& join_id, const std::string& line) {
    return CandidateOut{join_id, {line, "0", 0, std::nullopt}};
}

// What an event is, for comparing runs of them.
std::string name_of(const RoomEvent& event) {
    struct Name {
        std::string operator()(const SignalReceived& e) const {
            if (const auto* join = std::get_if<JoinIn>(&e.message)) return "join " + join->join_id;
            return "message";
        }
        std::string operator()(const SocketEnded& e) const { return "ended " + e.error.value_or("closed"); }
        std::string operator()(const LocalCandidate& e) const { return "candidate " + e.message.candidate.candidate; }
        std::string operator()(const StepDue&) const { return "step"; }
        std::string operator()(const Stopped&) const { return "stopped"; }
    };
    return std::visit(Name{}, event);
}

struct RoomEventsTest : ::testing::Test {
    // One worker: what a test posts runs in the order it was posted.
    async::Executor executor{1};
    test::ManualClock clock;
    std::shared_ptr<RoomEvents> events = std::make_shared<RoomEvents>(executor.tasks(), 8);

    std::optional<std::string> next(std::optional<async::Clock::time_point> due = std::nullopt) {
        auto got = test::run_task(executor.tasks(), events->next(clock, due), 5s);
        if (!got) return std::nullopt;
        return name_of(*got);
    }
    bool put(RoomEvent event) { return test::run_task(executor.tasks(), events->put(std::move(event))).value_or(false); }
    // Every task posted before this call has run to its first wait.
    void settle() { ASSERT_TRUE(test::run_task(executor.tasks(), []() -> asio::awaitable<void> { co_return; }())); }
};

// The loop takes a join; while it handles it (here: gives the worker away twice) a join's forwarder puts a candidate.
// The loop's next event is that candidate, though no socket message and no step follows it.
TEST_F(RoomEventsTest, ACandidateProducedWhileASocketMessageIsHandledIsDeliveredNext) {
    auto loop = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto waiting = events->next(clock, std::nullopt);
        auto first = co_await std::move(waiting);
        seen.push_back(name_of(first));
        // Handling the join: the forwarder runs meanwhile.
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [this]() -> asio::awaitable<void> {
                auto putting = events->outbox()->put(candidate("j1", "candidate:1"));
                EXPECT_TRUE(co_await std::move(putting));
            },
            asio::detached);
        for (int n = 0; n < 2; ++n) {
            auto yielding = asio::post(executor, asio::use_awaitable);
            co_await std::move(yielding);
        }
        auto waiting_again = events->next(clock, std::nullopt);
        auto second = co_await std::move(waiting_again);
        seen.push_back(name_of(second));
        co_return seen;
    };
    auto running = std::async(std::launch::async, [&] { return test::run_task(executor.tasks(), loop(), 5s); });
    // The loop waits with nothing queued; then the socket's reader brings the join.
    settle();
    ASSERT_TRUE(put(SignalReceived{JoinIn{"j1"}}));
    const auto seen = running.get();
    ASSERT_TRUE(seen) << "the candidate never reached the loop";
    EXPECT_EQ(*seen, (std::vector<std::string>{"join j1", "candidate candidate:1"}));
    EXPECT_EQ(events->outbox()->try_take(), std::nullopt) << "taken once";
}

// With a socket message, a candidate and the step ready at once, a round's first event is any of the three, each
// about a third of the time (300 rounds: a source first fewer than 60 times is five spreads off, about once in
// three million runs); the other two follow in the same round, so nothing ready is passed over for long.
TEST_F(RoomEventsTest, WhenSeveralAreReadyEachComesFirstByChance) {
    std::map<std::string, int> first;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(put(SignalReceived{JoinIn{"a"}}));
        ASSERT_TRUE(test::run_task(executor.tasks(), events->outbox()->put(candidate("j", "1"))).value_or(false));
        std::set<std::string> seen;
        for (int n = 0; n < 3; ++n) {
            const auto got = next(seen.count("step") ? std::optional(clock.now() + 1s) : std::optional(clock.now()));
            ASSERT_TRUE(got);
            if (n == 0) ++first[*got];
            seen.insert(*got);
        }
        EXPECT_EQ(seen, (std::set<std::string>{"join a", "candidate 1", "step"}));
    }
    for (const char* name : {"join a", "candidate 1", "step"}) EXPECT_GE(first[name], 60) << name;
    // Nothing waits: the step, once the clock reaches it.
    auto stepping = std::async(std::launch::async, [&] { return next(clock.now() + 1s); });
    ASSERT_TRUE(test::eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(1s);
    EXPECT_EQ(stepping.get(), "step");
}

// ROOM_SOCKET_EVENTS_MAX wait; the reader's next put waits until the loop takes one, and gives up at the end.
TEST_F(RoomEventsTest, TheSocketsEventsAreBoundedAndTheReaderWaitsForRoom) {
    for (std::size_t n = 0; n < ROOM_SOCKET_EVENTS_MAX; ++n) ASSERT_TRUE(put(SignalReceived{JoinIn{std::to_string(n)}}));
    std::atomic<int> outcome{-1};
    auto spawn_put = [&](std::string join) {
        asio::co_spawn(
            executor.tasks(),
            [&, join]() -> asio::awaitable<void> {
                auto putting = events->put(SignalReceived{JoinIn{join}});
                outcome = (co_await std::move(putting)) ? 1 : 0;
            },
            asio::detached);
        settle();
    };
    spawn_put("over");
    EXPECT_EQ(outcome, -1) << "queued beyond the bound";
    EXPECT_EQ(next(), "join 0");
    ASSERT_TRUE(test::eventually([&] { return outcome == 1; })) << "a take makes room";
    for (std::size_t n = 1; n < ROOM_SOCKET_EVENTS_MAX; ++n) EXPECT_EQ(next(), "join " + std::to_string(n));
    EXPECT_EQ(next(), "join over");

    for (std::size_t n = 0; n < ROOM_SOCKET_EVENTS_MAX; ++n) ASSERT_TRUE(put(SignalReceived{JoinIn{"x"}}));
    outcome = -1;
    spawn_put("late");
    EXPECT_EQ(outcome, -1);
    events->close();
    ASSERT_TRUE(test::eventually([&] { return outcome == 0; })) << "the end gives the waiting reader up";
    EXPECT_FALSE(put(SignalReceived{JoinIn{"after"}}));
    EXPECT_EQ(next(), "stopped");
}

// The reader passes over what does not read, hands the rest over in order and ends with the socket's end; a loop
// that ends first lets the reader, and with it the socket, go.
TEST_F(RoomEventsTest, TheReaderHandsOverWhatReadsThenTheEndAndLetsTheSocketGo) {
    auto socket = std::make_shared<test::ScriptedSocket>(executor.tasks());
    spawn_socket_reader(executor.tasks(), socket, events);
    socket->deliver({{"type", "join"}});  // without its join id: does not read
    socket->deliver({{"type", "join"}, {"joinId", "j1"}});
    socket->deliver({{"type", "join"}, {"joinId", "j2"}});
    EXPECT_EQ(next(), "join j1");
    EXPECT_EQ(next(), "join j2");
    socket->end();
    EXPECT_EQ(next(), "ended closed");
    EXPECT_TRUE(test::eventually([&] { return socket.use_count() == 1; }));

    auto other = std::make_shared<RoomEvents>(executor.tasks(), 8);
    auto open = std::make_shared<test::ScriptedSocket>(executor.tasks());
    spawn_socket_reader(executor.tasks(), open, other);
    ASSERT_TRUE(test::eventually([&] { return open->reads == 1; }));
    EXPECT_EQ(open.use_count(), 2);
    other->close();
    EXPECT_TRUE(test::eventually([&] { return open.use_count() == 1; })) << "the reader still holds the socket";
    EXPECT_EQ(open->reads, 1);
}

}  // namespace
}  // namespace tessel::rtc
