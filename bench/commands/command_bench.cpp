// The command path's own cost: a synchronous command's round trip through the dispatcher, an asynchronous one from
// dispatch to answer (through the run time, the blocking pool and an audio thread that answers at once), and the
// meter tick's events for 64 meter nodes serialised and fanned out, as a share of one core per second of audio.
// Run: build/release/bench/commands/commands_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/command_bodies.h"
#include "commands/command_services.h"
#include "commands/dispatcher.h"
#include "commands/event_fanout.h"
#include "commands/transport/json_line_session.h"
#include "engine/monitor/meter_tick.h"

namespace tessel::commands {
namespace {

using Clock = std::chrono::steady_clock;

// Records p50 and p99 of per-call latencies in microseconds.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// An audio thread that answers every request at once with the idle defaults.
class InstantAudioThread {
public:
    InstantAudioThread() {
        auto [tx, rx] = make_command_channel<AudioCommand>();
        sender = std::move(tx);
        thread_ = std::thread([rx = std::move(rx)]() mutable {
            while (auto command = rx.receive()) {
                std::visit(
                    [](auto& m) {
                        using M = std::decay_t<decltype(m)>;
                        if constexpr (std::is_same_v<M, AudioCommand::IsRunning>) m.reply.send(false);
                        else if constexpr (std::is_same_v<M, AudioCommand::ActivePipelineId>) m.reply.send(std::nullopt);
                        else if constexpr (std::is_same_v<M, AudioCommand::OutputLatencyMs>) m.reply.send(0u);
                        else m.reply.send(AudioResult::success());
                    },
                    command->message);
            }
        });
    }
    ~InstantAudioThread() {
        sender = AudioCommandSender();
        thread_.join();
    }
    AudioCommandSender sender;

private:
    std::thread thread_;
};

struct Core {
    InstantAudioThread audio;
    test::CommandServices services{test::CommandServiceParts{.audio = audio.sender}};
    std::unique_ptr<Dispatcher> dispatcher = std::make_unique<Dispatcher>(services.env, builtin_command_bodies());
};

void BM_SyncCommandRoundTrip(benchmark::State& state, const char* name, nlohmann::json args) {
    Core core;
    std::vector<double> micros;
    micros.reserve(1 << 20);
    for (auto _ : state) {
        CommandReply reply;
        CommandInvocation invocation{name, args, {}, Responder([&](CommandReply r) { reply = std::move(r); })};
        const auto begin = Clock::now();
        core.dispatcher->dispatch_command(std::move(invocation));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        benchmark::DoNotOptimize(reply);
    }
    report_percentiles(state, micros);
}
BENCHMARK_CAPTURE(BM_SyncCommandRoundTrip, virtual_driver_status, "virtual_driver_status", nlohmann::json::object());
BENCHMARK_CAPTURE(BM_SyncCommandRoundTrip, path_exists, "path_exists", nlohmann::json{{"path", "/"}});

void BM_AsyncCommandToAnswer(benchmark::State& state, const char* name, nlohmann::json args) {
    Core core;
    std::vector<double> micros;
    std::mutex mutex;
    std::condition_variable answered;
    for (auto _ : state) {
        bool done = false;
        CommandInvocation invocation{name, args, {}, Responder([&](CommandReply) {
                                         std::lock_guard lock(mutex);
                                         done = true;
                                         answered.notify_one();
                                     })};
        const auto begin = Clock::now();
        core.dispatcher->dispatch_command(std::move(invocation));
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return done; });
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    report_percentiles(state, micros);
}
BENCHMARK_CAPTURE(BM_AsyncCommandToAnswer, is_pipeline_running, "is_pipeline_running", nlohmann::json::object());
BENCHMARK_CAPTURE(BM_AsyncCommandToAnswer, set_input_volume, "set_input_volume",
                  nlohmann::json{{"nodeId", "mic"}, {"scalar", 0.5}});

// A sink that writes each event as the developer protocol's message, as a transport would.
class MessageSink final : public EventSink {
public:
    void deliver(std::string_view event, const std::string& payload_json) override {
        last = event_message(event, payload_json);
        bytes += last.size();
    }
    std::string last;
    std::size_t bytes = 0;
};

// One meter tick's events for 64 nodes: `kinds` 1 = level meters only; 4 = level, loudness, gain reduction and a
// stereo scope with one tick's samples (33 ms at 48 kHz).
void BM_MeterTickEvents(benchmark::State& state) {
    const int kinds = static_cast<int>(state.range(0));
    constexpr int NODES = 64;
    auto fanout = std::make_shared<EventFanout>();
    auto sink = std::make_shared<MessageSink>();
    fanout->add_sink(sink);
    AppHandle app(fanout);
    std::vector<std::string> ids;
    std::vector<LoudnessCells> loudness(NODES);
    std::vector<GainReductionTap> reductions(NODES);
    std::vector<std::shared_ptr<ScopeTap>> scopes;
    ScopeReadout scope_samples;
    scope_samples.channels = 2;
    for (int i = 0; i < 1584 * 2; ++i) scope_samples.samples.push_back(0.25f * float(i % 97) / 97.0f);
    for (int n = 0; n < NODES; ++n) {
        ids.push_back("node-" + std::to_string(n));
        loudness[n].node_id = ids.back();
        for (std::size_t c = 0; c < LoudnessCells::Count; ++c) loudness[n].cells[c] = new_param_cell(-23.0f + float(c));
        reductions[n] = GainReductionTap{ids.back(), new_param_cell(0.8f)};
        scopes.push_back(new_scope_ring(ids.back(), 48000, 4096));
    }
    const LevelReadout level{{0.5f, 0.25f}, {0.35f, 0.17f}};
    for (auto _ : state) {
        for (int n = 0; n < NODES; ++n) app.emit("audio://meter", meter_event(ids[n], level));
        if (kinds == 4) {
            for (int n = 0; n < NODES; ++n) app.emit("audio://lufs", loudness_event(loudness[n]));
            for (int n = 0; n < NODES; ++n) app.emit("audio://gr", gain_reduction_event(reductions[n]));
            for (int n = 0; n < NODES; ++n) app.emit("audio://scope", scope_event(*scopes[n], scope_samples));
        }
    }
    // A running pipeline ticks about 30 times a second (33 ms sleeps): its share of one core is 30 / ticks_per_s.
    state.counters["ticks_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes_per_tick"] = double(sink->bytes) / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_MeterTickEvents)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessel::commands
