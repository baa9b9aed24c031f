// Events gathered for one turn of the main loop: only the first event after a take asks for a turn, a take hands
// over every event added since the last one in the order added, and events added from several threads at once are
// all delivered. A batch is the JSON text of its [name, payload] pairs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "shell/event_batch.h"

namespace tessel::shell {
namespace {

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
    const std::string taken = batch.take();
    EXPECT_EQ(taken, R"([["audio://meter",{"nodeId":"mic","peaks":[0.5]}],["audio://state",{"kind":"started"}],)"
                     R"(["say \"hi\"",null]])");
    const auto pairs = nlohmann::json::parse(taken);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[2][0], "say \"hi\"");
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
    std::size_t events = 0, batches = 0;
    for (const auto& text : taken) {
        if (text.empty()) continue;
        ++batches;
        for (const auto& pair : nlohmann::json::parse(text)) {
            EXPECT_EQ(pair, nlohmann::json::parse(R"(["audio://meter",1])"));
            ++events;
        }
    }
    EXPECT_EQ(events, std::size_t(THREADS * EACH));
    // Every batch taken was asked for by exactly one add (a take that found nothing asked for none).
    EXPECT_EQ(std::size_t(turns_asked.load()), batches);
}

}  // namespace
}  // namespace tessel::shell
