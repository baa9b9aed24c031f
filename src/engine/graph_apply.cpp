// Graph application: the fast path that only records a graph, the Keep / Replan / Reopen decision per output, the
// closing of outputs and inputs that change or go away, and the build.
#include "engine/graph_apply.h"

#include <set>

#include "effects/apply_effect_params.h"
#include "engine/device_recovery.h"
#include "engine/pipeline_build.h"
#include "engine/pipeline_runtime.h"
#include "engine/pipeline_services.h"
#include "engine/plan/plan_signature.h"
#include "engine/plan/planning_functions.h"
#include "engine/teardown.h"
#include "graph/build_runtime_graph.h"

namespace tessel {

namespace {

// Moves a running pipeline to a new graph while disturbing as little as the differences allow. A
// reconcile turns the spec into a runtime graph and hands it to the apply step, which merely
// records it when inputs and plan signatures match. Otherwise outputs are sorted by how much
// changed, the affected parts are closed, and the build opens what is missing. Failed speakers
// whose device is absent are lifted out around that build. The graph recorded in the runtime is
// the baseline for the next comparison, so it is replaced on success and cleared when a build
// fails.
std::unordered_map<std::string, const InputSource*> input_map(const RuntimeGraph& graph) {
    std::unordered_map<std::string, const InputSource*> out;
    for (const auto& input : graph.inputs) out[input.id] = &input.source;
    return out;
}

// The monitor is added as an output of its own, so it is compared, classified and closed like the
// others.
std::vector<std::string> wanted_output_ids(const RuntimeGraph& graph) {
    auto ids = collect_output_ids(graph);
    if (graph_needs_monitor(graph)) ids.emplace_back(MONITOR_OUTPUT_ID);
    return ids;
}

bool nothing_changed(const PipelineRuntime& rt, const RuntimeGraph& graph) {
    if (!rt.graph) return false;
    // Both maps point into their graphs, so neither graph may be changed or replaced while they
    // are in use.
    const auto old_inputs = input_map(*rt.graph);
    const auto new_inputs = input_map(graph);
    // With equal sizes, finding each old id among the new ones is enough to prove that both sides
    // have the same inputs.
    if (old_inputs.size() != new_inputs.size()) return false;
    for (const auto& [id, source] : old_inputs) {
        auto other = new_inputs.find(id);
        if (other == new_inputs.end() || !(*other->second == *source)) return false;
    }
    const auto wanted = wanted_output_ids(graph);
    // Comparing as sets ignores order and repeats: wanted a, b and running b, a are equal, while
    // an extra or missing output on either side forces the full path.
    std::set<std::string, std::less<>> running;
    for (const auto& [id, output] : rt.outputs) running.insert(id);
    if (std::set<std::string, std::less<>>(wanted.begin(), wanted.end()) != running) return false;
    for (const auto& id : wanted) {
        const PlanSignature* stored = find_output_runtime(rt, id);
        if (!stored || !(*stored == compute_plan_signature(graph, id))) return false;
    }
    return true;
}

// Takes the output's slots away from all inputs that feed it. For a Replan the output keeps
// running, so its old slots are just noted for later release; for a Reopen they are closed right
// away, since the output itself is about to go.
void close_slots_of(PipelineRuntime& rt, const std::string& output_id, OutputChange change, PipelineServices& svc) {
    for (auto& [input_id, input] : rt.inputs) {
        auto consumer = input.consumers.find(output_id);
        if (consumer == input.consumers.end()) continue;
        // The list is moved out first, because erasing the consumer entry destroys it.
        std::vector<std::uint64_t> slots = std::move(consumer->second);
        input.consumers.erase(consumer);
        for (std::uint64_t slot : slots) {
            if (change == OutputChange::Replan) rt.pending_slot_releases.emplace_back(input_id, slot);
            else if (input.broadcast) (void)svc.close_input_broadcast_slot(*input.broadcast, slot);
        }
    }
}

// The entry leaves the map before it is released, so the map does not show an output that is half
// torn down. An unknown id is ignored.
void close_output(PipelineRuntime& rt, const std::string& id) {
    auto it = rt.outputs.find(id);
    if (it == rt.outputs.end()) return;
    OutputRuntime output = std::move(it->second);
    rt.outputs.erase(it);
    release_output_runtime(output);
}

void drain_all_broadcasts(PipelineRuntime& rt, PipelineServices& svc) {
    for (auto& [id, input] : rt.inputs)
        if (input.broadcast) svc.drain_input_broadcast_queue(*input.broadcast);
}

}  // namespace

std::unordered_map<std::string, OutputChange> classify_output_changes(const PipelineRuntime& rt, const RuntimeGraph& graph) {
    std::unordered_map<std::string, OutputChange> changes;
    for (const auto& id : wanted_output_ids(graph)) {
        const PlanSignature fresh = compute_plan_signature(graph, id);
        const PlanSignature* stored = find_output_runtime(rt, id);
        // Reopen is the starting point, which covers new outputs without a stored signature as
        // well as those whose sink changed. The same sink with a different remaining signature
        // needs a new plan and no new device.
        OutputChange change = OutputChange::Reopen;
        if (stored && *stored == fresh) change = OutputChange::Keep;
        else if (stored && stored->output == fresh.output) change = OutputChange::Replan;
        changes[id] = change;
    }
    // Outputs in the sharing group have to be planned together. If A and B are in the group and A
    // becomes Replan while B was Keep, B is raised to Replan too; C outside the group stays Keep,
    // and a member already marked Reopen is left at that.
    const auto ownership = assign_node_owners(graph, graph_needs_monitor(graph));
    const auto group = collect_sharing_outputs(ownership);
    bool touched = false;
    for (const auto& member : group)
        if (auto c = changes.find(member); c != changes.end() && c->second != OutputChange::Keep) touched = true;
    if (touched)
        for (const auto& member : group)
            if (auto c = changes.find(member); c != changes.end() && c->second == OutputChange::Keep) c->second = OutputChange::Replan;
    return changes;
}

namespace {

// The failed speakers the graph keeps on the same device while that device is not listed: opening them again
// would fail the whole build, so they wait as they are for the device (the audio thread reopens them).
std::set<std::string, std::less<>> speakers_waiting_for_their_device(const PipelineRuntime& rt, const RuntimeGraph& graph,
                                                                    PipelineServices& svc) {
    std::set<std::string, std::less<>> out;
    for (const auto& output : graph.outputs) {
        const auto* speaker = std::get_if<OutputSink::Speaker>(&output.sink.value);
        const auto running = rt.outputs.find(output.id);
        if (!speaker || running == rt.outputs.end() || running->second.kind != OutputKind::Speaker) continue;
        const auto& failed = running->second.stream_failed;
        if (!failed || !failed->load(std::memory_order_acquire)) continue;
        // The device is compared with the one the speaker was running on. A speaker that was given
        // another device does not wait, so the ordinary build tries the new one.
        const auto* old_sink = running->second.signature.output ? &running->second.signature.output->value : nullptr;
        const auto* old_speaker = old_sink ? std::get_if<OutputSink::Speaker>(old_sink) : nullptr;
        if (!old_speaker || old_speaker->device_id != speaker->device_id) continue;
        // When the device is found again the speaker is not set aside either, and the normal path
        // deals with it.
        if (!svc.open_cue_output(speaker->device_id)) out.insert(output.id);
    }
    return out;
}

// Works on a copy, so the caller's graph stays whole. Edges into the removed outputs go as well,
// or they would point at nodes that no longer exist.
RuntimeGraph without_outputs(const RuntimeGraph& graph, const std::set<std::string, std::less<>>& left_out) {
    RuntimeGraph out = graph;
    std::erase_if(out.outputs, [&](const RuntimeOutput& output) { return left_out.contains(output.id); });
    std::erase_if(out.edges, [&](const RuntimeEdge& edge) { return left_out.contains(edge.target); });
    return out;
}

// A graph that differs from the running one: what goes away or changes is closed, then the build opens what is
// missing. A failed build leaves an emptied runtime without a graph.
AudioResult apply_changed_graph(PipelineRuntime& rt, const RuntimeGraph& graph, AppHandle app, PipelineServices& svc) {
    drain_all_broadcasts(rt, svc);
    const auto changes = classify_output_changes(rt, graph);

    // The ids are copied first because close_output erases from the map, which would invalidate an
    // iterator over it.
    std::vector<std::string> running;
    for (const auto& [id, output] : rt.outputs) running.push_back(id);
    for (const auto& id : running) {
        auto found = changes.find(id);
        // A running output that the new graph no longer has is treated as Reopen: it is closed
        // here, and the build finds nothing to open for it.
        const OutputChange change = found == changes.end() ? OutputChange::Reopen : found->second;
        if (change == OutputChange::Keep) continue;
        close_slots_of(rt, id, change, svc);
        if (change == OutputChange::Reopen) close_output(rt, id);
    }

    // Both threads were started with fixed lists of readouts and probes, so they are joined before
    // the inputs they may describe are released.
    if (rt.meter_thread) stop_and_join_worker(*rt.meter_thread);
    rt.meter_thread.reset();
    if (rt.watchdog_thread) stop_and_join_worker(*rt.watchdog_thread);
    rt.watchdog_thread.reset();

    const auto new_inputs = input_map(graph);
    // Without a recorded graph the old map is empty, so each running input counts as changed and
    // is closed.
    const auto old_inputs = rt.graph ? input_map(*rt.graph) : decltype(new_inputs){};
    std::vector<std::string> to_close;
    for (const auto& [id, input] : rt.inputs) {
        auto fresh = new_inputs.find(id);
        auto old = old_inputs.find(id);
        // An input survives only when both graphs have it with an equal source; its stream then
        // runs on through the change.
        if (fresh == new_inputs.end() || old == old_inputs.end() || !(*fresh->second == *old->second)) to_close.push_back(id);
    }
    for (const auto& id : to_close) {
        auto it = rt.inputs.find(id);
        InputRuntime input = std::move(it->second);
        rt.inputs.erase(it);
        release_input_runtime(input);
        rt.level_meters.erase(id);
    }

    drain_all_broadcasts(rt, svc);
    AudioResult built = build_pipeline(rt, graph, std::move(app), svc);
    if (!built) {
        // The outputs and inputs closed above cannot be brought back, so what is left is stopped
        // too. With the graph cleared, the next apply cannot take the fast path and builds from
        // nothing.
        stop_pipeline_runtime(rt);
        rt.graph.reset();
        return built;
    }
    rt.graph = graph;
    return {};
}

}  // namespace

AudioResult apply_runtime_graph(PipelineRuntime& rt, const RuntimeGraph& graph, AppHandle app, PipelineServices& svc) {
    if (nothing_changed(rt, graph)) {
        // Recorded even here, because the new graph may differ in details that neither the input
        // sources nor the signatures cover.
        rt.graph = graph;
        return {};
    }
    const auto waiting = speakers_waiting_for_their_device(rt, graph, svc);
    if (waiting.empty()) return apply_changed_graph(rt, graph, std::move(app), svc);
    // The rest of the graph is built around them; they go back beside it, and the runtime records the whole graph.
    std::vector<std::pair<std::string, OutputRuntime>> aside;
    // Once out of the map, these speakers are invisible to the classification and closing steps,
    // which would otherwise close them for being absent from the reduced graph.
    for (const auto& id : waiting) {
        auto it = rt.outputs.find(id);
        aside.emplace_back(id, std::move(it->second));
        rt.outputs.erase(it);
    }
    AudioResult built = apply_changed_graph(rt, without_outputs(graph, waiting), std::move(app), svc);
    if (!built) return built;
    for (auto& [id, output] : aside) rt.outputs.insert_or_assign(id, std::move(output));
    // Replaces the reduced graph recorded by the inner step. Device recovery looks up a failed
    // speaker's device in this graph, so a waiting speaker missing from it would not be reopened.
    rt.graph = graph;
    return {};
}

AudioResult reconcile_running_pipeline(PipelineRuntime& rt, const GraphSpec& spec, AppHandle app, PipelineServices& svc) {
    // Collects the sinks of file recordings in progress, so the graph builder can take them into
    // account when it reads the spec.
    RunningRecorders recorders;
    for (const auto& [id, recorder] : rt.outputs)
        if (recorder.kind == OutputKind::Recorder && recorder.signature.output &&
            std::holds_alternative<OutputSink::FileRecording>(recorder.signature.output->value))
            recorders.emplace(id, *recorder.signature.output);
    auto graph = build_runtime_graph(spec, recorders);
    // A spec that cannot be turned into a graph returns before the runtime is touched, so the
    // present pipeline plays on.
    if (!graph) return std::move(graph).error();
    AudioResult applied = apply_runtime_graph(rt, *graph, app, svc);
    // A failed microphone the graph keeps is looked for again (a failed speaker was replaced by the build).
    if (applied) reopen_lost_inputs(rt, app, svc);
    return applied;
}

// The callbacks capture the shared pointer, so the services live at least as long as the returned
// operations or a copy of them.
PipelineOps pipeline_ops(std::shared_ptr<PipelineServices> services, std::shared_ptr<PluginHost> plugin_host) {
    return PipelineOps{
        .apply_runtime_graph = [services](PipelineRuntime& rt, const RuntimeGraph& graph,
                                          AppHandle app) { return apply_runtime_graph(rt, graph, std::move(app), *services); },
        .reconcile_running_pipeline = [services](PipelineRuntime& rt, const GraphSpec& graph,
                                                 AppHandle app) { return reconcile_running_pipeline(rt, graph, std::move(app), *services); },
        .apply_effect_params = [](PipelineRuntime& rt, const std::string& node_id, const EffectUpdate& update) {
            apply_effect_params(rt.effects, node_id, update, rt.plugin_host);
        },
        .plugin_host = std::move(plugin_host),
        .pipeline_ended =
            [services] {
                // The empty argument means that no receiver is to be kept once the pipeline has
                // ended; without remote services there is nothing to do.
                if (RemoteStreamServices* remote = services->remote_streams()) remote->retain_net_receivers({});
            },
        .recover_devices = [services](PipelineRuntime& rt,
                                      const AppHandle& app) { recover_lost_devices(rt, app, *services); },
        .recovery_period = DEVICE_RECOVERY_PERIOD,
    };
}

PipelineOps pipeline_ops(PipelineServices& services) {
    // A handle that shares no ownership: the caller keeps `services` alive.
    return pipeline_ops(std::shared_ptr<PipelineServices>(std::shared_ptr<void>(), &services), nullptr);
}

}  // namespace tessel
