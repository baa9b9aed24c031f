// What one output's processing plan is built from, in canonical form: the upstream inputs, the upstream effect nodes
// with their build-deciding settings, the edges inside that region and the output's own sink. Kept with every
// running output; a reconcile re-plans exactly the outputs whose signature changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/runtime_graph.h"

namespace tessel {

struct PlanSignature {
    std::vector<std::pair<std::string, InputSource>> inputs;    // ascending input id
    std::vector<std::pair<std::string, EffectSettings>> nodes;  // ascending node id, settings normalised
    std::vector<RuntimeEdge> edges;                             // ascending edge order
    std::optional<OutputSink> output;                           // absent for the monitor output

    bool operator==(const PlanSignature& other) const {
        return output == other.output && inputs == other.inputs && nodes == other.nodes && edges == other.edges;
    }
};

// The settings with every value the live parameter update can change cleared: only the kind, a limiter's
// look-ahead and a plug-in's node id, path, plug-in id and format remain.
EffectSettings normalize_effect_settings(const EffectSettings& settings);

// The signature of `output_id` (a RuntimeOutput id or "__monitor__") in `graph`. Never fails; an id that names no
// output gives an absent `output`.
PlanSignature compute_plan_signature(const RuntimeGraph& graph, std::string_view output_id);

}  // namespace tessel
