// Output planning: reachable set, deterministic topological order (sorted ready list, greatest id first, then
// always the most recently readied), steps with latency compensation, and the output's delivery.
#include "engine/plan/plan_output_dag.h"

#include <algorithm>
#include <set>

#include "engine/rt/mix_into.h"
#include "engine/plan/planning_functions.h"
#include "engine/plan/resolve_plan_indices.h"
#include "engine/plan/ring_source_builder.h"
#include "engine/plan/source_steps.h"

namespace tessel {

namespace {

// Capacity requested for each channel's ring of a network or WebRTC sink. With one ring per
// channel, 96000 samples hold 2 seconds at 48000 Hz.
constexpr std::size_t SINK_RING_SAMPLES = 96000;

// Kinds that get a single processor over all channels. Every other kind is split into channel
// pairs by `build_node`, unless the builder reports that the instance takes all channels.
bool runs_whole_buffer(const EffectSettings& s) {
    return std::holds_alternative<EffectSettings::LevelMeter>(s.value) ||
           std::holds_alternative<EffectSettings::Waveform>(s.value) ||
           std::holds_alternative<EffectSettings::Spectrum>(s.value);
}

// Working state of one planning call.
struct Planner {
    PlanRequest& req;
    const RuntimeGraph& graph;
    std::vector<PlanStep> steps;
    // Holds only ids that already have a step. Because ids are planned sources first, a missing id
    // means the source produces no step, and `edges_into` then leaves its edges out.
    NodeMap<std::size_t> step_index;
    // Runs parallel to `steps`, as does `step_channels`. The value is the total delay at the
    // step's output, inputs included, not the step's own share.
    std::vector<std::uint64_t> step_latency;
    std::vector<std::uint64_t> step_channels;
    PlanBuild build;

    std::optional<std::size_t> step_of(const std::string& id) const {
        auto it = step_index.find(id);
        if (it == step_index.end()) return std::nullopt;
        return it->second;
    }

    // Sole place where a step becomes visible to later nodes. The step and its two parallel
    // entries are appended together, so one index serves all three vectors.
    void record(PlanStep step, std::uint64_t latency, std::uint64_t channels, const std::string& id) {
        steps.push_back(std::move(step));
        step_index[id] = steps.size() - 1;
        step_latency.push_back(latency);
        step_channels.push_back(channels);
    }

    // Edges into `target` whose source has a step, as step inputs; delays line them up with the slowest source.
    std::vector<StepInput> bind_inputs(const std::vector<const RuntimeEdge*>& edges, std::uint64_t reference) {
        std::vector<StepInput> out;
        for (const auto* e : edges) {
            // Dereferenced unchecked, so `edges` must come from `edges_into`, which keeps only
            // sources that have a step.
            const std::size_t src = *step_of(e->source);
            StepInput in{e->source_handle, e->target_handle, src, std::nullopt};
            // Unsigned subtraction: `reference` must be at least the latency of every source in
            // `edges`, or the lag wraps to a huge value. With sources at 0 and 240 and a reference
            // of 240, the first edge gets a 240-frame delay and the second gets none.
            const std::uint64_t lag = reference - step_latency[src];
            if (lag > 0)
                in.delay = new_compensation_delay(lag, edge_channel_count(steps, step_channels, src, e->source_handle));
            out.push_back(std::move(in));
        }
        return out;
    }

    // Gives 0 for an empty list, so a node without inputs starts at latency 0.
    std::uint64_t max_latency(const std::vector<const RuntimeEdge*>& edges) const {
        std::uint64_t m = 0;
        for (const auto* e : edges) m = std::max(m, step_latency[*step_of(e->source)]);
        return m;
    }

    // With `sidechain` absent, both kinds of edge are returned, which is how outputs collect
    // theirs. The pointers refer into `graph.edges`, so the graph must stay unchanged while they
    // are in use.
    std::vector<const RuntimeEdge*> edges_into(const std::string& target, std::optional<bool> sidechain) const {
        std::vector<const RuntimeEdge*> out;
        for (const auto& e : graph.edges)
            if (e.target == target && step_of(e.source) && (!sidechain || e.sidechain == *sidechain))
                out.push_back(&e);
        return out;
    }

