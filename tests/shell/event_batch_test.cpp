// Events gathered for one turn of the main loop: only the first event after a take asks for a turn, a take hands
// over every event added since the last one in the order added, and events added from several threads at once are
// all delivered. A batch is the JSON text of its [name, payload] pairs; a scope payload in the meter tick's form goes
// with its samples as base64 floats in the batch's second text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shell/event_batch.h"
#include "support/written_samples.h"

namespace tessel::shell {
namespace {

TEST(EventBatch, OnlyTheFirstEventAfterATakeAsksForATurn) {
    EventBatch batch;
    EXPECT_TRUE(batch.add("audio://meter", R"({"nodeId":"mic"})"));
    EXPECT_FALSE(batch.add("audio://gr", R"({"nodeId":"comp"})"));
    EXPECT_FALSE(batch.take().events.empty());
    EXPECT_TRUE(batch.add("audio://meter", R"({"nodeId":"mic"})"));
}

TEST(EventBatch, ATakeDeliversEveryEventInOrderOnce) {
    EventBatch batch;
    EXPECT_EQ(batch.take().events, "");
    batch.add("audio://meter", R"({"nodeId":"mic","peaks":[0.5]})");
    batch.add("audio://state", R"({"kind":"started"})");
    batch.add("say \"hi\"", "null");
    const auto [taken, samples, dropped] = batch.take();
    EXPECT_EQ(samples, "");
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(taken, R"([["audio://meter",{"nodeId":"mic","peaks":[0.5]}],["audio://state",{"kind":"started"}],)"
                     R"(["say \"hi\"",null]])");
    const auto pairs = nlohmann::json::parse(taken);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[2][0], "say \"hi\"");
    EXPECT_EQ(batch.take().events, "");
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
        for (int i = 0; i < 200; ++i) taken.push_back(batch.take().events);
    }
    taken.push_back(batch.take().events);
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

// The batch's two texts stay within their bound: an event that would take them past it is dropped, counted by the
// next take, and the batch takes events again once taken.
TEST(EventBatch, AnEventPastTheBoundIsDroppedAndCounted) {
    // One event's pair is its payload and six characters: [, the quoted name "e", the comma and ].
    const auto payload = [](std::size_t pair_size) { return "\"" + std::string(pair_size - 8, 'x') + "\""; };
    for (const auto& [extra, kept] : {std::pair{0, true}, std::pair{1, false}}) {
        SCOPED_TRACE(extra);
        EventBatch batch;
        EXPECT_EQ(batch.add("e", payload(MAX_BATCH_BYTES + extra)), kept);
        const auto taken = batch.take();
        EXPECT_EQ(taken.events.size(), kept ? MAX_BATCH_BYTES + 2 : 2);
        EXPECT_EQ(taken.dropped, kept ? 0u : 1u);
    }
    EventBatch batch;
    EXPECT_TRUE(batch.add("e", payload(MAX_BATCH_BYTES - 7)));
    EXPECT_FALSE(batch.add("f", "1"));  // ,["f",1] is eight more: one past the bound
    EXPECT_FALSE(batch.add("g", "2"));
    const auto full = batch.take();
    EXPECT_EQ(full.events.size(), MAX_BATCH_BYTES - 7 + 2);
    EXPECT_EQ(full.dropped, 2u);
    EXPECT_TRUE(batch.add("f", "1"));
    EXPECT_EQ(batch.take().events, R"([["f",1]])");
}

TEST(EventBatch, AScopesSamplesCountTowardsTheBound) {
    const std::string scope = R"({"channels":1,"data":[[0.5,0.25,1.0]],"nodeId":"sp","sampleRate":48000})";
    EventBatch unbounded;
    unbounded.add("audio://scope", scope);
    const auto whole = unbounded.take();
    const std::size_t size = whole.events.size() - 2 + whole.samples.size();
    ASSERT_FALSE(whole.samples.empty());
    for (const auto& [bound, kept] : {std::pair{size, true}, std::pair{size - 1, false}}) {
        SCOPED_TRACE(bound);
        EventBatch batch(bound);
        EXPECT_EQ(batch.add("audio://scope", scope), kept);
        const auto taken = batch.take();
        EXPECT_EQ(taken.events, kept ? whole.events : "[]");
        EXPECT_EQ(taken.samples, kept ? whole.samples : "");
    }
}

