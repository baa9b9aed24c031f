// Real time under load: four speakers, each behind its own voice chain (noise gate, equaliser,
// compressor, de-esser, limiter), fed by one microphone on a private PulseAudio server with null sinks,
// while four busy loops compete for the processors. Run by hand (long, at nice 10): realtime_load_bench
// [--seconds N] [--busy N] [--speakers N]. Reports, after a start-up of 2 s, the speakers' underrun samples, the
// server's underflows, late blocks, the process's CPU share, and the seconds in which anything went
// wrong, the sink blocks that cost more processor time than their length (our own lateness) with the block
// processing time's percentiles, and the speakers' ring target over time (it deepens after an underrun and
// gives a step back after a quiet minute); beside them a probe thread at the sink threads' priority sleeps 5 ms at
// a time as the speaker pacer does and reports how late it wakes, which is what the machine itself allows
// real-time threads. The idle machine's zero-underrun figure of one speaker is
// `realtime_load_bench --seconds 60 --busy 0 --speakers 1`.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/health_counters.h"
#include "core/log.h"
#include "engine/monitor/block_cost_percentiles.h"
#include "engine/engine_pipeline_services.h"
#include "engine/graph_apply.h"
#include "engine/pipeline_runtime.h"
#include "engine/teardown.h"
#include "graph/runtime_graph.h"
#include "platform/pulse/pulse_audio_host.h"
#include "platform/pulse/pulse_stream.h"
#include "support/pulse_server.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using test::PulseServer;

struct Options {
    int seconds = 600;
    int busy = 4;
    int speakers = 4;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (flag == "--seconds") o.seconds = value;
        if (flag == "--busy") o.busy = value;
        if (flag == "--speakers") o.speakers = value;
    }
    return o;
}

RuntimeEffectNode node(std::string id, EffectSettings settings) { return {std::move(id), std::move(settings)}; }

// The voice chain of effects_bench, node ids prefixed with `p`.
std::vector<RuntimeEffectNode> voice_chain(const std::string& p) {
    EqData eq{};
    eq.gains_db = {0, 0, 2, 0, -3, 0, 3, 2, 0, 0};
    return {node(p + "gate", {NoiseGateData{-40, -40, 1, 50, 200, false}}), node(p + "eq", {eq}),
            node(p + "comp", {CompressorData{-18, 3, 10, 100, 6, 0, false}}),
            node(p + "deess", {DeEsserData{6500, -30, 4, false}}), node(p + "lim", {LimiterData{-0.3f, 5, 50, false}})};
}

RuntimeEdge edge(std::string from, std::string to) { return {std::move(from), std::move(to), std::nullopt, std::nullopt, false}; }

struct Counters {
    std::uint64_t underrun_samples, underflows, late_blocks;
    static Counters now() {
        return {pipeline_health.OUTPUT_UNDERRUN_SAMPLES.load(), pulse::playback_underflow_count(),
                pipeline_health.CLOCK_LATE_BLOCKS.load()};
    }
};

// A SCHED_FIFO thread at the sink threads' priority that sleeps 5 ms at a time until stopped; its
// overshoots, sorted, tell how late the machine lets a real-time thread wake.
class WakeProbe {
public:
    WakeProbe() {
        late_us_.reserve(1 << 20);  // 87 minutes of 5 ms sleeps: the probe allocates nothing while it runs
        thread_ = std::thread([this] {
            sched_param param{};
            param.sched_priority = 10;
            realtime_ = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
            while (!stop_.load()) {
                const auto before = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(5ms);
                late_us_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count() - 5000.0);
            }
        });
    }
    void report() {
        stop_ = true;
        thread_.join();
        std::sort(late_us_.begin(), late_us_.end());
        if (late_us_.empty()) return;
        auto at = [&](double q) { return late_us_[std::min(late_us_.size() - 1, std::size_t(q * double(late_us_.size())))]; };
        const auto over10 = std::count_if(late_us_.begin(), late_us_.end(), [](double l) { return l > 10000.0; });
        std::printf("  5 ms sleeps of a %s probe thread: late by median %.0f us, 99%% %.0f us, 99.9%% %.0f us, "
                    "largest %.0f us; %ld of %zu over 10 ms\n",
                    realtime_ ? "SCHED_FIFO 10" : "normal-priority", at(0.5), at(0.99), at(0.999), late_us_.back(),
                    long(over10), late_us_.size());
    }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool realtime_ = false;
    std::vector<double> late_us_;
};

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