    void build_node(const RuntimeEffectNode& node) {
        const auto main = edges_into(node.id, false);
        const auto side = edges_into(node.id, true);
        // Main and sidechain inputs share one reference, so the sidechain signal stays aligned in
        // time with the audio it acts on.
        std::uint64_t max_input_latency = std::max(max_latency(main), max_latency(side));

        std::uint64_t channels = 0;
        // A node with nothing on its main input still gets a stereo buffer. The handle checks
        // below can widen it further.
        if (main.empty()) {
            channels = 2;
        } else {
            for (const auto* e : main)
                channels = std::max(channels, edge_channel_count(steps, step_channels, *step_of(e->source),
                                                                 e->source_handle));
        }
        // A target handle can address channels beyond the width of its source. A handle with first
        // channel 2 and width 2 needs 4 channels, even if the edge carries fewer.
        for (const auto* e : main)
            if (e->target_handle)
                if (auto h = parse_channel_handle(*e->target_handle)) channels = std::max(channels, h->first + h->width);
        // Outgoing handles count too, so that a channel read by a later step exists in this node's
        // buffer.
        for (const auto& e : graph.edges)
            if (e.source == node.id && e.source_handle)
                if (auto x = channel_extent(*e.source_handle)) channels = std::max(channels, *x);
        if (channels == 0) channels = 1;

        // Checked only once the width is settled, so a passed-through node gets the same buffer
        // size as a metered one. Returning here means the effect builder is never called for it.
        if (req.pass_through.contains(node.id)) {
            build_pass(node, channels, main, max_input_latency);
            return;
        }
        const bool live = req.live;
        // The primary instance is built first, with the full channel count. Controls, bypass cell
        // and read-outs are registered from this instance alone.
        BuiltNode first = req.effects->build(node.settings, node.id, req.sample_rate, live, true,
                                             std::uint32_t(channels));
        if (first.control) build.effect_controls.emplace_back(node.id, std::move(*first.control));
        if (first.bypass_is_new) build.new_bypass_cells.emplace_back(node.id, first.bypass);
        if (first.level_meter) build.level_meters.push_back(first.level_meter);
        if (first.loudness) build.loudness_meters.push_back(first.loudness);
        if (first.gain_reduction) build.gain_reduction_cells.push_back(*first.gain_reduction);
        if (first.scope) build.scopes.push_back(first.scope);

        NodeStep step;
        step.whole_buffer = first.takes_all_channels || runs_whole_buffer(node.settings);
        // Has to be read before the processor is moved into the step. A missing processor counts
        // as 0.
        const std::uint64_t own_latency = first.processor ? first.processor->latency_frames() : 0;
        step.bypass = first.bypass;
        step.processors.push_back(std::move(first.processor));
        if (!step.whole_buffer) {
            // Rounds up, so an odd last channel gets its own instance. 5 channels give 3 pairs and
            // therefore 2 extra instances; 1 or 2 channels give 1 pair and no extras.
            const std::uint64_t pairs = (channels + 1) / 2;
            for (std::uint64_t p = 1; p < pairs; ++p)
                step.processors.push_back(
                    req.effects->build(node.settings, node.id, req.sample_rate, live, false, 2).processor);
        }
        step.inputs = bind_inputs(main, max_input_latency);
        step.sidechain_inputs = bind_inputs(side, max_input_latency);
        // Delays add up along the path: inputs aligned at 240 frames plus an own latency of 120
        // record 360 for the nodes downstream.
        finish_node(std::move(step), node, channels, own_latency + max_input_latency);
    }

    // An analysis node another plan meters: its inputs summed and passed on as they are (an analysis node's audio
    // is its input), with no processor and no read-out of its own.
    void build_pass(const RuntimeEffectNode& node, std::uint64_t channels, const std::vector<const RuntimeEdge*>& main,
                    std::uint64_t max_input_latency) {
        // No processor is added, so the recorded latency is just that of the aligned inputs.
        NodeStep step;
        step.whole_buffer = true;
        step.inputs = bind_inputs(main, max_input_latency);
        finish_node(std::move(step), node, channels, max_input_latency);
    }

    // Shared tail of both node paths. Inputs must already be bound, because the presence of
    // sidechain inputs decides whether a sidechain buffer is allocated.
    void finish_node(NodeStep step, const RuntimeEffectNode& node, std::uint64_t channels, std::uint64_t latency) {
        std::vector<std::string> handles;
        for (const auto& h : outgoing_handles_sorted(graph, node.id))
            if (is_channel_handle(h)) handles.push_back(h);
        step.named_outputs = channel_named_outputs(handles);
        // Buffers get their full size during planning: one block per channel for the node, and two
        // channels' worth for each scratch buffer.
        step.buffer.assign(channels * BLOCK_FRAMES, 0.0f);
        step.scratch.assign(2 * BLOCK_FRAMES, 0.0f);
        step.sidechain_scratch.assign(2 * BLOCK_FRAMES, 0.0f);
        if (!step.sidechain_inputs.empty()) step.sidechain_buffer.emplace(channels * BLOCK_FRAMES, 0.0f);
        record(std::move(step), latency, channels, node.id);
        // Must follow `record`, since `steps.size() - 1` is this node's index only once the step
        // has been appended.
        build.node_index[node.id] = NodeIndexEntry{steps.size() - 1, channels};
    }