// The bytes of a base64 text (the standard alphabet, padded).
std::vector<unsigned char> base64_bytes(const std::string& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> out;
    unsigned bits = 0, count = 0;
    for (char c : text) {
        if (c == '=') break;
        bits = bits << 6 | unsigned(alphabet.find(c));
        if ((count += 6) >= 8) out.push_back((bits >> (count -= 8)) & 0xff);
    }
    return out;
}

std::vector<float> floats_of(const std::string& text) {
    const auto bytes = base64_bytes(text);
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// Each channel of a scope triple: the floats its [start, end) names in the batch's samples.
std::vector<std::vector<float>> channels_of(const nlohmann::json& triple, const std::string& samples) {
    std::vector<std::vector<float>> out;
    for (const auto& range : triple[1]["data"]) {
        const std::size_t start = range[0], end = range[1];
        EXPECT_LE(start, end);
        EXPECT_LE(end, samples.size());
        out.push_back(floats_of(samples.substr(start, end - start)));
    }
    return out;
}

TEST(EventBatch, AScopeWindowGoesAsItsSamplesBytesBesideTheJson) {
    EventBatch batch;
    batch.add("audio://meter", R"({"nodeId":"mic","peaks":[0.5],"rms":[0.35]})");
    batch.add("audio://scope",
              R"({"channels":2,"data":[[0.5,-0.25,null,1e-05,0.0],[0.12345,-1.0,3.5,0.0,-0.00001]],)"
              R"("nodeId":"sp \"1\"","sampleRate":48000})");
    batch.add("audio://scope", R"({"channels":1,"data":[[0.75]],"nodeId":"wf","sampleRate":44100})");
    const auto [events, samples, dropped] = batch.take();
    EXPECT_EQ(dropped, 0u);
    const auto pairs = nlohmann::json::parse(events);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0], nlohmann::json::parse(R"(["audio://meter",{"nodeId":"mic","peaks":[0.5],"rms":[0.35]}])"));
    const auto& scope = pairs[1];
    ASSERT_EQ(scope.size(), 3u);
    EXPECT_EQ(scope[0], "audio://scope");
    EXPECT_EQ(scope[2], 1);
    EXPECT_EQ(scope[1]["channels"], 2);
    EXPECT_EQ(scope[1]["nodeId"], "sp \"1\"");
    EXPECT_EQ(scope[1]["sampleRate"], 48000);
    EXPECT_EQ(channels_of(scope, samples), (std::vector<std::vector<float>>{{0.5f, -0.25f, 0.0f, 1e-05f, 0.0f},
                                                                           {0.12345f, -1.0f, 3.5f, 0.0f, -0.00001f}}));
    EXPECT_EQ(channels_of(pairs[2], samples), (std::vector<std::vector<float>>{{0.75f}}));
    EXPECT_EQ(pairs[2][1]["nodeId"], "wf");
    // A take starts the samples afresh.
    batch.add("audio://scope", R"({"channels":1,"data":[[0.25]],"nodeId":"wf","sampleRate":44100})");
    const auto next = batch.take();
    EXPECT_EQ(nlohmann::json::parse(next.events)[0][1]["data"], nlohmann::json::parse("[[0,8]]"));
    EXPECT_EQ(next.samples.size(), 8u);
}

TEST(EventBatch, WindowsOfEveryLengthKeepTheirSamples) {
    // 0, 1 and 2 leftover bytes of base64 (3 samples are 12 bytes, 4 are 16, 5 are 20) and an empty window.
    for (std::size_t count : {0u, 1u, 2u, 3u, 4u, 5u, 4096u}) {
        std::vector<float> samples;
        std::string text = R"({"channels":1,"data":[[)";
        for (std::size_t i = 0; i < count; ++i) {
            samples.push_back(float(i % 100) / 64.0f - 0.75f);
            text += (i ? "," : "") + nlohmann::json(samples.back()).dump();
        }
        text += R"(]],"nodeId":"s","sampleRate":44100})";
        EventBatch batch;
        batch.add("audio://scope", text);
        const auto taken = batch.take();
        const auto scope = nlohmann::json::parse(taken.events)[0];
        ASSERT_EQ(scope.size(), 3u) << count;
        EXPECT_EQ(channels_of(scope, taken.samples), std::vector<std::vector<float>>{samples}) << count;
    }
}

