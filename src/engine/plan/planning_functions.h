// Selections over the runtime graph and the claim of upstream nodes by outputs, shared by output planning,
// node ownership, plan signatures and the pipeline build. Pure functions; they run on the audio thread.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/channel_handle.h"
#include "graph/runtime_graph.h"

namespace tessel {

// The id of the hidden output that runs the meters no real output computes.
inline constexpr std::string_view MONITOR_OUTPUT_ID = "__monitor__";

// node id -> owning output id; node id -> other outputs that read it (an output may appear more than once).
using NodeOwners = std::unordered_map<std::string, std::string>;
using NodeSharers = std::unordered_map<std::string, std::vector<std::string>>;

struct NodeOwnership {
    NodeOwners node_owners;
    NodeSharers node_sharers;
};

// The source of every edge whose target is `id`, in edge order (repeats kept).
std::vector<std::string> incoming_source_ids(const RuntimeGraph& graph, std::string_view id);
// The effect nodes that are LevelMeter, LufsMeter, Waveform or Spectrum, in node order.
std::vector<std::string> meter_node_ids(const RuntimeGraph& graph);
// The source handle of every edge leaving `id` that has one, in edge order; and only the channel handles of those.
std::vector<std::string> outgoing_source_handles(const RuntimeGraph& graph, std::string_view id);
std::vector<std::string> outgoing_channel_handles(const RuntimeGraph& graph, std::string_view id);

// Every id from which `output_id` can be reached along the edges (the output itself excluded).
std::set<std::string, std::less<>> upstream_node_ids(const RuntimeGraph& graph, std::string_view output_id);
// The meter nodes and every id from which one of them can be reached.
std::set<std::string, std::less<>> meter_upstream_node_ids(const RuntimeGraph& graph);

// True when the graph has no outputs or has at least one meter node: the monitor output is then wanted.
bool graph_needs_monitor(const RuntimeGraph& graph);

// One output's walk upstream from `seeds`: an effect node already owned gets the output as a sharer and stops the
// walk, unless `computes_itself` says the output computes that node in its own plan (the walk then goes on through
// it); every other id reached is visited, and when the walk ends the output owns every visited id not yet owned.
void claim_upstream_nodes(const std::unordered_set<std::string>& effect_ids, NodeOwners& node_owners,
                          NodeSharers& node_sharers, const RuntimeGraph& graph, std::string_view output_id,
                          std::vector<std::string> seeds,
                          const std::function<bool(const std::string&)>& computes_itself = nullptr);

// Owners and sharers of every node: the outputs on the wall clock (recorders, senders) in graph order, then the
// speakers in graph order, then the monitor (seeded by the meters) when wanted. A speaker that meets a node another
// speaker owns computes it itself (no speaker waits on another's device) unless it is an analysis or plug-in node,
// whose read-outs and instance belong to one plan: that one it reads from the owner's tap.
NodeOwnership assign_node_owners(const RuntimeGraph& graph, bool monitor_wanted);

// The owner and every sharer of each node that has at least one sharer.
std::set<std::string, std::less<>> collect_sharing_outputs(const NodeOwners& node_owners, const NodeSharers& node_sharers);

// The ids of the graph's outputs, in graph order.
std::vector<std::string> collect_output_ids(const RuntimeGraph& graph);

}  // namespace tessel