    // Covers every recorded step, not just those wired directly to the output.
    std::uint64_t largest_step_latency() const {
        std::uint64_t m = 0;
        for (auto l : step_latency) m = std::max(m, l);
        return m;
    }

    template <typename Sink>
    RingSink build_ring_sink(const Sink& sink, std::vector<SampleRingConsumer>& consumers, std::uint64_t& latency) {
        // Dereferences `output_id`, so this may be called only for a real output, never for the
        // monitor.
        const auto edges = edges_into(*req.output_id, std::nullopt);
        latency = max_latency(edges);
        RingSink rs;
        rs.inputs = bind_inputs(edges, latency);
        // Keeps at least one port and at most 255: a configured 0 becomes 1, and 300 becomes 255.
        const std::uint64_t n = std::clamp<std::uint64_t>(sink.channels, 1, 255);
        for (std::uint64_t k = 1; k <= n; ++k) {
            rs.ports.push_back({"ch" + std::to_string(k), FixedBuffer(BLOCK_FRAMES)});
            // Each ring is split: the producer stays with the sink step, while the consumer goes
            // to the caller in channel order, `ch1` first.
            auto [prod, cons] = new_sample_ring(SINK_RING_SAMPLES);
            rs.rings.push_back(std::move(prod));
            consumers.push_back(std::move(cons));
        }
        return rs;
    }
};

}  // namespace

std::string plan_output_name(const std::optional<std::string>& output_id) {
    return output_id ? "out=" + *output_id : std::string("monitor");
}

std::vector<std::string> reachable_node_order(const RuntimeGraph& graph, const std::vector<std::string>& start,
                                              const NodeMap<CutSource>& cuts, bool& cycle) {
    // Reachable set: last-in first-out walk, not through cut nodes.
    std::set<std::string, std::less<>> reachable;
    std::vector<std::string> stack = start;
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        // A node reached by several paths, or listed twice in `start`, is expanded once. This also
        // ends the walk when the graph contains a cycle.
        if (!reachable.insert(id).second) continue;
        // The cut node itself stays in the set and gets a step; only its upstream is left out.
        if (cuts.count(id)) continue;
        for (const auto& e : graph.edges)
            if (e.target == id) stack.push_back(e.source);
    }
    // In-degrees over edges whose two ends are reachable (parallel edges count once each).
    std::map<std::string, std::size_t, std::less<>> in_degree;
    // Every reachable id needs an entry, even at 0, because the ready list is seeded from this
    // map.
    for (const auto& id : reachable) in_degree[id] = 0;
    // Edges from unreachable sources must not count. A cut node's upstream may be outside the set,
    // and counting those edges would keep the node from ever becoming ready.
    for (const auto& e : graph.edges)
        if (reachable.count(e.source) && reachable.count(e.target)) ++in_degree[e.target];
    // Ready list sorted ascending; take the last; newly readied ids are appended.
    std::vector<std::string> ready;
    for (const auto& [id, n] : in_degree)
        if (n == 0) ready.push_back(id);
    std::vector<std::string> order;
    // With `a` and `b` ready, `b` is taken first. If that readies `c`, the list is `a`, `c`, so
    // the final order is `b`, `c`, `a`.
    while (!ready.empty()) {
        std::string id = std::move(ready.back());
        ready.pop_back();
        for (const auto& e : graph.edges)
            if (e.source == id && reachable.count(e.target))
                if (--in_degree[e.target] == 0) ready.push_back(e.target);
        order.push_back(std::move(id));
    }
    // Nodes on a cycle, or downstream of one, never reach in-degree 0 and so are missing from
    // `order`.
    cycle = order.size() < reachable.size();
    return order;
}

