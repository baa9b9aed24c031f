// How long a stop request takes to end the pipeline's timer threads (the watchdog sleeps its second in 10 ms
// slices, the meter tick one 33 ms tick): a reconcile joins them, so this is time the audio thread waits.
// Each iteration starts the thread, lets it settle into its sleep, then times the stop and join alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "core/app_handle.h"
#include "engine/monitor/meter_tick.h"
#include "engine/monitor/watchdog.h"

namespace tessel {
namespace {

template <typename Spawn>
void time_stops(benchmark::State& state, Spawn spawn) {
    for (auto _ : state) {
        auto worker = spawn();
        if (!worker) {
            state.SkipWithError("the thread could not be started");
            return;
        }
        // A moment into its sleep, as when a reconcile arrives between ticks.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto start = std::chrono::steady_clock::now();
        stop_and_join_worker(*worker);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_WatchdogStop(benchmark::State& state) {
    time_stops(state, [] { return spawn_watchdog_thread({}, {}); });
}

void BM_MeterTickStop(benchmark::State& state) {
    time_stops(state, [] { return spawn_meter_tick_thread(AppHandle(), MeterReadouts{}); });
}

BENCHMARK(BM_WatchdogStop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_MeterTickStop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace tessel
