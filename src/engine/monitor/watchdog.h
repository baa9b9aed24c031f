// The "xrun-tick" watchdog of a running pipeline: once a second it compares the source and output probes and
// the health counters with the clock and logs WARN events when the last second went wrong.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/probes.h"
#include "engine/monitor/block_cost_percentiles.h"
#include "engine/worker_handle.h"

namespace tessel {

inline constexpr std::string_view WATCHDOG_LOG_TARGET = "qova_tessel_lib::audio::pipeline::meter";
inline constexpr std::chrono::seconds WATCHDOG_PERIOD{1};
// The longest a stop request waits for the watchdog's sleep to notice it.
inline constexpr std::chrono::milliseconds WATCHDOG_STOP_SLICE{10};

// The watchdog's bookkeeping: previous counter values per probe and previous counter totals.
class Watchdog {
public:
    Watchdog(std::vector<SourceProbe> sources, std::vector<OutputProbe> outputs);

    // One tick after `elapsed_seconds`; the first tick only reports orphan speaker streams.
    void tick(double elapsed_seconds);
    // Writes the log lines the outputs' block paths queued.
    void drain_logs();

private:
    struct SourcePrev {
        std::uint64_t xrun = 0, stalled = 0, trimmed = 0, consumed = 0, fed = 0, dropped = 0;
    };
    struct OutputPrev {
        std::uint64_t blocks = 0, requested = 0, read = 0, callbacks = 0;
        std::int64_t target = 0;
    };
    void check_sources(double elapsed);
    void check_outputs(double elapsed);
    void check_speaker_targets();
    void check_orphans();
    // Returns whether a glitch line was written.
    bool check_glitches();
    void report_block_cost(bool glitched);

    std::vector<SourceProbe> sources_;
    std::vector<OutputProbe> outputs_;
    std::vector<SourcePrev> source_prev_;
    std::vector<OutputPrev> output_prev_;
    std::vector<std::uint64_t> totals_prev_;
    BlockCostSnapshot cost_prev_;
    bool first_ = true;
};

// Starts "xrun-tick" with copies of the pipeline's probe lists.
Expected<WorkerHandle, std::string> spawn_watchdog_thread(std::vector<SourceProbe> sources,
                                                          std::vector<OutputProbe> outputs);

}  // namespace tessel
