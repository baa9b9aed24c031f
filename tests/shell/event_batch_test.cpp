// Events gathered for one turn of the main loop: only the first event after a take asks for a turn, a take hands
// over every event added since the last one in the order added, and events added from several threads at once are
// all delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "shell/event_batch.h"

namespace tessel::shell {
namespace {

constexpr std::string_view PREFIX = "(()=>{const s=window.__TESSEL_SHELL__;if(!s)return;";

TEST(EventBatch, OnlyTheFirstEventAfterATakeAsksForATurn) {
    EventBatch batch;
    EXPECT_TRUE(batch.add("audio://meter", R"({"nodeId":"mic"})"));
    EXPECT_FALSE(batch.add("audio://gr", R"({"nodeId":"comp"})"));
    EXPECT_FALSE(batch.take().empty());
    EXPECT_TRUE(batch.add("audio://meter", R"({"nodeId":"mic"})"));
}

TEST(EventBatch, ATakeDeliversEveryEventInOrderOnce) {
    EventBatch batch;
    EXPECT_EQ(batch.take(), "");
    batch.add("audio://meter", R"({"nodeId":"mic","peaks":[0.5]})");
    batch.add("audio://state", R"({"kind":"started"})");
    batch.add("say \"hi\"", "null");
    EXPECT_EQ(batch.take(), std::string(PREFIX) +
                                R"(s.__deliver("audio://meter",{"nodeId":"mic","peaks":[0.5]});)"
                                R"(s.__deliver("audio://state",{"kind":"started"});)"
                                R"(s.__deliver("say \"hi\"",null);})())");
    EXPECT_EQ(batch.take(), "");
}

TEST(EventBatch, EventsFromSeveralThreadsAreAllDelivered) {
    EventBatch batch;
    constexpr int THREADS = 4, EACH = 500;
    std::vector<std::string> taken;
    std::atomic<int> turns_asked{0};
    {
        std::vector<std::jthread> emitters;
        for (int t = 0; t < THREADS; ++t)
            emitters.emplace_back([&] {
                for (int i = 0; i < EACH; ++i)
                    if (batch.add("audio://meter", "1")) turns_asked.fetch_add(1);
            });
        // The main loop's side: takes while the emitters add.
        for (int i = 0; i < 200; ++i) taken.push_back(batch.take());
    }
    taken.push_back(batch.take());
    std::size_t calls = 0, scripts = 0;
    for (const auto& script : taken) {
        if (script.empty()) continue;
        ++scripts;
        for (auto at = script.find("s.__deliver("); at != std::string::npos; at = script.find("s.__deliver(", at + 1))
            ++calls;
    }
    EXPECT_EQ(calls, std::size_t(THREADS * EACH));
    // Every script taken was asked for by exactly one add (a take that found nothing asked for none).
    EXPECT_EQ(std::size_t(turns_asked.load()), scripts);
}

}  // namespace
}  // namespace tessel::shell
