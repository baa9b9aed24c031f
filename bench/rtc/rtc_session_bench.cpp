// Two nodes' WebRTC sessions in one process on webrtcbin, connected by the manual codes over the machine's own
// IPv4 addresses: the time from applying the answer code to "audio://webrtc_connected" on the offering side; the
// resident memory one connected peer adds (the high-water mark's growth over both peers, halved); and the
// processor time of one peer sending and receiving an Opus stereo stream (96 kbit/s), stack included: both
// sessions' send rings are fed in real time for 10 s, and the process's time less the feeders' own, halved.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/executor.h"
#include "core/log.h"
#include "core/sample_ring.h"
#include "platform/gstreamer/webrtcbin_peer_connection.h"
#include "rtc/manual_handshake.h"
#include "rtc/session_registry.h"

namespace tessel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

template <typename T>
std::optional<T> run(async::Executor& executor, asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::co_spawn(executor.tasks(),
                   [](asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> promise) -> asio::awaitable<void> {
                       promise->set_value(co_await std::move(inner));
                   }(std::move(task), done),
                   asio::detached);
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// Notes the time of the first "audio://webrtc_connected".
class ConnectedClock final : public EventEmitter {
public:
    void emit(std::string_view event, const nlohmann::ordered_json&) override {
        if (event != "audio://webrtc_connected") return;
        std::lock_guard hold(mutex_);
        if (!at_) {
            at_ = Clock::now();
            done_.set_value();
        }
    }
    bool wait() { return done_future_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
    Clock::time_point at() {
        std::lock_guard hold(mutex_);
        return *at_;
    }

private:
    std::mutex mutex_;
    std::optional<Clock::time_point> at_;
    std::promise<void> done_;
    std::future<void> done_future_ = done_.get_future();
};

double process_cpu_s() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}

void BM_OpusStereoPeer(benchmark::State& state) {
    log::set_console(false);
    log::set_filter("warn");
    async::Executor executor(3);
    auto factory = make_webrtcbin_peer_connection_factory(executor.tasks(), executor.blocking());
    auto host_events = std::make_shared<ConnectedClock>();
    auto guest_events = std::make_shared<ConnectedClock>();
    rtc::WebRtcRuntime host, guest;
    for (auto [runtime, events] : {std::pair{&host, host_events}, std::pair{&guest, guest_events}}) {
        runtime->factory = factory;
        runtime->executor = executor.tasks();
        runtime->clock = async::steady_clock();
        runtime->app = AppHandle(events);
    }
    for (auto _ : state) {
        const long rss_before = peak_rss_kib();
        auto offer = run(executor, rtc::create_offer_code(host, "w", 96000, 0));
        if (!offer || !*offer) return state.SkipWithError("offer failed");
        auto answer = run(executor, rtc::accept_offer_code(guest, "w", (*offer)->code, 96000, 0));
        if (!answer || !*answer) return state.SkipWithError("accept failed");
        const auto applying = Clock::now();
        auto completed = run(executor, rtc::complete_answer_code(host, "w", (*answer)->code));
        if (!completed || !*completed) return state.SkipWithError("completion failed");
        if (!host_events->wait() || !guest_events->wait()) return state.SkipWithError("never connected");
        state.counters["answer_to_connected_ms"] =
            std::chrono::duration<double, std::milli>(host_events->at() - applying).count();

        // Both sessions send two channels of Opus, fed in real time by one thread each.
        std::atomic<bool> stop{false};
        std::atomic<double> feeder_cpu{0};
        std::vector<std::thread> feeders;
        for (auto* runtime : {&host, &guest}) {
            auto session = runtime->sessions.find("w");
            rtc::set_session_identity(*session, "bench", 2, 2, false);
            std::vector<SampleRingProducer> producers;
            std::vector<SampleRingConsumer> consumers;
            for (int c = 0; c < 2; ++c) {
                auto [producer, consumer] = new_sample_ring(96000);
                producers.push_back(std::move(producer));
                consumers.push_back(std::move(consumer));
            }
            rtc::set_session_send_rings(*session, std::move(consumers), 48000);
            feeders.emplace_back([&stop, &feeder_cpu, producers = std::move(producers)]() mutable {
                std::vector<float> block(480);
                std::size_t n = 0;
                auto next = Clock::now();
                while (!stop) {
                    for (auto& x : block) x = 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(n++) / 48000.0));
                    for (auto& producer : producers) producer.write(block.data(), block.size());
                    next += std::chrono::milliseconds(10);
                    std::this_thread::sleep_until(next);
                }
                feeder_cpu = feeder_cpu + thread_cpu_s();
            });
        }
        const double cpu_before = process_cpu_s();
        const auto wall_before = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double cpu = process_cpu_s() - cpu_before;
        const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
        stop = true;
        for (auto& feeder : feeders) feeder.join();
        state.counters["peer_cpu_percent_of_core"] = 100.0 * (cpu - feeder_cpu) / wall / 2.0;
        state.counters["peak_rss_kib_per_peer"] = double(peak_rss_kib() - rss_before) / 2.0;
        for (auto* runtime : {&host, &guest}) {
            const auto packets = rtc::collect_peer_stats(*runtime->sessions.find("w"));
            for (const auto& [id, figures] : packets.items())
                state.counters[runtime == &host ? "host_packets_in" : "guest_packets_in"] = figures["packets"].get<double>();
            run(executor, [](std::shared_ptr<rtc::WebRtcSession> session,
                             std::shared_ptr<async::Clock> clock) -> asio::awaitable<bool> {
                co_await rtc::stop_session(*session, *clock);
                co_return true;
            }(runtime->sessions.find("w"), runtime->clock));
        }
    }
}
BENCHMARK(BM_OpusStereoPeer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessel
