// Graph selections and node ownership used by output planning, signatures and the pipeline build.
// Walks are iterative, so a long chain of nodes cannot exhaust the audio thread's stack.
#include "engine/plan/planning_functions.h"

#include <charconv>
#include <cstdint>

namespace tessel {

namespace {

bool is_meter(const EffectSettings& settings) {
    return std::holds_alternative<EffectSettings::LevelMeter>(settings.value) ||
           std::holds_alternative<EffectSettings::LufsMeter>(settings.value) ||
           std::holds_alternative<EffectSettings::Waveform>(settings.value) ||
           std::holds_alternative<EffectSettings::Spectrum>(settings.value);
}

// target id -> the sources of the edges that end there, in edge order.
using SourcesByTarget = std::unordered_map<std::string_view, std::vector<std::string_view>>;

SourcesByTarget index_sources(const RuntimeGraph& graph) {
    SourcesByTarget index;
    for (const auto& edge : graph.edges) index[edge.target].push_back(edge.source);
    return index;
}

void push_sources(const SourcesByTarget& index, std::string_view id, std::vector<std::string>& stack) {
    if (auto it = index.find(id); it != index.end())
        for (auto source : it->second) stack.emplace_back(source);
}

std::set<std::string, std::less<>> walk_upstream(const RuntimeGraph& graph, std::vector<std::string> stack) {
    const auto index = index_sources(graph);
    std::set<std::string, std::less<>> seen;
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        if (seen.contains(id)) continue;
        push_sources(index, id, stack);
        seen.insert(std::move(id));
    }
    return seen;
}

}  // namespace

std::vector<std::string> incoming_source_ids(const RuntimeGraph& graph, std::string_view id) {
    std::vector<std::string> out;
    for (const auto& edge : graph.edges)
        if (edge.target == id) out.push_back(edge.source);
    return out;
}

std::vector<std::string> meter_node_ids(const RuntimeGraph& graph) {
    std::vector<std::string> out;
    for (const auto& node : graph.nodes)
        if (is_meter(node.settings)) out.push_back(node.id);
    return out;
}

std::vector<std::string> outgoing_source_handles(const RuntimeGraph& graph, std::string_view id) {
    std::vector<std::string> out;
    for (const auto& edge : graph.edges)
        if (edge.source == id && edge.source_handle) out.push_back(*edge.source_handle);
    return out;
}

std::vector<std::string> outgoing_channel_handles(const RuntimeGraph& graph, std::string_view id) {
    std::vector<std::string> out;
    for (auto& handle : outgoing_source_handles(graph, id))
        if (is_channel_handle(handle)) out.push_back(std::move(handle));
    return out;
}

std::set<std::string, std::less<>> upstream_node_ids(const RuntimeGraph& graph, std::string_view output_id) {
    return walk_upstream(graph, incoming_source_ids(graph, output_id));
}

std::set<std::string, std::less<>> meter_upstream_node_ids(const RuntimeGraph& graph) {
    return walk_upstream(graph, meter_node_ids(graph));
}

bool graph_needs_monitor(const RuntimeGraph& graph) {
    if (graph.outputs.empty()) return true;
    for (const auto& node : graph.nodes)
        if (is_meter(node.settings)) return true;
    return false;
}

void claim_upstream_nodes(const std::unordered_set<std::string>& effect_ids, NodeOwners& node_owners,
                          NodeSharers& node_sharers, const RuntimeGraph& graph, std::string_view output_id,
                          std::vector<std::string> seeds,
                          const std::function<bool(const std::string&)>& computes_itself) {
    const auto index = index_sources(graph);
    std::vector<std::string> stack = std::move(seeds);
    std::unordered_set<std::string> visited;
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        if (effect_ids.contains(id) && node_owners.contains(id) && !(computes_itself && computes_itself(id))) {
            node_sharers[id].emplace_back(output_id);
            continue;
        }
        if (visited.contains(id)) continue;
        push_sources(index, id, stack);
        visited.insert(std::move(id));
    }
    for (const auto& id : visited)
        if (!effect_ids.contains(id) || !node_owners.contains(id)) node_owners[id] = std::string(output_id);
}

NodeOwnership assign_node_owners(const RuntimeGraph& graph, bool monitor_wanted) {
    NodeOwnership out;
    std::unordered_set<std::string> effect_ids;
    for (const auto& node : graph.nodes) effect_ids.insert(node.id);
    // Outputs on the wall clock (recorders, network and WebRTC senders) are walked before speakers: a node they
    // share with a speaker is computed on a clock no device stalls, so a stalled, starting or dead speaker costs
    // them nothing (the speaker reads it from their tap). Within each group, graph order.
    std::unordered_set<std::string> speakers;
    for (const auto& output : graph.outputs)
        if (std::holds_alternative<OutputSink::Speaker>(output.sink.value)) speakers.insert(output.id);
    std::unordered_set<std::string> single_instance;  // analysis and plug-in nodes
    for (const auto& node : graph.nodes)
        if (is_meter(node.settings) || std::holds_alternative<EffectSettings::Plugin>(node.settings.value))
            single_instance.insert(node.id);
    // A speaker computes for itself what another speaker owns: two devices never wait on each other.
    const auto speaker_computes_itself = [&](const std::string& id) {
        const auto owner = out.node_owners.find(id);
        return owner != out.node_owners.end() && speakers.contains(owner->second) && !single_instance.contains(id);
    };
    for (const bool device_paced : {false, true})
        for (const auto& output : graph.outputs)
            if (std::holds_alternative<OutputSink::Speaker>(output.sink.value) == device_paced)
                claim_upstream_nodes(effect_ids, out.node_owners, out.node_sharers, graph, output.id,
                                     incoming_source_ids(graph, output.id),
                                     device_paced ? std::function<bool(const std::string&)>(speaker_computes_itself) : nullptr);
    if (monitor_wanted)
        claim_upstream_nodes(effect_ids, out.node_owners, out.node_sharers, graph, MONITOR_OUTPUT_ID,
                             meter_node_ids(graph));
    return out;
}

std::set<std::string, std::less<>> collect_sharing_outputs(const NodeOwners& node_owners, const NodeSharers& node_sharers) {
    std::set<std::string, std::less<>> out;
    for (const auto& [node, sharers] : node_sharers) {
        if (sharers.empty()) continue;
        if (auto owner = node_owners.find(node); owner != node_owners.end()) out.insert(owner->second);
        out.insert(sharers.begin(), sharers.end());
    }
    return out;
}

std::vector<std::string> collect_output_ids(const RuntimeGraph& graph) {
    std::vector<std::string> out;
    out.reserve(graph.outputs.size());
    for (const auto& output : graph.outputs) out.push_back(output.id);
    return out;
}

}  // namespace tessel
