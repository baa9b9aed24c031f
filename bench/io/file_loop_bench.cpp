// What one looping audio file costs while a consumer plays it in real time: the reader thread's CPU time and how
// often it asks the consumer's ring how much it holds, beside an anchor that asks every 200 us (how the reader
// used to wait). Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench_files.h"
#include "core/sample_ring.h"
#include "io/file/audio_file_reader.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
// Length of the measured window, which starts after the 500 ms warm-up.
constexpr auto kRun = 4s;
constexpr std::size_t kBlockFrames = 1024;

// A 1 s stereo WAV of the bench tones.
std::string one_second_wav() {
    // A function-local static runs its initialiser once, so ffmpeg is started on the first call
    // and later calls reuse the path.
    static const std::string path = [] {
        auto out = (bench::bench_dir() / "loop.wav").string();
        std::string cmd = "ffmpeg -v error -y -i '" + bench::input_wav() + "' -t 1 -c:a pcm_s16le '" + out + "'";
        if (std::system(cmd.c_str()) != 0) std::abort();
        return out;
    }();
    return path;
}

// Reads the CPU clock of another thread, which must not have been joined yet, since its native
// handle is invalid afterwards. Returns 0.0 if the clock can't be read. Only the difference of two
// readings is meaningful to the callers.
double thread_cpu_seconds(std::thread& thread) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The consumer's ring as the reader's outlet, counting how often the reader asks.
class RingOutlet final : public AudioFileOutlet {
public:
    // The ring's producer end is moved in, but the counter is only referenced, so it must outlive
    // the outlet.
    RingOutlet(SampleRingProducer ring, std::atomic<std::uint64_t>& asks) : ring_(std::move(ring)), asks_(asks) {}
    std::optional<std::size_t> backlog() override {
        // Relaxed is enough: the count orders no other data.
        asks_.fetch_add(1, std::memory_order_relaxed);
        return ring_.queued();
    }
    void push_blocking(std::span<const float> samples, const std::atomic<bool>& stop, const std::atomic<bool>& pause,
                       std::chrono::microseconds poll) override {
        // Each pass writes what the ring accepts and keeps the rest for after a sleep of one poll
        // interval. Stop or pause ends the wait, and samples not yet written are then dropped.
        while (!samples.empty() && !stop.load() && !pause.load()) {
            const std::size_t n = ring_.write(samples.data(), samples.size());
            samples = samples.subspan(n);
            if (!samples.empty()) std::this_thread::sleep_for(poll);
        }
    }

private:
    SampleRingProducer ring_;
    std::atomic<std::uint64_t>& asks_;
};

// Reads one block of 1024 frames per block period, as a sink thread at 48 kHz does.
std::thread real_time_consumer(SampleRingConsumer& ring, std::atomic<bool>& done) {
    // The thread holds references to ring and done, so the caller must set done and join before
    // either goes out of scope.
    return std::thread([&ring, &done] {
        std::vector<float> block(kBlockFrames * 2);
        // At 48 kHz this is 1024 * 1e9 / 48000 = 21,333,333 ns.
        const auto period = std::chrono::nanoseconds(kBlockFrames * 1'000'000'000ull / bench::kRate);
        auto next = std::chrono::steady_clock::now();
        while (!done.load()) {
            // Deadlines advance from the previous deadline, not from the wake-up, so late wake-ups
            // don't add up and the average rate stays real time.
            next += period;
            std::this_thread::sleep_until(next);
            ring.read(block.data(), block.size());
        }
    });
}

// Turns differences over the window into rates: 0.04 s of CPU in 4 s of wall time is 1 % of a
// core.
void report(benchmark::State& state, double cpu, double wall, std::uint64_t asks) {
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["asks_per_s"] = static_cast<double>(asks) / wall;
}

void BM_LoopingFileReader(benchmark::State& state) {
    const std::string path = one_second_wav();
    for (auto _ : state) {
        // Room for one second of interleaved stereo samples.
        auto [producer, consumer] = new_sample_ring(bench::kRate * 2);
        std::atomic<std::uint64_t> asks{0};
        std::atomic<bool> done{false};
        auto pause = std::make_shared<std::atomic<bool>>(false);
        auto reader = spawn_audio_file_reader(AppHandle(), "file", path, std::make_unique<RingOutlet>(std::move(producer), asks),
                                              true, pause);
        if (!reader) {
            state.SkipWithError(reader.error().display().c_str());
            return;
        }
        // Started only once the reader exists: the early return above would otherwise destroy a
        // joinable thread, which terminates the program.
        std::thread sink = real_time_consumer(consumer, done);
        std::this_thread::sleep_for(500ms);  // past the first fill
        // Baselines taken after the warm-up, so filling the empty ring isn't counted.
        const auto asks_before = asks.load();
        const double cpu_before = thread_cpu_seconds(reader->thread);
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kRun);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        report(state, thread_cpu_seconds(reader->thread) - cpu_before, wall, asks.load() - asks_before);
        // The reader stops while the consumer is still draining the ring; both threads are joined
        // before the locals they refer to are destroyed.
        reader->stop_and_join();
        done.store(true);
        sink.join();
    }
}
// One iteration already lasts about 4.5 s, and each one overwrites the counters.
BENCHMARK(BM_LoopingFileReader)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Anchor: a thread that keeps the ring at 120 ms and, at that fill, asks again every 200 us.
void BM_Anchor_PollEvery200us(benchmark::State& state) {
    for (auto _ : state) {
        auto [producer, consumer] = new_sample_ring(bench::kRate * 2);
        std::atomic<std::uint64_t> asks{0};
        std::atomic<bool> done{false}, stop{false}, pause{false};
        RingOutlet outlet(std::move(producer), asks);
        std::thread poller([&] {
            // In samples, not frames: 48000 * 120 / 1000 * 2 = 11520.
            const std::size_t limit = bench::kRate * 120 / 1000 * 2;
            std::vector<float> packet(4096 * 2, 0.0f);
            while (!stop.load()) {
                auto queued = outlet.backlog();
                // At or above the limit it only sleeps and asks again, which is the cost being
                // measured. Below it, one packet of 8192 samples goes in, so the fill peaks under
                // 19712, well within the ring's 96000.
                if (queued && *queued >= limit) {
                    std::this_thread::sleep_for(200us);
                    continue;
                }
                outlet.push_blocking(packet, stop, pause, 200us);
            }
        });
        std::thread sink = real_time_consumer(consumer, done);
        std::this_thread::sleep_for(500ms);
        const auto asks_before = asks.load();
        // Same warm-up, window and counters as the reader's benchmark, so the two results compare
        // directly.
        const double cpu_before = thread_cpu_seconds(poller);
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kRun);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        report(state, thread_cpu_seconds(poller) - cpu_before, wall, asks.load() - asks_before);
        // Must precede the join, as stop is what ends both the poller's loop and a push in
        // progress.
        stop.store(true);
        poller.join();
        done.store(true);
        sink.join();
    }
}
BENCHMARK(BM_Anchor_PollEvery200us)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tessel
