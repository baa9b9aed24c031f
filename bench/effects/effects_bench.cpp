// Cost of one 1024-frame stereo block at 48 kHz for every built-in effect and for a voice chain
// (noise gate, equaliser, compressor, de-esser, limiter), built and run as the plan runner does.
// After the usual output a table gives ns per block and the share of one core per real-time second
// (the median when run with --benchmark_repetitions=N). Every time includes an 8 KB copy of the
// source block (about 0.1 us), which the mute effect's figure shows on its own. --portable_kernels
// keeps the kernels off their AVX2 and AVX-512 variants, to measure what processors without them run;
// --avx2_kernels keeps them off AVX-512 only. The
// libebur128 rows are the loudness meter's reference library on the same blocks.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "effects/block.h"
#include "effects/build_effect.h"
#include "core/cpu_features.h"
#include "effects/process_effect_block.h"

namespace tessel {
namespace {

std::vector<float> noise_block(unsigned seed) {
    std::vector<float> block(STEREO_BLOCK_SAMPLES);
    for (auto& x : block) {
        seed = seed * 1664525u + 1013904223u;
        x = (static_cast<float>((seed >> 9) & 0xffff) / 65536.0f - 0.5f) * 0.5f;
    }
    return block;
}

void run_chain(benchmark::State& state, const std::vector<EffectSettings>& chain, bool offload = false) {
    log::set_console(false);
    EffectHandleRegistry registry;
    std::vector<EffectKind> instances;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        instances.push_back(build_effect(chain[i], "n" + std::to_string(i), 48000, offload, true, 2, registry).processor);
    }
    // The source and the block a whole number of pages apart: the C library copies blocks of this size with
    // `rep movsb`, which some processors (AMD Zen 3 among them) run several times slower when the destination lies
    // a few bytes past the source modulo a page, as two vectors allocated one after the other do. That way the
    // block's restoring took 2.7 us on such a machine, instead of about 0.1 us, and counted against every figure.
    struct alignas(4096) Buffers {
        float source[STEREO_BLOCK_SAMPLES];
        float block[STEREO_BLOCK_SAMPLES];
    };
    static_assert(sizeof(Buffers::source) % 4096 == 0);
    const auto buffers = std::make_unique<Buffers>();
    const auto source = noise_block(1);
    std::copy(source.begin(), source.end(), buffers->source);
    for (auto _ : state) {
        std::memcpy(buffers->block, buffers->source, sizeof buffers->block);
        for (auto& fx : instances) process_effect_block(fx, buffers->block, STEREO_BLOCK_SAMPLES);
        benchmark::DoNotOptimize(buffers->block);
        benchmark::ClobberMemory();
    }
}

EffectSettings gate() { return {NoiseGateData{-40, -40, 1, 50, 200, false}}; }
EffectSettings eq() {
    EqData data{};
    data.gains_db = {0, 0, 2, 0, -3, 0, 3, 2, 0, 0};
    return {data};
}
EffectSettings compressor() { return {CompressorData{-18, 3, 10, 100, 6, 0, false}}; }
EffectSettings de_esser() { return {DeEsserData{6500, -30, 4, false}}; }
EffectSettings limiter() { return {LimiterData{-0.3f, 5, 50, false}}; }

void BM_Effect(benchmark::State& state, EffectSettings settings) { run_chain(state, {settings}); }

BENCHMARK_CAPTURE(BM_Effect, gain, EffectSettings{GainData{-6, false}});
BENCHMARK_CAPTURE(BM_Effect, mute, EffectSettings{MuteData{false, false}});
BENCHMARK_CAPTURE(BM_Effect, channel_balance, EffectSettings{ChannelBalanceData{-3, 0, false}});
BENCHMARK_CAPTURE(BM_Effect, saturator, EffectSettings{SaturatorData{-6, 6, false}});
BENCHMARK_CAPTURE(BM_Effect, eq, eq());
BENCHMARK_CAPTURE(BM_Effect, level_meter, EffectSettings{LevelMeterData{}});
BENCHMARK_CAPTURE(BM_Effect, lufs_meter, EffectSettings{LufsMeterData{}});
BENCHMARK_CAPTURE(BM_Effect, waveform, EffectSettings{WaveformData{}});
BENCHMARK_CAPTURE(BM_Effect, spectrum, EffectSettings{SpectrumData{}});
BENCHMARK_CAPTURE(BM_Effect, limiter, limiter());
BENCHMARK_CAPTURE(BM_Effect, compressor, compressor());
BENCHMARK_CAPTURE(BM_Effect, noise_gate, gate());
BENCHMARK_CAPTURE(BM_Effect, delay, EffectSettings{DelayData{250, 0.4f, 0.35f, false}});
BENCHMARK_CAPTURE(BM_Effect, reverb, EffectSettings{ReverbData{0.5f, 0.5f, 1, 0.33f, false}});
BENCHMARK_CAPTURE(BM_Effect, noise_suppressor, EffectSettings{NoiseSuppressorData{100, 0, -10, 30, 20, false}});
BENCHMARK_CAPTURE(BM_Effect, declick, EffectSettings{DeclickData{0.5f, 2, false}});
BENCHMARK_CAPTURE(BM_Effect, de_esser, de_esser());

void BM_VoiceChain(benchmark::State& state) { run_chain(state, {gate(), eq(), compressor(), de_esser(), limiter()}); }
BENCHMARK(BM_VoiceChain);

// libebur128, the loudness meter's reference, on the same blocks: "as meter" is fed and read as the
// loudness meter needs it (momentary, short-term and both true peaks every block, integrated loudness
// and range once a second); "integrated and range" keeps only the gated measurements, as a meter that
// used the library for those alone would.
void BM_Libebur128(benchmark::State& state, bool as_meter) {
    const int mode = as_meter ? EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                                    EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM
                              : EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM;
    ebur128_state* meter = ebur128_init(2, 48000, mode);
    const auto source = noise_block(1);
    std::size_t frames = 0;
    double value = 0, sink = 0;
    for (auto _ : state) {
        ebur128_add_frames_float(meter, source.data(), BLOCK_FRAMES);
        if (as_meter) {
            ebur128_loudness_momentary(meter, &value);
            sink += value;
            ebur128_loudness_shortterm(meter, &value);
            sink += value;
            ebur128_true_peak(meter, 0, &value);
            sink += value;
            ebur128_true_peak(meter, 1, &value);
            sink += value;
        }
        frames += BLOCK_FRAMES;
        if (frames >= 48000) {
            ebur128_loudness_global(meter, &value);
            sink += value;
            ebur128_loudness_range(meter, &value);
            sink += value;
            frames = 0;
        }
        benchmark::DoNotOptimize(sink);
    }
    ebur128_destroy(&meter);
}
BENCHMARK_CAPTURE(BM_Libebur128, as_meter, true);
BENCHMARK_CAPTURE(BM_Libebur128, integrated_and_range, false);

// The sink thread's side of an offloaded noise suppressor: two ring copies per block.
void BM_NoiseSuppressorOffloadedAudioSide(benchmark::State& state) {
    run_chain(state, {EffectSettings{NoiseSuppressorData{100, 0, -10, 30, 20, false}}}, true);
}
BENCHMARK(BM_NoiseSuppressorOffloadedAudioSide);

// The console output, then one line per benchmark: its median (or only) time per block.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!single && !median) continue;
            rows_.emplace_back(run.run_name.str(), run.GetAdjustedRealTime() * to_ns(run.time_unit));
        }
    }

    void print_table() const {
        constexpr double block_period_ns = 1e9 * 1024.0 / 48000.0;
        std::printf("\nkernels: %s\n", cpu_has_avx512() ? "AVX-512 variants (AVX2 where a kernel has none)"
                                      : cpu_has_avx2()  ? "AVX2 variants"
                                                        : "portable variants");
        std::printf("%-40s %12s %14s\n", "per 1024-frame stereo block, 48 kHz", "ns/block", "% of one core");
        for (const auto& [name, ns] : rows_) {
            std::string label = name;
            if (label.rfind("BM_Effect/", 0) == 0) label = label.substr(10);
            if (label.rfind("BM_Libebur128/", 0) == 0) label = "libebur128 " + label.substr(14);
            if (label == "BM_VoiceChain") label = "voice chain (gate, eq, comp, de-ess, lim)";
            if (label.rfind("BM_", 0) == 0) label = label.substr(3);
            std::printf("%-40s %12.0f %14.3f\n", label.c_str(), ns, 100.0 * ns / block_period_ns);
        }
    }

private:
    static double to_ns(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kSecond: return 1e9;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kMicrosecond: return 1e3;
            default: return 1.0;
        }
    }

    std::vector<std::pair<std::string, double>> rows_;
};

}  // namespace
}  // namespace tessel

int main(int argc, char** argv) {
    // The table follows the console format only; JSON and CSV output stay machine-readable.
    bool console = true;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--portable_kernels") {
            tessel::allow_avx2(false);
            continue;
        }
        if (arg == "--avx2_kernels") {
            tessel::allow_avx512(false);
            continue;
        }
        if (arg.rfind("--benchmark_format=", 0) == 0 && arg != "--benchmark_format=console") console = false;
        argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (console) {
        tessel::TableReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.print_table();
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
