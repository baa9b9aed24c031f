// What the WebRTC session benchmarks share: a coroutine run to its result, the connected events, processor
// time and peak memory, a real-time tone feeder, and two nodes' sessions on webrtcbin connected by the manual codes
// over the machine's own IPv4 addresses.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/executor.h"
#include "core/log.h"
#include "core/sample_ring.h"
#include "core/thread_name.h"
#include "platform/gstreamer/webrtcbin_peer_connection.h"
#include "rtc/session/manual_handshake.h"
#include "rtc/session/session_registry.h"

namespace tessel::bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

template <typename T>
inline std::optional<T> run(async::Executor& executor, asio::awaitable<T> task) {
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

inline double process_cpu_s() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Processor time of the process's threads by thread name, in seconds (threads that ended are not counted): the
// scheduler's own nanosecond count, since the clock-tick figures lose up to a tick per thread.
inline std::map<std::string, double> thread_cpu_by_name() {
    std::map<std::string, double> out;
    std::error_code failed;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", failed)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        double ran_ns = 0;
        if (std::ifstream(task.path() / "schedstat") >> ran_ns) out[name] += ran_ns / 1e9;
    }
    return out;
}

inline long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}

// Feeds a 1 kHz tone into every producer in real time, 10 ms at a time, until `stop`; the thread ("tone-feeder")
// adds its own processor time to `cpu`.
inline std::thread tone_feeder(std::vector<SampleRingProducer> producers, std::atomic<bool>& stop, std::atomic<double>& cpu) {
    return std::thread([&stop, &cpu, producers = std::move(producers)]() mutable {
        set_thread_name("tone-feeder");
        std::vector<float> block(480);
        std::size_t n = 0;
        auto next = Clock::now();
        while (!stop) {
            for (auto& x : block) x = 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(n++) / 48000.0));
            for (auto& producer : producers) producer.write(block.data(), block.size());
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        cpu = cpu + thread_cpu_s();
    });
}

// The process's processor time over `seconds` of real time, in percent of one core.
inline double process_percent_over(std::chrono::seconds seconds) {
    const double cpu_before = process_cpu_s();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(seconds);
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    return 100.0 * (process_cpu_s() - cpu_before) / wall;
}

// Leaves the node "w" of `runtime` (its peers told and closed), waiting for it.
inline void leave(async::Executor& executor, rtc::WebRtcRuntime& runtime) {
    if (auto session = runtime.sessions.find("w"))
        run(executor, [](std::shared_ptr<rtc::WebRtcSession> session,
                         std::shared_ptr<async::Clock> clock) -> asio::awaitable<bool> {
            co_await session->leave(*clock);
            co_return true;
        }(session, runtime.clock));
}

// Two nodes' sessions ("w" in two runtimes) on one run time, connected by the manual codes.
struct ConnectedPair {
    async::Executor executor{3};
    std::shared_ptr<ConnectedClock> host_events = std::make_shared<ConnectedClock>();
    std::shared_ptr<ConnectedClock> guest_events = std::make_shared<ConnectedClock>();
    rtc::WebRtcRuntime host, guest;
    double answer_to_connected_ms = 0;

    ConnectedPair() {
        log::set_console(false);
        log::set_filter("warn");
        auto factory = make_webrtcbin_peer_connection_factory(executor.tasks(), executor.blocking());
        for (auto [runtime, events] : {std::pair{&host, host_events}, std::pair{&guest, guest_events}}) {
            runtime->factory = factory;
            runtime->executor = executor.tasks();
            runtime->clock = async::steady_clock();
            runtime->app = AppHandle(events);
        }
    }
    // The error, or empty once both sides are connected.
    std::string connect(OpusApplication opus_application) {
        auto offer = run(executor, rtc::create_offer_code(host, "w", 96000, opus_application));
        if (!offer || !*offer) return "offer failed";
        auto answer = run(executor, rtc::accept_offer_code(guest, "w", (*offer)->code, 96000, opus_application));
        if (!answer || !*answer) return "accept failed";
        const auto applying = Clock::now();
        auto completed = run(executor, rtc::complete_answer_code(host, "w", (*answer)->code));
        if (!completed || !*completed) return "completion failed";
        if (!host_events->wait() || !guest_events->wait()) return "never connected";
        answer_to_connected_ms = std::chrono::duration<double, std::milli>(host_events->at() - applying).count();
        return {};
    }
    // Mono or stereo send rings at 48 kHz for one side's session, sent with `codec`; their writing ends.
    static std::vector<SampleRingProducer> send_rings(rtc::WebRtcRuntime& runtime, std::uint32_t channels,
                                                      NetCodec codec = NetCodec::Opus) {
        auto session = runtime.sessions.find("w");
        session->identity->set("bench", channels, codec, WebRtcProfile::Collaborator);
        std::vector<SampleRingProducer> producers;
        std::vector<SampleRingConsumer> consumers;
        for (std::uint32_t c = 0; c < channels; ++c) {
            auto [producer, consumer] = new_sample_ring(96000);
            producers.push_back(std::move(producer));
            consumers.push_back(std::move(consumer));
        }
        session->send_rings.replace(std::move(consumers), 48000);
        return producers;
    }
    ~ConnectedPair() {
        for (auto* runtime : {&host, &guest}) leave(executor, *runtime);
    }
};

}  // namespace tessel::bench
