// A small builder of pipeline documents for the graph tests: nodes and edges added by call, read back
// through the document reader exactly as a command would read them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "graph/build_runtime_graph.h"
#include "graph/graph_spec.h"

namespace tessel::testing {

// Calls collect nodes and edges as JSON, and each returns the builder so they can be chained.
// Nothing is checked while adding, which lets a test describe a broken graph; the reader and the
// graph build judge it later.
class GraphBuilder {
public:
    using Json = nlohmann::json;

    GraphBuilder& node(const std::string& id, const std::string& kind, Json data) {
        nodes_.push_back({{"id", id}, {"kind", kind}, {"data", std::move(data)}});
        return *this;
    }
    GraphBuilder& edge(const std::string& source, const std::string& target, Json source_handle = nullptr,
                       Json target_handle = nullptr) {
        // The number comes from the count of all edges so far, including those from edge_with_id.
        // After one such edge the next automatic id is "e2", so naming that edge "e2" by hand
        // would give a duplicate.
        std::string id = "e" + std::to_string(edges_.size() + 1);
        return edge_with_id(id, source, target, std::move(source_handle), std::move(target_handle));
    }
    // A handle left out is written as an explicit null, not as a missing field.
    GraphBuilder& edge_with_id(const std::string& id, const std::string& source, const std::string& target,
                               Json source_handle = nullptr, Json target_handle = nullptr) {
        edges_.push_back({{"id", id},
                          {"source", source},
                          {"target", target},
                          {"sourceHandle", std::move(source_handle)},
                          {"targetHandle", std::move(target_handle)}});
        return *this;
    }

    // Common nodes with working data.
    GraphBuilder& mic(const std::string& id, Json device = "Mic") { return node(id, "microphone", {{"deviceId", device}}); }
    GraphBuilder& speaker(const std::string& id, Json device = "Out") { return node(id, "speaker", {{"deviceId", device}}); }
    GraphBuilder& gain(const std::string& id, double db = 0.0) { return node(id, "gain", {{"gainDb", db}}); }

    Json json() const { return {{"nodes", nodes_}, {"edges", edges_}}; }

    GraphSpec spec() const {
        auto graph = read_graph_spec(json());
        // A document that does not read is a mistake in the test, so it throws here and cannot
        // pass for a refusal that validate or error would report.
        if (!graph) throw std::runtime_error("test graph does not read: " + graph.error());
        return std::move(graph).value();
    }

    Expected<RuntimeGraph, AudioError> validate(const RunningRecorders& running = {}) const {
        return build_runtime_graph(spec(), running);
    }

    // The display text of the refusal, or "<ok>".
    std::string error(const RunningRecorders& running = {}) const {
        auto result = validate(running);
        return result ? std::string("<ok>") : result.error().display();
    }

private:
    // Both start as empty arrays because a default Json is null, and a graph without edges must
    // still give "edges": [].
    Json nodes_ = Json::array();
    Json edges_ = Json::array();
};

}  // namespace tessel::testing