int run(const Options& o) {
    log::set_console(false);
    std::string why;
    auto server = PulseServer::start(&why);
    if (!server) {
        std::fprintf(stderr, "realtime_load_bench: no PulseAudio server: %s\n", why.c_str());
        return 1;
    }
    std::vector<std::string> sinks;
    for (int i = 0; i < o.speakers; ++i) {
        const std::string id = "tessel_load_" + std::to_string(i), name = "TesselLoad" + std::to_string(i);
        if (server->run("pactl load-module module-null-sink sink_name=" + id +
                        " rate=48000 channels=2 format=float32le sink_properties=device.description=" + name +
                        " > /dev/null") != 0) {
            std::fprintf(stderr, "realtime_load_bench: cannot add null sink %s\n", id.c_str());
            return 1;
        }
        sinks.push_back(name);
    }
    const pid_t player =
        server->spawn({"paplay", "--latency-msec=20", "-d", PulseServer::SINK_48K_ID, server->tone_file(440, o.seconds + 60)});

    auto host = make_pulse_audio_host();
    EnginePipelineServices services(host);
    auto runtime = new_pipeline_runtime();
    RuntimeGraph g;
    g.inputs = {{"mic", InputSource{InputSource::Microphone{PulseServer::MIC}}, 1.0f, true}};
    for (int i = 0; i < o.speakers; ++i) {
        const std::string p = "s" + std::to_string(i) + ".";
        auto chain = voice_chain(p);
        g.edges.push_back(edge("mic", chain.front().id));
        for (std::size_t k = 0; k + 1 < chain.size(); ++k) g.edges.push_back(edge(chain[k].id, chain[k + 1].id));
        g.edges.push_back(edge(chain.back().id, p + "spk"));
        for (auto& n : chain) g.nodes.push_back(std::move(n));
        g.outputs.push_back({p + "spk", OutputSink{OutputSink::Speaker{sinks[std::size_t(i)]}}});
    }
    if (auto applied = apply_runtime_graph(*runtime, g, AppHandle(), services); !applied.ok()) {
        std::fprintf(stderr, "realtime_load_bench: the pipeline did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(2s);  // start-up: streams play silence until the sink threads' first blocks

    std::vector<pid_t> loops;
    for (int i = 0; i < o.busy; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            volatile std::uint64_t spin = 0;
            for (;;) spin = spin + 1;
        }
        loops.push_back(pid);
    }

    WakeProbe probe;
    const Counters start = Counters::now();
    const BlockCostSnapshot cost_start = snapshot_block_cost();
    // The speakers' ring targets, noted whenever the largest of them changes.
    auto largest_target = [&] {
        std::int64_t t = 0;
        for (const auto& [id, output] : runtime->outputs)
            if (output.probe.target_frames) t = std::max(t, output.probe.target_frames->load());
        return t;
    };
    std::int64_t target = largest_target(), deepest = target;
    std::vector<std::string> target_changes{"0s: " + std::to_string(target)};
    const double cpu_start = cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    std::vector<std::string> bad_seconds;
    Counters last = start;
    for (int s = 1; s <= o.seconds; ++s) {
        std::this_thread::sleep_until(wall_start + std::chrono::seconds(s));
        const Counters c = Counters::now();
        if (c.underrun_samples != last.underrun_samples || c.underflows != last.underflows ||
            c.late_blocks != last.late_blocks) {
            bad_seconds.push_back(std::to_string(s) + "s: " + std::to_string(c.underrun_samples - last.underrun_samples) +
                                  " short, " + std::to_string(c.underflows - last.underflows) + " underflows, " +
                                  std::to_string(c.late_blocks - last.late_blocks) + " late");
        }
        last = c;
        if (const std::int64_t t = largest_target(); t != target) {
            target = t;
            deepest = std::max(deepest, t);
            target_changes.push_back(std::to_string(s) + "s: " + std::to_string(t));
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double cpu = cpu_seconds() - cpu_start;
    const Counters end = Counters::now();
    for (pid_t pid : loops) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    bool failed = false;
    for (const auto& [id, output] : runtime->outputs)
        failed = failed || (output.kind == OutputKind::Speaker && output.stream_failed->load());
    teardown_pipeline(std::move(runtime));
    PulseServer::stop_process(player);

    std::printf("realtime load: %d speakers with a voice chain each, %d busy loops, %d s after a 2 s start-up\n",
                o.speakers, o.busy, o.seconds);
    std::printf("  underrun samples   %llu\n", (unsigned long long)(end.underrun_samples - start.underrun_samples));
    std::printf("  server underflows  %llu\n", (unsigned long long)(end.underflows - start.underflows));
    std::printf("  late blocks        %llu\n", (unsigned long long)(end.late_blocks - start.late_blocks));
    const BlockCostPercentiles cost = block_cost_percentiles(cost_start, snapshot_block_cost());
    std::printf("  over-budget blocks %llu of %llu\n", (unsigned long long)cost.over_budget_blocks,
                (unsigned long long)cost.blocks);
    std::printf("  block processor time: median %.0f us, 99%% %.0f us, 99.9%% %.0f us, 99.99%% %.0f us, "
                "largest %.0f us (bucket ends, within 25%%)\n",
                double(cost.p50_ns) / 1e3, double(cost.p99_ns) / 1e3, double(cost.p999_ns) / 1e3,
                double(cost.p9999_ns) / 1e3, double(cost.max_ns) / 1e3);
    std::printf("  ring target (largest speaker, frames): deepest %lld, at the end %lld; changes:",
                (long long)deepest, (long long)target);
    for (const auto& change : target_changes) std::printf(" %s;", change.c_str());
    std::printf("\n");
    std::printf("  process CPU        %.2f%% of one core\n", 100.0 * cpu / wall);
    std::printf("  stream failed      %s\n", failed ? "yes" : "no");
    probe.report();
    std::printf("  seconds with trouble: %zu\n", bad_seconds.size());
    for (std::size_t i = 0; i < bad_seconds.size() && i < 40; ++i) std::printf("    %s\n", bad_seconds[i].c_str());
    return 0;
}

}  // namespace
}  // namespace tessel

int main(int argc, char** argv) { return tessel::run(tessel::parse(argc, argv)); }
