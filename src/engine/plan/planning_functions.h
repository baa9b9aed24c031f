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
    // Analysis nodes that speakers compute in their own plans and pass on unmetered (their owner meters them).
    NodeSharers node_passers;
};

// The source of every edge whose target is `id`, in edge order (repeats kept).
std::vector<std::string> incoming_source_ids(const RuntimeGraph& graph, std::string_view id);
// The effect nodes that are LevelMeter, LufsMeter, Waveform or Spectrum, in node order.
std::vector<std::string> meter_node_ids(const RuntimeGraph& graph);
// Where the monitor's plan starts: the meters, then the plug-in nodes that two speakers reach and no output on the
// wall clock owns (the monitor computes those on its own clock), in node order.
std::vector<std::string> monitor_seed_ids(const RuntimeGraph& graph);
// The source handle of every edge leaving `id` that has one, in edge order; and only the channel handles of those.
std::vector<std::string> outgoing_source_handles(const RuntimeGraph& graph, std::string_view id);
std::vector<std::string> outgoing_channel_handles(const RuntimeGraph& graph, std::string_view id);

// Every id from which `output_id` can be reached along the edges (the output itself excluded).
std::set<std::string, std::less<>> upstream_node_ids(const RuntimeGraph& graph, std::string_view output_id);
// The monitor's seeds and every id from which one of them can be reached.
std::set<std::string, std::less<>> monitor_upstream_node_ids(const RuntimeGraph& graph);

// True when the graph has no outputs or the monitor has seeds (a meter, or a plug-in two speakers share): the
// monitor output is then wanted.
bool graph_needs_monitor(const RuntimeGraph& graph);

// One output's walk upstream from `seeds`: an effect node another output owns gets the output as a sharer and stops
// the walk, unless `computes_itself` says the output computes that node in its own plan (the walk then goes on
// through it); a node the output itself owns from an earlier walk ends that path; every other id reached is
// visited. When the walk ends the output owns every visited id not yet owned; the visited ids are returned.
std::unordered_set<std::string> claim_upstream_nodes(const std::unordered_set<std::string>& effect_ids,
                                                     NodeOwners& node_owners, NodeSharers& node_sharers,
                                                     const RuntimeGraph& graph, std::string_view output_id,
                                                     std::vector<std::string> seeds,
                                                     const std::function<bool(const std::string&)>& computes_itself = nullptr);

// Owners, sharers and passers of every node. The outputs on the wall clock (recorders, senders) claim first, in
// graph order; then, when the monitor is wanted, the monitor claims the analysis and plug-in nodes that two
// speakers reach (one instance each, so neither speaker may own it: a stalled one would hold back the other);
// then the speakers in graph order; then the monitor again, seeded by the meters. A speaker that meets a node
// another speaker or the monitor owns computes it itself, an analysis node as an unmetered pass (it is one of the
// node's passers), except a plug-in node, which it reads from the owner's tap as it does any node an output on
// the wall clock owns. Without the monitor, an analysis or plug-in node stays with the first speaker.
NodeOwnership assign_node_owners(const RuntimeGraph& graph, bool monitor_wanted);

// The analysis nodes `output_id` computes without metering them (it is one of their passers).
std::set<std::string, std::less<>> pass_through_nodes(const NodeOwnership& ownership, std::string_view output_id);

// The owner, every sharer and every passer of each node that has at least one sharer or passer: the outputs
// re-planned together when one of them is.
std::set<std::string, std::less<>> collect_sharing_outputs(const NodeOwnership& ownership);

// The ids of the graph's outputs, in graph order.
std::vector<std::string> collect_output_ids(const RuntimeGraph& graph);

}  // namespace tessel
