// Source steps of a plan: ring sources for cuts and capture inputs, remote sources for speech, network and
// WebRTC inputs, with their labels, named outputs, selectors and watchdog probes. Called by the planner.
#pragma once

#include <string>
#include <vector>

#include "engine/plan/plan_output_dag.h"

namespace tessel {

struct BuiltSource {
    PlanStep step;
    std::uint64_t channels = 0;
    std::optional<SourceProbe> probe;  // ring sources only
};

// The source handles of `node_id`'s outgoing edges, sorted by byte value and distinct.
std::vector<std::string> outgoing_handles_sorted(const RuntimeGraph& graph, const std::string& node_id);

// A cut: the tap ring of a node another output's plan computes.
Expected<BuiltSource, AudioError> build_cut_source(const std::string& node_id, CutSource cut, PlanRequest& request);

// Any input of the graph: capture inputs become ring sources, speech, network and WebRTC inputs remote sources.
Expected<BuiltSource, AudioError> build_input_source(const RuntimeInput& input, PlanRequest& request);

// The selectors of a network or WebRTC source for its sorted outgoing handles ("peer:<id>[:<n>]", "ch<N>").
std::vector<std::pair<std::string, StreamSelector>> stream_selectors(const std::vector<std::string>& handles);

}  // namespace tessel