// A payload of samples makes the batch its text would, the same JSON and the same samples' bytes, between the other
// events and counted towards the bound the same, with no text written.
TEST(EventBatch, APayloadOfSamplesGoesAsItsTextWould) {
    const test::WrittenSamples scope(R"({"channels":2,"data":[)",
                                     {{"0.5", "-0.25", "null", "0.12345", "1.0"}, {"-1.0", "0.0", "3.5", "0.33333"}},
                                     R"(],"nodeId":"sp \"1\"","sampleRate":48000})");
    const test::WrittenSamples empty(R"({"channels":1,"data":[)", {{}}, R"(],"nodeId":"wf","sampleRate":44100})");
    const test::WrittenSamples none(R"({"channels":1,"data":[)", {}, R"(],"nodeId":"wf","sampleRate":44100})");
    const auto texts_written = [&] { return scope.texts_written + empty.texts_written + none.texts_written; };
    EventBatch by_text, by_samples;
    for (EventBatch* batch : {&by_text, &by_samples}) {
        const bool text = batch == &by_text;
        batch->add("audio://meter", R"({"nodeId":"mic","peaks":[0.5],"rms":[0.35]})");
        for (const auto* payload : {&scope, &empty, &none, &scope}) {
            if (text)
                batch->add("audio://scope", payload->text());
            else
                batch->add_samples("audio://scope", *payload);
        }
        batch->add("audio://gr", R"({"grLin":0.5,"nodeId":"comp"})");
        if (text) EXPECT_EQ(texts_written(), 4);
    }
    EXPECT_EQ(texts_written(), 4);  // none for the samples
    const auto expected = by_text.take(), taken = by_samples.take();
    EXPECT_EQ(taken.events, expected.events);
    EXPECT_EQ(taken.samples, expected.samples);
    EXPECT_EQ(nlohmann::json::parse(taken.events).size(), 6u);
    // At the bound and one byte under it, as for the text.
    const std::size_t size = taken.events.size() - 2 + taken.samples.size();
    for (const auto& [bound, kept] : {std::pair{size, true}, std::pair{size - 1, false}}) {
        SCOPED_TRACE(bound);
        EventBatch batch(bound);
        batch.add("audio://meter", R"({"nodeId":"mic","peaks":[0.5],"rms":[0.35]})");
        batch.add_samples("audio://scope", scope);
        batch.add_samples("audio://scope", empty);
        batch.add_samples("audio://scope", none);
        EXPECT_EQ(batch.add_samples("audio://scope", scope), false);  // not the first event
        batch.add("audio://gr", R"({"grLin":0.5,"nodeId":"comp"})");
        const auto bounded = batch.take();
        EXPECT_EQ(bounded.dropped, kept ? 0u : 1u);
        if (kept) EXPECT_EQ(bounded.events, expected.events);
    }
    EventBatch first;
    EXPECT_TRUE(first.add_samples("audio://scope", empty));
}

TEST(EventBatch, ScopePayloadsInAnotherFormGoAsTheyAre) {
    for (const std::string text : {
             R"({"data":[[0.5]],"channels":1,"nodeId":"s","sampleRate":48000})",   // other member order
             R"({"channels":1,"data":[[0.5,"x"]],"nodeId":"s","sampleRate":48000})",  // a sample that is no number
             R"({"channels":1,"data":[[0.5],{}],"nodeId":"s","sampleRate":48000})",  // a channel that is no array
             R"({"channels":1,"data":[[0.5,]],"nodeId":"s","sampleRate":48000})",
             R"({"channels":1,"data":[[0.5)",
             R"(null)"}) {
        EventBatch batch;
        batch.add("audio://scope", text);
        const auto taken = batch.take();
        EXPECT_EQ(taken.events, R"([["audio://scope",)" + text + "]]") << text;
        EXPECT_EQ(taken.samples, "") << text;
    }
}

}  // namespace
}  // namespace tessel::shell
