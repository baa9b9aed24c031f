// What the meter tick spends writing a spectrum's scope payload each pass (a 4096-sample window of a tone and
// noise, as the page receives it), beside its anchor: the same samples written by the standard library's
// fixed-point conversion, trailing zeros dropped, which gives the same text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "engine/monitor/meter_tick.h"

namespace tessel {
namespace {

constexpr std::size_t WINDOW = SPECTRUM_RING_FRAMES;

std::shared_ptr<ScopeTap> spectrum_tap() {
    auto tap = new_scope_ring("spectrum", 48000, WINDOW);
    tap->ring->channels = 1;
    unsigned noise = 12345;
    for (std::size_t n = 0; n < WINDOW; ++n) {
        noise = noise * 1664525u + 1013904223u;
        tap->ring->buffer[n] = 0.5f * std::sin(0.0576f * float(n)) + float(noise >> 8) / float(1u << 24) * 0.01f;
    }
    return tap;
}

void BM_ScopeEventText(benchmark::State& state) {
    const auto tap = spectrum_tap();
    const auto readout = read_waveform_ring(*tap);
    std::string text;
    for (auto _ : state) {
        write_scope_event(*tap, readout, text);
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = double(text.size());
}

// Anchor: the samples alone through std::to_chars, as the payload's text had them written.
void BM_ScopeSamplesThroughToChars(benchmark::State& state) {
    const auto tap = spectrum_tap();
    const auto readout = read_waveform_ring(*tap);
    std::string text;
    text.reserve(WINDOW * 10);
    for (auto _ : state) {
        text.clear();
        for (float v : readout.samples) {
            char digits[64];
            char* end = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, SCOPE_SAMPLE_DECIMALS).ptr;
            while (end[-1] == '0') --end;
            text.append(digits, end);
            if (end[-1] == '.') text += '0';
            text += ',';
        }
        benchmark::DoNotOptimize(text.data());
    }
}

// Run with --benchmark_repetitions=N for the min, median and max of N runs.
double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double most(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_ScopeSamplesThroughToChars)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", least)->ComputeStatistics("max", most);
BENCHMARK(BM_ScopeEventText)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", least)->ComputeStatistics("max", most);

}  // namespace
}  // namespace tessel
