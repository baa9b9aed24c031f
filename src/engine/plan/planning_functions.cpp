// Graph selections and node ownership used by output planning, signatures and the pipeline build.
// Walks are iterative, so a long chain of nodes cannot exhaust the audio thread's stack.
#include "engine/plan/planning_functions.h"

#include <algorithm>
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

bool is_plugin(const EffectSettings& settings) { return std::holds_alternative<EffectSettings::Plugin>(settings.value); }

bool is_speaker(const RuntimeOutput& output) { return std::holds_alternative<OutputSink::Speaker>(output.sink.value); }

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

std::unordered_set<std::string> effect_id_set(const RuntimeGraph& graph) {
    std::unordered_set<std::string> out;
    for (const auto& node : graph.nodes) out.insert(node.id);
    return out;
}

// Recorders, network and WebRTC senders claim first, in graph order.
void claim_for_wall_clock_outputs(const std::unordered_set<std::string>& effect_ids, NodeOwnership& out,
                                  const RuntimeGraph& graph) {
    for (const auto& output : graph.outputs)
        if (!is_speaker(output))
            claim_upstream_nodes(effect_ids, out.node_owners, out.node_sharers, graph, output.id,
                                 incoming_source_ids(graph, output.id));
}

std::vector<std::string> nodes_speakers_contend_for(const RuntimeGraph& graph, const NodeOwners& node_owners) {
    const auto index = index_sources(graph);
    std::unordered_map<std::string, std::size_t> speakers_reaching;
    for (const auto& output : graph.outputs) {
        if (!is_speaker(output)) continue;
        std::vector<std::string> stack = incoming_source_ids(graph, output.id);
        std::unordered_set<std::string> seen;
        while (!stack.empty()) {
            std::string id = std::move(stack.back());
            stack.pop_back();
            // A node an output on the wall clock owns is read from its tap, and so is all it depends on.
            if (node_owners.contains(id) || !seen.insert(id).second) continue;
            push_sources(index, id, stack);
        }
        for (const auto& id : seen) ++speakers_reaching[id];
    }
    std::vector<std::string> out;
    for (const auto& node : graph.nodes)
        if ((is_meter(node.settings) || is_plugin(node.settings)) && speakers_reaching[node.id] >= 2)
            out.push_back(node.id);
    return out;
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

std::vector<std::string> monitor_seed_ids(const RuntimeGraph& graph) {
    auto out = meter_node_ids(graph);
    if (graph.outputs.empty()) return out;
    NodeOwnership wall_clock;
    claim_for_wall_clock_outputs(effect_id_set(graph), wall_clock, graph);
    for (auto& id : nodes_speakers_contend_for(graph, wall_clock.node_owners))
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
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

std::set<std::string, std::less<>> monitor_upstream_node_ids(const RuntimeGraph& graph) {
    return walk_upstream(graph, monitor_seed_ids(graph));
}

bool graph_needs_monitor(const RuntimeGraph& graph) {
    if (graph.outputs.empty()) return true;
    for (const auto& node : graph.nodes)
        if (is_meter(node.settings)) return true;
    return !monitor_seed_ids(graph).empty();
}

std::unordered_set<std::string> claim_upstream_nodes(const std::unordered_set<std::string>& effect_ids,
                                                     NodeOwners& node_owners, NodeSharers& node_sharers,
                                                     const RuntimeGraph& graph, std::string_view output_id,
                                                     std::vector<std::string> seeds,
                                                     const std::function<bool(const std::string&)>& computes_itself) {
    const auto index = index_sources(graph);
    std::vector<std::string> stack = std::move(seeds);
    std::unordered_set<std::string> visited;
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        const auto owner = effect_ids.contains(id) ? node_owners.find(id) : node_owners.end();
        if (owner != node_owners.end() && owner->second == output_id) continue;  // claimed by an earlier walk of its own
        if (owner != node_owners.end() && !(computes_itself && computes_itself(id))) {
            node_sharers[id].emplace_back(output_id);
            continue;
        }
        if (visited.contains(id)) continue;
        push_sources(index, id, stack);
        visited.insert(std::move(id));
    }
    for (const auto& id : visited)
        if (!effect_ids.contains(id) || !node_owners.contains(id)) node_owners[id] = std::string(output_id);
    return visited;
}

NodeOwnership assign_node_owners(const RuntimeGraph& graph, bool monitor_wanted) {
    NodeOwnership out;
    const auto effect_ids = effect_id_set(graph);
    // Outputs on the wall clock (recorders, network and WebRTC senders) are walked before speakers: a node they
    // share with a speaker is computed on a clock no device stalls, so a stalled, starting or dead speaker costs
    // them nothing (the speaker reads it from their tap). Within each group, graph order.
    claim_for_wall_clock_outputs(effect_ids, out, graph);
    // An analysis or plug-in node has one instance (its read-outs, the plug-in and its state), so two speakers
    // cannot each compute it: the monitor, on the wall clock as well, claims those that two speakers reach.
    if (monitor_wanted) {
        auto contended = nodes_speakers_contend_for(graph, out.node_owners);
        if (!contended.empty())
            claim_upstream_nodes(effect_ids, out.node_owners, out.node_sharers, graph, MONITOR_OUTPUT_ID,
                                 std::move(contended));
    }
    std::unordered_map<std::string_view, const EffectSettings*> settings;
    for (const auto& node : graph.nodes) settings.emplace(node.id, &node.settings);
    std::unordered_set<std::string_view> speakers;
    for (const auto& output : graph.outputs)
        if (is_speaker(output)) speakers.insert(output.id);
    // A speaker computes for itself what another speaker or the monitor owns, so no device waits on another and
    // none on the monitor; an analysis node it passes on unmetered (its owner keeps the read-outs). Only a plug-in
    // it reads from its owner's tap, as it does every node an output on the wall clock owns.
    const auto speaker_computes_itself = [&](const std::string& id) {
        const auto owner = out.node_owners.find(id);
        const auto node = settings.find(id);
        if (owner == out.node_owners.end() || node == settings.end()) return false;
        if (owner->second == MONITOR_OUTPUT_ID) return !is_plugin(*node->second);
        return speakers.contains(owner->second) && !is_meter(*node->second) && !is_plugin(*node->second);
    };
    for (const auto& output : graph.outputs) {
        if (!is_speaker(output)) continue;
        const auto computed = claim_upstream_nodes(effect_ids, out.node_owners, out.node_sharers, graph, output.id,
                                                   incoming_source_ids(graph, output.id), speaker_computes_itself);
        for (const auto& node : graph.nodes)
            if (is_meter(node.settings) && computed.contains(node.id) && out.node_owners.at(node.id) != output.id)
                out.node_passers[node.id].push_back(output.id);
    }
    if (monitor_wanted)
        claim_upstream_nodes(effect_ids, out.node_owners, out.node_sharers, graph, MONITOR_OUTPUT_ID,
                             meter_node_ids(graph));
    return out;
}

std::set<std::string, std::less<>> pass_through_nodes(const NodeOwnership& ownership, std::string_view output_id) {
    std::set<std::string, std::less<>> out;
    for (const auto& [node, passers] : ownership.node_passers)
        if (std::find(passers.begin(), passers.end(), output_id) != passers.end()) out.insert(node);
    return out;
}

std::set<std::string, std::less<>> collect_sharing_outputs(const NodeOwnership& ownership) {
    std::set<std::string, std::less<>> out;
    // An output that passes a node on goes with the node's owner too: when either is re-planned, which plan meters
    // the node may change, and the two plans must agree on it.
    for (const auto* group : {&ownership.node_sharers, &ownership.node_passers}) {
        for (const auto& [node, members] : *group) {
            if (members.empty()) continue;
            if (auto owner = ownership.node_owners.find(node); owner != ownership.node_owners.end())
                out.insert(owner->second);
            out.insert(members.begin(), members.end());
        }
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
