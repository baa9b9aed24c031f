// Decoding throughput of the audio-file input's decoder on 60 s files, beside `ffmpeg -f null` on the
// same files.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench_files.h"
#include "io/file/audio_file_decoder.h"

namespace tessel {
namespace {

// Has ffmpeg convert the shared input WAV into the bench directory and returns the new file's
// path. Both benchmarks of a pair call it before their timing loop, so encoding is never measured;
// -y lets a repeated call overwrite the file instead of asking.
std::string encoded(const char* name, const char* args) {
    auto path = (bench::bench_dir() / name).string();
    std::string cmd = "ffmpeg -v error -y -i '" + bench::input_wav() + "' " + args + " '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return path;
}

void decode_ours(benchmark::State& state, const std::string& path) {
    std::size_t frames = 0;
    for (auto _ : state) {
        // Opening lies inside the timed loop, so container probing and decoder setup count too, as
        // they do for each ffmpeg process.
        auto dec = AudioFileDecoder::open(path, true, "no audio track");
        if (!dec) {
            state.SkipWithError(dec.error().display().c_str());
            return;
        }
        for (;;) {
            auto step = (*dec)->next();
            if (!step || *step == AudioFileDecoder::Step::EndOfStream) break;
            frames += (*dec)->frames();
            benchmark::DoNotOptimize((*dec)->samples().data());
        }
    }
    // Frames add up over all iterations, and kIsRate divides by elapsed time: ten passes over 60 s
    // of audio in 2 s give 300.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(frames) / bench::kRate, benchmark::Counter::kIsRate);
}

void decode_ffmpeg(benchmark::State& state, const std::string& path) {
    const std::string cmd = "ffmpeg -v error -threads 1 -i '" + path + "' -f null - >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    }
    // The child process reports no frame count, so the nominal file length stands in for it.
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(bench::kSeconds) * state.iterations(),
                                                      benchmark::Counter::kIsRate);
}

// What ffmpeg costs before it decodes anything (process start, probing): subtract it from the pairs below.
void BM_FfmpegNull_StartupOnly(benchmark::State& state) {
    for (auto _ : state) {
        if (std::system("ffmpeg -v error -f lavfi -i anullsrc -t 0.01 -f null - >/dev/null 2>&1") != 0)
            state.SkipWithError("ffmpeg failed");
    }
}
// The work happens in a child process, which this process's own CPU time would miss; hence wall
// time here and in the pairs.
BENCHMARK(BM_FfmpegNull_StartupOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Defines and registers both benchmarks for one format. FILE and ARGS go to both, so they decode
// identically encoded input.
#define DECODE_PAIR(NAME, FILE, ARGS)                                                                       \
    void BM_Decode_##NAME(benchmark::State& s) { decode_ours(s, encoded(FILE, ARGS)); }                    \
    void BM_FfmpegNull_##NAME(benchmark::State& s) { decode_ffmpeg(s, encoded(FILE, ARGS)); }            \
    BENCHMARK(BM_Decode_##NAME)->Unit(benchmark::kMillisecond)->UseRealTime();                                           \
    BENCHMARK(BM_FfmpegNull_##NAME)->Unit(benchmark::kMillisecond)->UseRealTime();

DECODE_PAIR(Wav, "d.wav", "-c:a pcm_s16le")
DECODE_PAIR(Flac, "d.flac", "-c:a flac")
DECODE_PAIR(Mp3, "d.mp3", "-c:a libmp3lame -b:a 192k")
DECODE_PAIR(Vorbis, "d.ogg", "-c:a libvorbis")
DECODE_PAIR(Aac, "d.m4a", "-c:a aac -b:a 192k")

}  // namespace
}  // namespace tessel
