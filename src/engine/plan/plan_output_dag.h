// Output planning: the nodes feeding one output in a deterministic topological order, turned into source, node
// and delivery steps with latency-compensated edges. Called by the pipeline build once per output and for the
// hidden monitor output, on the audio thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/audio_error.h"
#include "core/expected.h"
#include "engine/plan/effect_node_builder.h"
#include "engine/plan/plan_build.h"
#include "graph/runtime_graph.h"
#include "streams/remote_stream_services.h"
#include "streams/webrtc_session_services.h"

namespace tessel {

template <typename T>
using NodeMap = std::map<std::string, T, std::less<>>;

struct PlanRequest {
    std::optional<std::string> output_id;  // absent for the monitor output
    std::uint32_t sample_rate = 48000;
    bool live = true;  // false for file recorders
    const RuntimeGraph* graph = nullptr;
    NodeMap<std::uint32_t> input_rates;
    NodeMap<std::uint64_t> input_channels;
    std::vector<std::pair<std::string, SampleRingProducer>>* capture_producers = nullptr;  // appended to
    EffectNodeBuilder* effects = nullptr;
    NodeMap<SharedGain> input_gains;
    NodeMap<SharedFlag> input_pause_flags;
    NodeMap<SharedCounter> input_generations;
    NodeMap<std::shared_ptr<LevelMeterTap>> input_meters;
    NodeMap<CutSource> cuts;  // taken over; unused entries are dropped
    std::set<std::string, std::less<>> pass_through;  // analysis nodes another plan meters: passed on unmetered
    RemoteStreamServices* remote = nullptr;
    WebRtcSessionServices* webrtc = nullptr;
};

Expected<PlanBuild, AudioError> plan_output_dag(PlanRequest request);

// The output name in probes and logs: "out=<id>" for an output, "monitor" for the monitor.
std::string plan_output_name(const std::optional<std::string>& output_id);

// Nodes the plan reads, starting from `start` and not walking past cut nodes.
std::vector<std::string> reachable_node_order(const RuntimeGraph& graph, const std::vector<std::string>& start,
                                              const NodeMap<CutSource>& cuts, bool& cycle);

}  // namespace tessel
