// Measures document reading and validation: a typical editor graph from text to runtime graph, and long
// chains that stress the walk, the role lookups and the per-node record readers.
#include <benchmark/benchmark.h>

#include "core/json_parse.h"
#include "graph/build_runtime_graph.h"
#include "graph/effect_data.h"
#include "graph/graph_spec.h"

namespace {

using namespace tessel;

// Times the way from JSON text to a runtime graph, and one record reader on its own. One benchmark
// takes TYPICAL through parse_json, read_graph_spec and build_runtime_graph, another hands
// build_runtime_graph a spec that chain made in memory, and the last reads a compressor record
// from parsed JSON. TYPICAL has ten nodes and nine edges: the limiter feeds four nodes, and the
// file enters the compressor by its sidechain.
const char* TYPICAL = R"({"nodes":[
 {"id":"mic","kind":"microphone","position":{"x":0,"y":0},"data":{"deviceId":"Mic"}},
 {"id":"file","kind":"audioFile","data":{"filePath":"/tmp/bed.wav","volume":0.5,"autoStart":true}},
 {"id":"gate","kind":"noiseGate","data":{"thresholdDb":-50,"rangeDb":-60,"attackMs":1,"holdMs":50,"releaseMs":100}},
 {"id":"eq","kind":"eq","data":{"gainsDb":[0,1,2,3,4,5,4,3,2,1]}},
 {"id":"comp","kind":"compressor","data":{"thresholdDb":-20,"ratio":4,"attackMs":5,"releaseMs":100,"kneeDb":6,"makeupDb":3}},
 {"id":"lim","kind":"limiter","data":{"ceilingDb":-1,"lookaheadMs":5,"releaseMs":50}},
 {"id":"meter","kind":"levelMeter","data":{}},
 {"id":"lufs","kind":"lufsMeter","data":{}},
 {"id":"spk","kind":"speaker","data":{"deviceId":"Out"}},
 {"id":"net","kind":"netSender","data":{"targetIp":"192.168.1.20","port":5004,"codec":"opus","opusBitrate":96000,"opusApplication":"audio"}}],
 "edges":[
 {"id":"1","source":"mic","target":"gate"},{"id":"2","source":"gate","target":"eq"},{"id":"3","source":"eq","target":"comp"},
 {"id":"4","source":"file","target":"comp","targetHandle":"sidechain"},{"id":"5","source":"comp","target":"lim"},
 {"id":"6","source":"lim","target":"meter"},{"id":"7","source":"lim","target":"lufs"},{"id":"8","source":"lim","target":"spk"},
 {"id":"9","source":"lim","target":"net"}]})";

void BM_TypicalGraphFromText(benchmark::State& state) {
    for (auto _ : state) {
        // The first two results are dereferenced without a test, so TYPICAL has to remain text
        // that both steps accept.
        auto document = parse_json(TYPICAL);
        auto graph = read_graph_spec(*document);
        auto runtime = build_runtime_graph(*graph, {});
        benchmark::DoNotOptimize(runtime);
    }
}
BENCHMARK(BM_TypicalGraphFromText);

// Builds one unbranched line of nodes: length 4 gives the microphone n0, the gains n1 and n2, the
// speaker n3 and the edges e0 to e2. The length must be at least 2, since with 1 both ends would
// be called n0.
GraphSpec chain(std::size_t length) {
    GraphSpec graph;
    graph.nodes.push_back({"n0", NodeKind::Microphone, {{"deviceId", "Mic"}}});
    for (std::size_t i = 1; i + 1 < length; ++i) {
        graph.nodes.push_back({"n" + std::to_string(i), NodeKind::Gain, {{"gainDb", 0}}});
    }
    graph.nodes.push_back({"n" + std::to_string(length - 1), NodeKind::Speaker, {{"deviceId", "Out"}}});
    for (std::size_t i = 0; i + 1 < length; ++i) {
        graph.edges.push_back({"e" + std::to_string(i), "n" + std::to_string(i), std::nullopt, "n" + std::to_string(i + 1),
                               std::nullopt});
    }
    return graph;
}

void BM_ValidateChain(benchmark::State& state) {
    // Built ahead of the loop, so making the nodes and their strings is not timed.
    const GraphSpec graph = chain(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto runtime = build_runtime_graph(graph, {});
        benchmark::DoNotOptimize(runtime);
    }
    // Items are nodes, which makes the two lengths comparable: a cost that grows in step with the
    // chain keeps the rate level, while a quadratic one would cut it about a hundredfold at
    // 100000.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ValidateChain)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReadCompressorData(benchmark::State& state) {
    // Parsed once beforehand, so the loop times only the reading of ready JSON values into the
    // record.
    const nlohmann::json data = nlohmann::json::parse(
        R"({"thresholdDb":-20,"ratio":4,"attackMs":5,"releaseMs":100,"kneeDb":6,"makeupDb":3,"bypassed":false,"label":"x"})");
    for (auto _ : state) {
        auto record = read_compressor_data(data);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_ReadCompressorData);

}  // namespace
