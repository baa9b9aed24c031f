// Block pacer of the monitor, network-sender and recorder outputs: one block per 1024 frames of wall-clock time,
// with a lag limit below which a late schedule is kept (catch-up) and beyond which it restarts from now.
#pragma once

#include <chrono>
#include <optional>

#include "engine/rt/block_pacer.h"
#include "engine/rt/pacer_clock.h"

namespace tessel {

class WallClockPacer final : public BlockPacer {
public:
    // period = 1,024,000,000,000 ns / max(rate, 1); `max_lag_periods` block periods of lag are caught up.
    WallClockPacer(std::uint32_t rate, std::uint32_t max_lag_periods, PacerClock& clock = system_pacer_clock());

    bool wait_next_block(const std::atomic<bool>& stop) override;
    std::uint32_t sample_rate() const override { return sample_rate_; }

    std::chrono::nanoseconds period() const { return period_; }
    std::chrono::nanoseconds max_lag() const { return max_lag_; }
    std::optional<PacerClock::time_point> deadline() const { return deadline_; }

private:
    std::chrono::nanoseconds period_;
    std::chrono::nanoseconds max_lag_;
    std::optional<PacerClock::time_point> deadline_;
    std::uint32_t sample_rate_;
    PacerClock* clock_;
};

// Lag limits of the wall-clock outputs, in block periods.
inline constexpr std::uint32_t MONITOR_LAG_PERIODS = 0;
inline constexpr std::uint32_t RECORDER_LAG_PERIODS = 0;
inline constexpr std::uint32_t NETSENDER_LAG_PERIODS = 8;

}  // namespace tessel
