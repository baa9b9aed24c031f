// Resolution of a plan's names to indices: first matching named output or port, channel handles parsed once.
// Runs once per plan on the audio thread; run_plan_block reads only what it sets.
#include "engine/plan/resolve_plan_indices.h"

#include <string>
#include <variant>
#include <vector>

#include "graph/channel_handle.h"

namespace tessel {

namespace {

// Step kinds other than these three, RingSink among them, give null, which index_of treats as
// nothing to match. The pointer leads into the step itself, so it holds only while the steps
// vector keeps its elements in place.
const std::vector<NamedOutput>* named_outputs_of(const PlanStep& step) {
    if (const auto* s = std::get_if<RingSource>(&step)) return &s->named_outputs;
    if (const auto* n = std::get_if<NodeStep>(&step)) return &n->named_outputs;
    if (const auto* s = std::get_if<RemoteSource>(&step)) return &s->named_outputs;
    return nullptr;
}

// A null list, an absent name and a failed search all return the caller's fallback, so a caller
// that must tell them apart has to check beforehand.
std::size_t index_of(const std::vector<NamedOutput>* named, const std::optional<std::string>& name, std::size_t none) {
    if (!named || !name) return none;
    for (std::size_t i = 0; i < named->size(); ++i)
        if ((*named)[i].name == *name) return i;
    return none;
}

std::size_t source_output_of(const std::vector<PlanStep>& steps, std::size_t source_step,
                             const std::optional<std::string>& source_handle) {
    // A step index past the end falls back to the main buffer instead of reading outside the
    // vector.
    if (source_step >= steps.size()) return MAIN_BUFFER;
    return index_of(named_outputs_of(steps[source_step]), source_handle, MAIN_BUFFER);
}

void resolve_inputs(const std::vector<PlanStep>& steps, std::vector<StepInput>& inputs) {
    for (auto& in : inputs) {
        in.source_output = source_output_of(steps, in.source_step, in.source_handle);
        in.target = in.target_handle ? parse_channel_handle(*in.target_handle) : std::nullopt;
    }
}

}  // namespace

void resolve_plan_indices(ProcessingPlan& plan) {
    auto& steps = plan.steps;
    for (auto& step : steps) {
        if (auto* n = std::get_if<NodeStep>(&step)) {
            resolve_inputs(steps, n->inputs);
            resolve_inputs(steps, n->sidechain_inputs);
        } else if (auto* sink = std::get_if<RingSink>(&step)) {
            resolve_inputs(steps, sink->inputs);
            // The missing handle is tested before the search because index_of would turn it into
            // NO_PORT. With ports ch1 and ch2, handle ch2 gives 1, ch3 gives NO_PORT, and no
            // handle gives ALL_PORTS.
            for (auto& in : sink->inputs)
                in.port = in.target_handle ? index_of(&sink->ports, in.target_handle, NO_PORT) : ALL_PORTS;
        }
    }
    for (auto& feed : plan.output_feeds) feed.source_output = source_output_of(steps, feed.source_step, feed.source_handle);
}

}  // namespace tessel
