// The pipeline graph document as the front-end sends it (nodes with untyped data, edges between handles)
// and its strict reader. Read by the command layer; validated by build_runtime_graph.
#include "graph/graph_spec.h"

#include "core/json_record_reader.h"

namespace tessel {
namespace {

using json_read::Presence;
using json_read::ReadResult;
using json_read::RecordReader;
using Json = nlohmann::json;

using enum Presence;

// Any JSON value, kept as it is.
ReadResult<Json> read_any(const Json& value) { return value; }

// An array whose elements are read by `read_element`; the first failing element ends the reading.
template <typename T>
ReadResult<std::vector<T>> read_list(const Json& value, ReadResult<T> (*read_element)(const Json&)) {
    if (!value.is_array()) return Unexpected(json_read::invalid_type_of(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto item = read_element(element);
        if (!item) return Unexpected(std::move(item).error());
        out.push_back(std::move(item).value());
    }
    return out;
}

ReadResult<std::vector<NodeSpec>> read_nodes(const Json& value) { return read_list(value, read_node_spec); }
ReadResult<std::vector<EdgeSpec>> read_edges(const Json& value) { return read_list(value, read_edge_spec); }

}  // namespace

ReadResult<NodeSpec> read_node_spec(const Json& value) {
    NodeSpec node;
    return RecordReader("struct NodeSpec", "struct NodeSpec with 3 elements")
        .field("id", node.id, json_read::read_text, Required)
        .field("kind", node.kind, read_node_kind, Required)
        .field("data", node.data, read_any, Required)
        .read_into(value, node);
}

ReadResult<EdgeSpec> read_edge_spec(const Json& value) {
    EdgeSpec edge;
    return RecordReader("struct EdgeSpec", "struct EdgeSpec with 5 elements")
        .field("id", edge.id, json_read::read_text, Required)
        .field("source", edge.source, json_read::read_text, Required)
        .field("sourceHandle", edge.source_handle, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .field("target", edge.target, json_read::read_text, Required)
        .field("targetHandle", edge.target_handle, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .read_into(value, edge);
}

ReadResult<GraphSpec> read_graph_spec(const Json& value) {
    GraphSpec graph;
    return RecordReader("struct GraphSpec", "struct GraphSpec with 2 elements")
        .field("nodes", graph.nodes, read_nodes, Required)
        .field("edges", graph.edges, read_edges, Required)
        .read_into(value, graph);
}

}  // namespace tessel
