// Checks that validation walks long chains without deep recursion: a 100,000-node chain is validated on a
// thread with a small stack, and a cycle at its far end is still found in the walk's order.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "graph/build_runtime_graph.h"

namespace tessel {
namespace {

constexpr std::size_t CHAIN = 100'000;

// mic -> g1 -> ... -> g(CHAIN-2) -> speaker, built directly as a document.
GraphSpec chain(bool close_cycle) {
    GraphSpec graph;
    graph.nodes.push_back({"mic", NodeKind::Microphone, {{"deviceId", "Mic"}}});
    for (std::size_t i = 1; i + 1 < CHAIN; ++i) {
        graph.nodes.push_back({"g" + std::to_string(i), NodeKind::Gain, {{"gainDb", 0}}});
    }
    graph.nodes.push_back({"spk", NodeKind::Speaker, {{"deviceId", "Out"}}});
    auto id_of = [](std::size_t i) { return i == 0 ? std::string("mic") : i + 1 == CHAIN ? "spk" : "g" + std::to_string(i); };
    for (std::size_t i = 0; i + 1 < CHAIN; ++i) {
        graph.edges.push_back({"e" + std::to_string(i), id_of(i), std::nullopt, id_of(i + 1), std::nullopt});
    }
    if (close_cycle) graph.edges.push_back({"back", id_of(CHAIN - 2), std::nullopt, "g1", std::nullopt});
    return graph;
}

// Runs `body` on a thread whose stack is 256 KiB: a recursive walk over the chain would overflow it.
void on_small_stack(std::function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(GraphScaleTest, LongChainValidatesOnASmallStack) {
    const GraphSpec graph = chain(false);
    Expected<RuntimeGraph, AudioError> result = Unexpected(AudioError::not_running());
    on_small_stack([&] { result = build_runtime_graph(graph, {}); });
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->nodes.size(), CHAIN - 2);
    EXPECT_EQ(result->edges.size(), CHAIN - 1);
    EXPECT_EQ(result->outputs.size(), 1u);
}

TEST(GraphScaleTest, CycleAtTheEndOfALongChain) {
    const GraphSpec graph = chain(true);
    std::string error;
    on_small_stack([&] {
        auto result = build_runtime_graph(graph, {});
        error = result ? "<ok>" : result.error().display();
    });
    EXPECT_EQ(error, "invalid graph: cycle detected at node g1");
}

TEST(GraphScaleTest, ManyDuplicateIds) {
    GraphSpec graph;
    for (int i = 0; i < 5000; ++i) {
        graph.nodes.push_back({"x", i % 2 ? NodeKind::Gain : NodeKind::Speaker, {{"gainDb", 1}, {"deviceId", "d"}}});
        graph.edges.push_back({"e", "x", std::nullopt, "x", std::nullopt});
    }
    graph.nodes.push_back({"x", NodeKind::Gain, {{"gainDb", 1}}});
    auto result = build_runtime_graph(graph, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "invalid graph: cycle detected at node x");
}

}  // namespace
}  // namespace tessel
