// The stream source's block as a sink thread runs it: one pull_stream_block into a stereo block per iteration,
// with the producers pushing what their clock owes it first (0.07 % fast, so the drift ratio keeps moving). Arg 0
// is the number of stereo peers (two lanes each, in step); arg 1 the output rate (48000: the lanes' base ratio is
// 1; 44100: every conversion resamples). Time per block against the 21.3 ms a 1024-frame block lasts at 48 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "streams/incoming_stream_registry.h"
#include "streams/stream_source.h"

namespace tessel {
namespace {

void BM_PullStreamBlock(benchmark::State& state) {
    const auto peers = static_cast<std::size_t>(state.range(0));
    const auto output_rate = static_cast<std::uint32_t>(state.range(1));
    IncomingStreamRegistry registry(LAN_STREAM_JITTER, 48000);
    auto source = registry.attach_stream_source(output_rate, true);
    std::vector<std::shared_ptr<StreamProducer>> producers;
    for (std::size_t p = 0; p < peers; ++p)
        for (const char* lane : {":0", ":1"})
            producers.push_back(registry.register_stream_producer("peer" + std::to_string(p) + lane, 0));
    const double per_block = 1024.0 * 48000.0 / double(output_rate) * 1.0007;
    std::vector<float> samples(4096), block(2048);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(0.3 * std::sin(double(i) * 0.0571));
    std::uint16_t sequence = 0;
    double owed = 3000.0;
    auto feed = [&] {
        owed += per_block;
        const auto n = static_cast<std::size_t>(owed);
        owed -= double(n);
        for (auto& producer : producers) producer->push_stream_frame(sequence, 1, std::span(samples).first(n));
        ++sequence;
    };
    // Past priming and the converters' start, into the steady state.
    for (int i = 0; i < 200; ++i) {
        feed();
        source.pull_stream_block(block);
    }
    for (auto _ : state) {
        feed();
        source.pull_stream_block(block);
        benchmark::DoNotOptimize(block.data());
    }
    state.counters["ratio"] = source.ratio();
    state.counters["target"] = source.target();
}
BENCHMARK(BM_PullStreamBlock)->Args({1, 48000})->Args({1, 44100})->Args({4, 48000})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessel
