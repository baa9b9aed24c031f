// Encoding 60 s of stereo 48 kHz with each recording encoder, beside the reference command-line
// encoders (lame, opusenc, flac) on the same input at the same settings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "bench_files.h"
#include "io/encoders/create_recorder_encoder.h"
#include "io/encoders/quantize_sample.h"

namespace tessel {
namespace {

// Measures how many times faster than real time a minute of audio is encoded, by the program's own
// encoders and by command-line tools. encode_with pushes the shared float signal through an
// encoder made afresh for each iteration, while reference_tool runs a shell command on the WAV
// form of that signal. Both publish x_realtime, so an encoder and its tool can be read side by
// side. Two further benchmarks leave out encoding and files and time the 16-bit conversion alone.
// Outputs go to bench_dir under a different name for each benchmark.
void encode_with(benchmark::State& state, RecordingFormat format, const char* name) {
    const auto& signal = bench::sixty_seconds_stereo();
    const std::string path = (bench::bench_dir() / name).string();
    for (auto _ : state) {
        // Each iteration starts without the file the last one left; on the first there may be
        // nothing to remove, which is no error.
        std::filesystem::remove(path);
        // The rate and channel count must agree with sixty_seconds_stereo, which interleaves two
        // channels at 48000 Hz.
        auto enc = create_recorder_encoder(path, 48000, 2, format, true);
        if (!enc) {
            state.SkipWithError(enc.error().display().c_str());
            return;
        }
        // Blocks of 2048 floats are 1024 stereo frames, so no block splits a frame. The signal's
        // 5,760,000 floats make 2812 full blocks and a last one of 1024, which the min cuts to
        // size.
        for (std::size_t at = 0; at < signal.size(); at += 2048) {
            (void)(*enc)->write(std::span<const float>(signal.data() + at, std::min<std::size_t>(2048, signal.size() - at)));
        }
        (void)(*enc)->finish();
    }
    // kIsRate divides by the elapsed seconds, so ten iterations in 2 s give 60 * 10 / 2 = 300
    // times real time.
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(bench::kSeconds) * state.iterations(),
                                                      benchmark::Counter::kIsRate);
}

// Times the whole command, so starting the shell and the tool and reading the WAV count too, none
// of which encode_with has to do.
void reference_tool(benchmark::State& state, const std::string& command) {
    const std::string input = bench::input_wav();
    for (auto _ : state) {
        // The tool's output is discarded to keep the report readable. A tool that is not installed
        // makes the shell return a non-zero status, and the benchmark is then reported as an error
        // under its command line.
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            state.SkipWithError(command.c_str());
            return;
        }
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(bench::kSeconds) * state.iterations(),
                                                      benchmark::Counter::kIsRate);
}

// The single quotes keep a temporary directory with spaces in its name one argument for the shell.
std::string out(const char* name) { return "'" + (bench::bench_dir() / name).string() + "'"; }
// The first call has sox write the WAV. That happens while a caller is still putting its command
// together, so it stays outside the timed loop; later calls get the stored path.
std::string in() { return "'" + bench::input_wav() + "'"; }

void BM_Encode_Wav_I16(benchmark::State& s) { encode_with(s, {RecordingFormat::Wav{WavBitDepth::I16}}, "o16.wav"); }
void BM_Encode_Wav_F32(benchmark::State& s) { encode_with(s, {RecordingFormat::Wav{WavBitDepth::F32}}, "of.wav"); }
void BM_Encode_Aiff_I24(benchmark::State& s) { encode_with(s, {RecordingFormat::Aiff{PcmBitDepth::I24}}, "o.aiff"); }
void BM_Encode_Flac_Default(benchmark::State& s) {
    encode_with(s, {RecordingFormat::Flac{PcmBitDepth::I16, FlacCompression::Default}}, "o5.flac");
}
// Without -f, flac refuses to overwrite the file of the previous iteration, and the benchmark
// would stop at its second pass.
void BM_Reference_Flac_Level5(benchmark::State& s) { reference_tool(s, "flac -5 -f -s -o " + out("r5.flac") + " " + in()); }
void BM_Encode_Flac_Best(benchmark::State& s) {
    encode_with(s, {RecordingFormat::Flac{PcmBitDepth::I16, FlacCompression::Best}}, "o8.flac");
}
void BM_Reference_Flac_Level8(benchmark::State& s) { reference_tool(s, "flac -8 -f -s -o " + out("r8.flac") + " " + in()); }
void BM_Encode_Opus_128k(benchmark::State& s) {
    encode_with(s, {RecordingFormat::Opus{128000, OpusApplication::Audio}}, "o.opus");
}
// opusenc takes kilobits per second where RecordingFormat::Opus is given bits, so 128 here matches
// 128000 above.
void BM_Reference_Opusenc_128k(benchmark::State& s) {
    reference_tool(s, "opusenc --quiet --bitrate 128 " + in() + " " + out("r.opus"));
}
void BM_Encode_Mp3_192k(benchmark::State& s) { encode_with(s, {RecordingFormat::Mp3{192}}, "o.mp3"); }
// -q 0 selects lame's slowest and most careful search, so the figure depends heavily on it.
void BM_Reference_Lame_192k(benchmark::State& s) {
    reference_tool(s, "lame --quiet --cbr -b 192 -q 0 " + in() + " " + out("r.mp3"));
}

// The float-to-16-bit conversion alone over the same minute: sample by sample (std::round per sample, as the
// writers did) beside the block form they use now; both give the same integers.
void BM_Convert_I16_PerSample(benchmark::State& state) {
    const auto& signal = bench::sixty_seconds_stereo();
    std::vector<std::int32_t> out(signal.size());
    for (auto _ : state) {
        // Starting every pass from the same seed gives each one the same work, and gives both
        // conversion benchmarks the same starting point.
        std::uint64_t dither = kDitherSeed;
        for (std::size_t i = 0; i < signal.size(); ++i) out[i] = quantize_sample(signal[i], 32767.0f, -32768.0f, dither);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(bench::kSeconds) * state.iterations(),
                                                      benchmark::Counter::kIsRate);
}
void BM_Convert_I16_Block(benchmark::State& state) {
    const auto& signal = bench::sixty_seconds_stereo();
    std::vector<std::int32_t> out(signal.size());
    for (auto _ : state) {
        // Set outside the block loop, so one dither state serves the whole minute. Restarting it
        // at every block would part the results from the per-sample form.
        std::uint64_t dither = kDitherSeed;
        for (std::size_t at = 0; at < signal.size(); at += 2048) {
            const std::size_t n = std::min<std::size_t>(2048, signal.size() - at);
            // Input and output advance by the same offset, so each integer lands at the index of
            // its sample, as in the per-sample loop.
            quantize_block(std::span<const float>(signal.data() + at, n), out.data() + at, 32767.0f, -32768.0f, dither);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(bench::kSeconds) * state.iterations(),
                                                      benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Convert_I16_PerSample)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Convert_I16_Block)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encode_Wav_I16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encode_Wav_F32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encode_Aiff_I24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encode_Flac_Default)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is essential for the tools: they run in child processes, whose processor time is not
// counted in this one's. By the CPU clock an iteration would seem to cost almost nothing, which
// would inflate both the iteration count and x_realtime.
BENCHMARK(BM_Reference_Flac_Level5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encode_Flac_Best)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reference_Flac_Level8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encode_Opus_128k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reference_Opusenc_128k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encode_Mp3_192k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reference_Lame_192k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessel
