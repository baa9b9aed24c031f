// A microphone 0.5 % slower than the computer's clock (a pipe source on a private PulseAudio server, fed on the
// bench's own schedule) into a recorder and a speaker for ten minutes. Reports the breaks in the take and in what
// the speaker played (parec of its sink's monitor), found by the tone's recurrence after the first second, the
// samples the readers invented or dropped, and every ten seconds each reader's reading speed (the steering's
// ratio: about 0.995 once it has found the microphone's clock). Run by hand:
// drifting_microphone_bench [--seconds N] [--speed X].
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/health_counters.h"
#include "core/log.h"
#include "engine/engine_pipeline_services.h"
#include "engine/graph_apply.h"
#include "engine/pipeline_runtime.h"
#include "engine/teardown.h"
#include "graph/runtime_graph.h"
#include "platform/pulse/pulse_audio_host.h"
#include "support/pipe_microphone.h"
#include "support/pulse_server.h"
#include "support/sine_breaks.h"
#include "pipeline/wav_file.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using test::PipeMicrophone;
using test::PulseServer;

int run(int seconds, double speed) {
    log::set_console(false);
    std::string why;
    auto server = PulseServer::start(&why);
    if (!server) {
        std::fprintf(stderr, "no PulseAudio server: %s\n", why.c_str());
        return 1;
    }
    auto microphone = PipeMicrophone::start(*server, "bench_pipe_mic", "Bench Pipe Mic", 48000, 1, speed, &why);
    if (!microphone) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    auto host = make_pulse_audio_host();
    EnginePipelineServices services(host);
    auto runtime = new_pipeline_runtime();
    const std::string take = server->folder() + "/take.wav";
    RuntimeGraph g;
    g.inputs = {{"mic", InputSource{InputSource::Microphone{"Bench Pipe Mic"}}, 1.0f, true}};
    g.outputs = {{"rec", OutputSink{OutputSink::FileRecording{take, RecordingFormat{}, 1}}},
                 {"spk", OutputSink{OutputSink::Speaker{PulseServer::SINK_48K}}}};
    g.edges = {{"mic", "rec", std::nullopt, std::nullopt, false}, {"mic", "spk", std::nullopt, std::nullopt, false}};
    const std::string heard = server->folder() + "/speaker.raw";
    const pid_t parec = server->spawn({"sh", "-c", std::string("exec parec -d ") + PulseServer::SINK_48K_ID +
                                                       ".monitor --format=float32le --channels=1 --rate=48000 --raw "
                                                       "--latency-msec=20 > '" + heard + "'"});
    const auto overruns = pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load();
    const auto trimmed = pipeline_health.SOURCE_TRIM_DROPPED_SAMPLES.load();
    if (!apply_runtime_graph(*runtime, g, AppHandle(), services)) {
        std::fprintf(stderr, "the pipeline did not start\n");
        return 1;
    }
    std::printf("microphone at %.4f x real time, %d s\n  t(s)  speed(rec)  speed(spk)  missing(rec)  missing(spk)\n",
                speed, seconds);
    auto speed_of = [&](const std::string& output) {
        for (const auto& p : runtime->plan_sources)
            if (p.output_id == output && p.read_speed) return p.read_speed->load();
        return 0.0;
    };
    auto missing_of = [&](const std::string& output) {
        std::uint64_t n = 0;
        for (const auto& p : runtime->plan_sources)
            if (p.output_id == output) n += p.xrun_samples->load() + p.stalled_samples->load();
        return n;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int t = 10; t <= seconds; t += 10) {
        std::this_thread::sleep_until(start + std::chrono::seconds(t));
        std::printf("  %4d  %.6f    %.6f    %12llu  %12llu\n", t, speed_of("rec"), speed_of("spk"),
                    (unsigned long long)missing_of("rec"), (unsigned long long)missing_of("spk"));
        std::fflush(stdout);
        if (std::getenv("BENCH_PROBES"))
            for (const auto& p : runtime->plan_sources)
                std::printf("    %s level %llu consumed %llu fed %llu\n", p.name.c_str(), (unsigned long long)p.ring_level->load(),
                            (unsigned long long)p.consumed_samples->load(), p.fed_samples ? (unsigned long long)p.fed_samples->load() : 0ull);
    }
    teardown_pipeline(std::move(runtime));
    PulseServer::stop_process(parec);
    const auto wav = test::read_wav(take);
    std::vector<float> speaker;
    std::ifstream in(heard, std::ios::binary);
    for (float s; in.read(reinterpret_cast<char*>(&s), sizeof s);) speaker.push_back(s);
    const auto take_breaks = test::sine_breaks(wav.samples, 48000, PipeMicrophone::TONE_HZ, PipeMicrophone::AMPLITUDE,
                                               48000, 0);
    // The speaker's recording begins before the tone reaches the sink: judged from its first second of tone on.
    std::size_t onset = 0;
    while (onset < speaker.size() && std::abs(speaker[onset]) < 0.05f) ++onset;
    // parec goes on a moment after the pipeline stopped: its last 300 ms are not judged.
    if (speaker.size() > 14400) speaker.resize(speaker.size() - 14400);
    const auto speaker_breaks = test::sine_breaks(speaker, 48000, PipeMicrophone::TONE_HZ, PipeMicrophone::AMPLITUDE,
                                                  onset + 48000, 0);
    std::printf("take: %.1f s, %s\n", double(wav.samples.size()) / 48000.0, take_breaks.describe(48000).c_str());
    std::printf("speaker: %.1f s, %s\n", double(speaker.size()) / 48000.0, speaker_breaks.describe(48000).c_str());
    std::printf("capture overrun samples %llu, trimmed samples %llu\n",
                (unsigned long long)(pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load() - overruns),
                (unsigned long long)(pipeline_health.SOURCE_TRIM_DROPPED_SAMPLES.load() - trimmed));
    return 0;
}

}  // namespace
}  // namespace tessel

int main(int argc, char** argv) {
    int seconds = 600;
    double speed = 0.995;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view value(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (std::strcmp(argv[i], "--speed") == 0) std::from_chars(value.data(), value.data() + value.size(), speed);
    }
    return tessel::run(seconds, speed);
}
