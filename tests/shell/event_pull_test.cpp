// The page's requests for events: a held request is answered on the first turn after an event with every event
// waiting, a request finds waiting events at once, a second request replaces the first, the page's going drops its
// request while the events wait for the next page, and events from several threads all reach a page that asks
// again after each batch. The main loop is the test's own queue of turns, run when a case says so.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/event_pull.h"

namespace tessel::shell {
namespace {

// What happened to the requests: "#<n> [names]" for an answer, "#<n> dropped" for one gone unanswered.
struct Outcomes {
    std::vector<std::string> lines;
    int alive = 0;
};

class FakeReply final : public BatchReply {
public:
    FakeReply(Outcomes& outcomes, int number) : outcomes_(outcomes), number_(number) { ++outcomes_.alive; }
    ~FakeReply() override {
        if (!answered_) outcomes_.lines.push_back("#" + std::to_string(number_) + " dropped");
        --outcomes_.alive;
    }
    void answer(TakenBatch batch) override {
        EXPECT_FALSE(answered_);
        answered_ = true;
        std::string names;
        for (const auto& pair : nlohmann::json::parse(batch.events)) names += (names.empty() ? "" : " ") + pair[0].get<std::string>();
        outcomes_.lines.push_back("#" + std::to_string(number_) + " [" + names + "]");
    }

private:
    Outcomes& outcomes_;
    int number_;
    bool answered_ = false;
};

// Steps, space-separated: "ask" (the page's next request), "+<name>" (an event; a turn is queued when add asks for
// one), "turn" (the main loop runs the turns queued), "drop" (the page goes), "close" (the channel goes).
struct Case {
    const char* name;
    const char* steps;
    std::vector<std::string> outcomes;
};

class EventPullCases : public testing::TestWithParam<Case> {};

TEST_P(EventPullCases, AnswersAsTheCaseSays) {
    Outcomes outcomes;
    auto pull = std::make_unique<EventPull>();
    int queued_turns = 0, requests = 0;
    std::istringstream steps(GetParam().steps);
    for (std::string step; steps >> step;) {
        if (step == "ask") {
            pull->ask(std::make_unique<FakeReply>(outcomes, ++requests));
        } else if (step[0] == '+') {
            if (pull->add(step.substr(1), "{}")) ++queued_turns;
        } else if (step == "turn") {
            for (; queued_turns > 0; --queued_turns) pull->turn();
        } else if (step == "drop") {
            pull->drop();
        } else if (step == "close") {
            pull.reset();
        } else {
            FAIL() << "unknown step " << step;
        }
    }
    EXPECT_EQ(outcomes.lines, GetParam().outcomes);
    pull.reset();
    EXPECT_EQ(outcomes.alive, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, EventPullCases,
    testing::Values(
        Case{"RequestBeforeEvents", "ask turn +a turn", {"#1 [a]"}},
        Case{"EventsBeforeRequest", "+a turn ask", {"#1 [a]"}},
        Case{"SeveralEventsCoalesced", "ask +a +b +c turn turn", {"#1 [a b c]"}},
        Case{"EventsWhileNoneAsksWaitInOrder", "ask +a turn +b turn +c ask", {"#1 [a]", "#2 [b c]"}},
        // A turn queued before the page took the events finds nothing for the next request.
        Case{"ATurnAfterTheRequestTookTheEventsAnswersNothing", "+a ask ask turn +b turn", {"#1 [a]", "#2 [b]"}},
        Case{"ASecondRequestReplacesTheFirst", "ask ask +a turn", {"#1 dropped", "#2 [a]"}},
        Case{"ReloadWithARequestHeld", "ask drop +a turn ask", {"#1 dropped", "#2 [a]"}},
        Case{"ReloadWithEventsWaiting", "+a ask +b drop turn ask", {"#1 [a]", "#2 [b]"}},
        Case{"CloseWithARequestHeld", "ask close", {"#1 dropped"}},
        Case{"CloseWithEventsWaiting", "ask +a turn +b close", {"#1 [a]"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventPull, APageAskingAgainAfterEachBatchGetsEveryEventFromSeveralThreadsInEachThreadsOrder) {
    constexpr int THREADS = 4, EACH = 500;
    EventPull pull;
    std::mutex mutex;
    std::condition_variable changed;
    int queued_turns = 0;
    std::vector<std::vector<int>> heard(THREADS);
    bool asked = false;  // a batch was answered: the page asks again

    class Reply final : public BatchReply {
    public:
        Reply(std::vector<std::vector<int>>& heard, bool& asked) : heard_(heard), asked_(asked) {}
        void answer(TakenBatch batch) override {
            for (const auto& pair : nlohmann::json::parse(batch.events))
                heard_[pair[1][0].get<int>()].push_back(pair[1][1].get<int>());
            asked_ = true;
        }

    private:
        std::vector<std::vector<int>>& heard_;
        bool& asked_;
    };

    pull.ask(std::make_unique<Reply>(heard, asked));
    std::vector<std::jthread> emitters;
    for (int t = 0; t < THREADS; ++t)
        emitters.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i)
                if (pull.add("audio://meter", "[" + std::to_string(t) + "," + std::to_string(i) + "]")) {
                    std::lock_guard lock(mutex);
                    ++queued_turns;
                    changed.notify_one();
                }
        });
    // The main loop: runs each turn queued, and the page's next request after each batch.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto heard_all = [&] {
        std::size_t count = 0;
        for (const auto& each : heard) count += each.size();
        return count == std::size_t(THREADS * EACH);
    };
    std::unique_lock lock(mutex);
    while (!heard_all()) {
        if (!changed.wait_until(lock, deadline, [&] { return queued_turns > 0; })) break;
        const int turns = std::exchange(queued_turns, 0);
        lock.unlock();
        for (int k = 0; k < turns; ++k) {
            pull.turn();
            if (std::exchange(asked, false)) pull.ask(std::make_unique<Reply>(heard, asked));
        }
        lock.lock();
    }
    lock.unlock();
    emitters.clear();
    for (int t = 0; t < THREADS; ++t) {
        ASSERT_EQ(heard[t].size(), std::size_t(EACH)) << "thread " << t;
        for (int i = 0; i < EACH; ++i) ASSERT_EQ(heard[t][i], i) << "thread " << t;
    }
}

}  // namespace
}  // namespace tessel::shell
