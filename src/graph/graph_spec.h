// The pipeline graph document as the front-end sends it (nodes with untyped data, edges between handles)
// and its strict reader. Read by the command layer; validated by build_runtime_graph.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_value_read.h"
#include "graph/node_kind.h"

namespace tessel {

struct NodeSpec {
    std::string id;  // opaque; not required to be unique
    NodeKind kind = NodeKind::Microphone;
    nlohmann::json data;  // the kind's settings, unread until validation
    bool operator==(const NodeSpec&) const = default;
};

struct EdgeSpec {
    std::string id;  // used only in error texts
    std::string source;
    std::optional<std::string> source_handle;  // "sourceHandle"
    std::string target;
    std::optional<std::string> target_handle;  // "targetHandle"
    bool operator==(const EdgeSpec&) const = default;
};

struct GraphSpec {
    std::vector<NodeSpec> nodes;  // editor order: the order validation visits nodes
    std::vector<EdgeSpec> edges;
    bool operator==(const GraphSpec&) const = default;
};

// Handle ids the graph model itself interprets.
inline constexpr std::string_view SIDECHAIN_HANDLE = "sidechain";
inline constexpr std::string_view TTS_SOURCE_HANDLE = "ch1";

// Object form (unknown keys such as "position" skipped) or array form; the reader's message on failure.
// The value should come from parse_json (core/json_parse.h): its nesting limit keeps node data shallow
// enough for the recursive copy that stores it.
json_read::ReadResult<GraphSpec> read_graph_spec(const nlohmann::json& value);
json_read::ReadResult<NodeSpec> read_node_spec(const nlohmann::json& value);
json_read::ReadResult<EdgeSpec> read_edge_spec(const nlohmann::json& value);

}  // namespace tessel
