// Speech stream benchmarks: decoding the media socket's PCM messages (odd-sized, so every other one completes a
// carried sample) and reading a control frame with the strict reader, the two steps run per incoming message.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "net/tts/tts_audio_decode.h"
#include "net/tts/tts_control_frame.h"

namespace tessel::net {
namespace {

void BM_DecodePcmS16le(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> message(bytes);
    for (std::size_t i = 0; i < bytes; ++i) message[i] = static_cast<std::uint8_t>(i * 37);
    TtsPcmDecoder decoder;
    for (auto _ : state) {
        auto samples = decode_pcm_s16le(decoder, message);
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // Samples per second of decoding against the 24000 the stream delivers.
    state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()) * double(bytes) / 2.0 / 24000.0,
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodePcmS16le)->Arg(961)->Arg(4801)->Arg(48001);

void BM_ReadControlFrame(benchmark::State& state) {
    const std::string text =
        R"({"op":"tts.ready","version":1,"eventId":"event-0123456789","language":"en-US","provider":"acme",)"
        R"("format":"pcm_s16le","sampleRate":24000,"channels":1,"publisherReady":true,"extra":{"a":[1,2,3]}})";
    for (auto _ : state) {
        auto frame = read_control_frame(text);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_ReadControlFrame);

}  // namespace
}  // namespace tessel::net
