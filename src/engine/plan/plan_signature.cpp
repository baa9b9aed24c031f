// Builds plan signatures: the upstream region of one output, copied deep, sorted and with live values cleared.
// Runs on the audio thread for every output on each start and reconcile.
#include "engine/plan/plan_signature.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "engine/plan/planning_functions.h"
#include "graph/effect_params.h"

namespace tessel {

namespace {

// Every value of a plain effect record cleared: numbers 0, flags false.
template <typename T>
T cleared() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memset(static_cast<void*>(&value), 0, sizeof(T));
    return value;
}

// Absent before present, then byte order.
bool handle_less(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && b;
    return *a < *b;
}

bool edge_less(const RuntimeEdge& a, const RuntimeEdge& b) {
    if (a.source != b.source) return a.source < b.source;
    if (a.target != b.target) return a.target < b.target;
    if (a.source_handle != b.source_handle) return handle_less(a.source_handle, b.source_handle);
    if (a.target_handle != b.target_handle) return handle_less(a.target_handle, b.target_handle);
    return !a.sidechain && b.sidechain;
}

}  // namespace

EffectSettings normalize_effect_settings(const EffectSettings& settings) {
    return std::visit(
        [](const auto& value) -> EffectSettings {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, EffectSettings::Plugin>) {
                EffectSettings::Plugin kept = value;
                kept.bypassed = false;
                kept.state.reset();
                return EffectSettings{kept};
            } else {
                // Live values are cleared; a parameter a running effect cannot take live is kept.
                auto kept = cleared<T>();
                for (const auto& param : EffectParams<T>::numbers)
                    if (!param.live) kept.*param.member = value.*param.member;
                return EffectSettings{kept};
            }
        },
        settings.value);
}

PlanSignature compute_plan_signature(const RuntimeGraph& graph, std::string_view output_id) {
    const bool monitor = output_id == MONITOR_OUTPUT_ID;
    const auto upstream = monitor ? monitor_upstream_node_ids(graph) : upstream_node_ids(graph, output_id);

    PlanSignature sig;
    if (!monitor) {
        for (const auto& output : graph.outputs) {
            if (output.id == output_id) {
                sig.output = output.sink;
                break;
            }
        }
    }
    if (upstream.empty()) return sig;

    for (const auto& input : graph.inputs)
        if (upstream.contains(input.id)) sig.inputs.emplace_back(input.id, input.source);
    std::stable_sort(sig.inputs.begin(), sig.inputs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    for (const auto& node : graph.nodes)
        if (upstream.contains(node.id)) sig.nodes.emplace_back(node.id, normalize_effect_settings(node.settings));
    std::stable_sort(sig.nodes.begin(), sig.nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    for (const auto& edge : graph.edges)
        if (upstream.contains(edge.source) && (upstream.contains(edge.target) || edge.target == output_id))
            sig.edges.push_back(edge);
    std::stable_sort(sig.edges.begin(), sig.edges.end(), edge_less);
    return sig;
}

}  // namespace tessel
