// What the meter tick spends writing a spectrum's scope payload each pass (a 4096-sample window of a tone and
// noise, as the page receives it), beside its anchor: the same samples written by the standard library's
// fixed-point conversion, trailing zeros dropped, which gives the same text. And what the desktop shell's batch
// spends on it: the window as its text, read back into the samples' base64 (what the batch did with the meter
// tick's text), beside the window's samples read back without a text, which makes the same batch.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "engine/monitor/meter_tick.h"
#include "shell/event_batch.h"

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

// The window taken into the shell's batch: written as text and read back (as the meter tick and the batch did it),
// or its samples read back with no text (the same batch).
template <bool AS_TEXT>
void BM_ScopeWindowIntoTheBatch(benchmark::State& state) {
    const auto tap = spectrum_tap();
    shell::EventBatch batch;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto payload = ScopePayload::of(*tap, read_waveform_ring(*tap));
        if constexpr (AS_TEXT)
            batch.add("audio://scope", payload->text());
        else
            batch.add_samples("audio://scope", *payload);
        bytes = batch.take().samples.size();
    }
    state.counters["samples_bytes"] = double(bytes);
}
void BM_ScopeWindowIntoTheBatchAsText(benchmark::State& state) { BM_ScopeWindowIntoTheBatch<true>(state); }
void BM_ScopeWindowIntoTheBatchAsSamples(benchmark::State& state) { BM_ScopeWindowIntoTheBatch<false>(state); }

// Run with --benchmark_repetitions=N for the min, median and max of N runs.
double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double most(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_ScopeSamplesThroughToChars)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", least)->ComputeStatistics("max", most);
BENCHMARK(BM_ScopeEventText)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", least)->ComputeStatistics("max", most);
BENCHMARK(BM_ScopeWindowIntoTheBatchAsText)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", least)->ComputeStatistics("max", most);
BENCHMARK(BM_ScopeWindowIntoTheBatchAsSamples)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", least)->ComputeStatistics("max", most);

}  // namespace
}  // namespace tessel
