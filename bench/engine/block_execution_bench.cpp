// Block execution cost per 1024-frame block: passthrough, a five-node chain, and eight outputs sharing one
// upstream node through tap rings (all eight plans per iteration).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "effects/param_cell.h"
#include "engine/plan/effect_node_builder.h"
#include "engine/plan/plan_output_dag.h"
#include "engine/rt/run_plan_block.h"

namespace tessel {
namespace {

// A gain-like processor standing in for an effect: one multiply per sample.
class ScaleProcessor final : public NodeProcessor {
public:
    // Scales the block in place and ignores the second span. Five in a row turn 0.25 into about
    // 0.24875.
    void process(std::span<float> block, std::span<const float>) override {
        for (float& x : block) x *= 0.999f;
    }
};

class ScaleBuilder final : public EffectNodeBuilder {
public:
    // Ignores its arguments, so each effect node gets the same one-multiply processor whatever its
    // settings say. The figures therefore show the cost of running the plan rather than that of
    // real effects.
    BuiltNode build(const EffectSettings&, const std::string&, std::uint32_t, bool, bool, std::uint32_t) override {
        BuiltNode n;
        n.processor = std::make_unique<ScaleProcessor>();
        n.bypass = new_flag_cell(false);
        return n;
    }
};

// Owns what a plan request only points to: the graph, the builder and the list that receives the
// capture producers. The graph must be complete before plan is called.
struct Bench {
    RuntimeGraph graph;
    ScaleBuilder effects;
    std::vector<std::pair<std::string, SampleRingProducer>> producers;

    PlanBuild plan(const std::string& output, NodeMap<CutSource> cuts = {}) {
        PlanRequest r;
        r.output_id = output;
        r.sample_rate = 48000;
        r.graph = &graph;
        // The microphone runs at the output's rate, so the request itself calls for no rate
        // conversion.
        r.input_rates["mic"] = 48000;
        r.capture_producers = &producers;
        r.effects = &effects;
        r.cuts = std::move(cuts);
        auto b = plan_output_dag(std::move(r));
        // A bench without a plan has nothing to measure, so a failed build ends the process.
        if (!b) std::abort();
        return std::move(*b);
    }
};

RuntimeGraph chain_graph(int effects) {
    RuntimeGraph g;
    g.inputs.push_back({"mic", InputSource{InputSource::Microphone{"mic"}}});
    // prev is the node the next edge starts from. With 0 effects it is still the microphone at the
    // end, giving the single edge mic to spk; with 5 there are six edges through fx0 to fx4.
    std::string prev = "mic";
    for (int i = 0; i < effects; ++i) {
        const std::string id = "fx" + std::to_string(i);
        g.nodes.push_back({id, EffectSettings{EffectSettings::Gain{}}});
        g.edges.push_back({prev, id, {}, {}, false});
        prev = id;
    }
    g.outputs.push_back({"spk", OutputSink{OutputSink::Speaker{"out"}}});
    g.edges.push_back({prev, "spk", {}, {}, false});
    return g;
}

void run_chain(benchmark::State& state, int effects) {
    Bench b;
    b.graph = chain_graph(effects);
    auto built = b.plan("spk");
    // Planning fills producers, so this must come after it; at throws if no capture was added.
    auto& capture = b.producers.at(0).second;
    // 2048 samples are 1024 stereo frames.
    std::vector<float> in(2048, 0.25f), out(2048);
    for (auto _ : state) {
        // One block goes in for each block run, so the plan has fresh input every time.
        capture.write(in.data(), in.size());
        run_plan_block(built.plan, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    // Rate and invert together give elapsed seconds per iteration: 1000000 iterations in 2 s come
    // out as 2e-6.
    state.counters["ns_per_block"] = benchmark::Counter(double(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Passthrough(benchmark::State& state) { run_chain(state, 0); }
void BM_FiveEffectChain(benchmark::State& state) { run_chain(state, 5); }

void BM_EightOutputsShareOneNode(benchmark::State& state) {
    Bench b;
    b.graph.inputs.push_back({"mic", InputSource{InputSource::Microphone{"mic"}}});
    b.graph.nodes.push_back({"shared", EffectSettings{EffectSettings::Gain{}}});
    b.graph.edges.push_back({"mic", "shared", {}, {}, false});
    for (int i = 0; i < 8; ++i) {
        const std::string id = "spk" + std::to_string(i);
        b.graph.outputs.push_back({id, OutputSink{OutputSink::Speaker{id}}});
        b.graph.edges.push_back({"shared", id, {}, {}, false});
    }
    std::vector<PlanBuild> plans;
    // The first plan has no cuts, so it contains the shared node itself and becomes the one that
    // feeds the others.
    plans.push_back(b.plan("spk0"));
    auto& owner = std::get<NodeStep>(plans[0].plan.steps[plans[0].node_index.at("shared").step]);
    // Starts at 1 because spk0 owns the node. Each of the other seven gets its own ring of one
    // second of stereo: the writing end becomes a tap on the owner's step, the reading end
    // replaces the shared node in the reader's plan.
    for (int i = 1; i < 8; ++i) {
        auto [prod, cons] = new_sample_ring(2 * 48000);
        owner.taps.push_back({std::move(prod), "reader"});
        NodeMap<CutSource> cuts;
        cuts["shared"] = CutSource{"shared", std::move(cons), 48000, 2};
        plans.push_back(b.plan("spk" + std::to_string(i), std::move(cuts)));
    }
    // Taken after the last plan is built, since another entry added to producers could move the
    // elements and leave the reference dangling.
    auto& capture = b.producers.at(0).second;
    std::vector<float> in(2048, 0.25f), out(2048);
    for (auto _ : state) {
        capture.write(in.data(), in.size());
        // The order matters: plans[0] runs first and fills the seven rings that the later plans
        // read in the same iteration. They all overwrite the same out, as only the time counts.
        for (auto& p : plans) run_plan_block(p.plan, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_block"] = benchmark::Counter(double(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Passthrough);
BENCHMARK(BM_FiveEffectChain);
BENCHMARK(BM_EightOutputsShareOneNode);

}  // namespace
}  // namespace tessel