// Orders the upstream nodes, records a step for each, then attaches the delivery: a ring sink step
// for network and WebRTC outputs, feeds for other outputs, and neither for the monitor. A cycle or
// a source that cannot be built ends planning with an error.
Expected<PlanBuild, AudioError> plan_output_dag(PlanRequest request) {
    const RuntimeGraph& graph = *request.graph;
    Planner p{request, graph, {}, {}, {}, {}, {}};

    std::vector<std::string> start;
    if (request.output_id) {
        for (const auto& e : graph.edges)
            if (e.target == *request.output_id) start.push_back(e.source);
    } else {
        start = monitor_seed_ids(graph);
    }
    bool cycle = false;
    const auto order = reachable_node_order(graph, start, request.cuts, cycle);
    if (cycle)
        return Unexpected(AudioError::validation("internal: topo sort failed for output " +
                                                 (request.output_id ? *request.output_id : std::string("<monitor>"))));

    // The extra slot is for the ring sink step, which is not part of `order`.
    p.steps.reserve(order.size() + 1);
    for (const auto& id : order) {
        // Cuts are looked up before inputs and nodes, so a cut id is read from its cut source even
        // when the graph also has a node with that id.
        if (auto cut = request.cuts.find(id); cut != request.cuts.end()) {
            auto source = build_cut_source(id, std::move(cut->second), request);
            request.cuts.erase(cut);
            if (!source) return Unexpected(std::move(source).error());
            if (source->probe) p.build.source_probes.push_back(std::move(*source->probe));
            // Cut sources and inputs are recorded at latency 0, so compensation in this plan
            // counts from them.
            p.record(std::move(source->step), 0, source->channels, id);
            continue;
        }
        auto input = std::find_if(graph.inputs.begin(), graph.inputs.end(), [&](const auto& i) { return i.id == id; });
        if (input != graph.inputs.end()) {
            auto source = build_input_source(*input, request);
            if (!source) return Unexpected(std::move(source).error());
            if (source->probe) p.build.source_probes.push_back(std::move(*source->probe));
            p.record(std::move(source->step), 0, source->channels, id);
            continue;
        }
        auto node = std::find_if(graph.nodes.begin(), graph.nodes.end(), [&](const auto& n) { return n.id == id; });
        // An id that is neither a cut, an input nor a node gets no step, and its edges are skipped
        // later.
        if (node != graph.nodes.end()) p.build_node(*node);
    }

    ProcessingPlan& plan = p.build.plan;
    plan.sample_rate = request.sample_rate;
    plan.channels = 2;
    // Stays null for the monitor and for an id that names no output; neither then takes the ring
    // sink branch.
    const RuntimeOutput* output = nullptr;
    if (request.output_id)
        for (const auto& o : graph.outputs)
            if (o.id == *request.output_id) output = &o;

    const auto* net = output ? std::get_if<OutputSink::NetSender>(&output->sink.value) : nullptr;
    const auto* rtc = output ? std::get_if<OutputSink::WebRtc>(&output->sink.value) : nullptr;
    if (net || rtc) {
        std::vector<SampleRingConsumer> consumers;
        std::uint64_t latency = 0;
        RingSink sink = net ? p.build_ring_sink(*net, consumers, latency) : p.build_ring_sink(*rtc, consumers, latency);
        // Appended without `record`, as no later step reads from a sink. From here on `steps` is
        // one longer than its parallel vectors.
        p.steps.emplace_back(std::move(sink));
        if (net && request.remote) request.remote->start_net_sender(*net, std::move(consumers));
        if (rtc && request.webrtc) request.webrtc->attach_send_role(*rtc, std::move(consumers), request.sample_rate);
        plan.latency_frames = latency;
    } else if (request.output_id) {
        const auto edges = p.edges_into(*request.output_id, std::nullopt);
        const std::uint64_t reference = p.max_latency(edges);
        // Direct outputs get no step of their own. Each aligned edge becomes a feed, and one
        // without a parsable target handle has no `target`.
        for (auto& in : p.bind_inputs(edges, reference)) {
            OutputFeed feed;
            feed.target = in.target_handle ? parse_channel_handle(*in.target_handle) : std::nullopt;
            feed.source_handle = std::move(in.source_handle);
            feed.source_step = in.source_step;
            feed.delay = std::move(in.delay);
            plan.output_feeds.push_back(std::move(feed));
        }
        plan.latency_frames = p.largest_step_latency();
    } else {
        plan.latency_frames = p.largest_step_latency();
    }
    // Steps are moved only now because binding the delivery edges still needed them. Index
    // resolution follows, as it works on the finished plan.
    plan.steps = std::move(p.steps);
    resolve_plan_indices(plan);

    OutputProbe& probe = p.build.output_probe;
    probe.name = plan_output_name(request.output_id);
    probe.output_id = request.output_id.value_or(std::string(MONITOR_OUTPUT_ID));
    probe.block_counter = plan.block_counter;
    probe.log = plan.log;
    probe.channels = 2;
    probe.sample_rate = request.sample_rate;
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return.
    return std::move(p.build);
}

}  // namespace tessel
