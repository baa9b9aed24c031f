// Watchdog arithmetic: deltas that saturate at 0, rate checks against the elapsed time (or what the producer
// fed), block and device-request rates of outputs, orphaned speaker streams and every counter that rose.
#include "engine/monitor/watchdog.h"

#include <algorithm>

#include <cmath>
#include <thread>

#include "core/health_counters.h"
#include "core/log.h"
#include "core/realtime_log.h"

namespace tessel {

namespace {

// A missing counter reads as 0, so a probe without one shows no rise instead of needing a check at
// each call. Relaxed order is enough because each counter is read as a lone statistic and no other
// data is reached through it.
std::uint64_t load(const SharedCounter& c) { return c ? c->load(std::memory_order_relaxed) : 0; }
std::int64_t load(const std::shared_ptr<std::atomic<std::int64_t>>& c) {
    return c ? c->load(std::memory_order_relaxed) : 0;
}

// Current minus previous (0 when smaller); the previous value becomes the current one.
std::uint64_t delta(std::uint64_t& prev, std::uint64_t now) {
    // A counter that went back, say from 500 to 20, gives 0 for this tick and becomes the new
    // baseline, so a later 50 counts as 30. Plain unsigned subtraction would wrap to a huge
    // number.
    const std::uint64_t d = now > prev ? now - prev : 0;
    prev = now;
    return d;
}

// Nearest integer, halves away from zero, negative as 0.
std::uint64_t rounded(double v) {
    // The negated test also catches NaN; casting that or a negative value to an unsigned integer
    // would be undefined.
    if (!(v > 0.0)) return 0;
    return static_cast<std::uint64_t>(std::round(v));
}

// Asked before a line's fields are put together, so a silenced target costs no formatting.
bool warn_enabled() { return log::enabled(log::Level::Warn, WATCHDOG_LOG_TARGET); }

}  // namespace

// Takes every baseline at construction, so that the first tick measures a rise and not the
// counters' whole past. The previous values are matched to the probes by index, and the braces
// fill them by position: both orders have to stay in step.
Watchdog::Watchdog(std::vector<SourceProbe> sources, std::vector<OutputProbe> outputs)
    : sources_(std::move(sources)), outputs_(std::move(outputs)) {
    for (const auto& s : sources_)
        source_prev_.push_back({load(s.xrun_samples), load(s.stalled_samples), load(s.trimmed_samples),
                                load(s.consumed_samples), load(s.fed_samples), load(s.dropped_samples)});
    for (const auto& o : outputs_) {
        OutputPrev p{load(o.block_counter)};
        if (o.device) {
            p.requested = load(o.device->requested_samples);
            p.read = load(o.device->read_samples);
            p.callbacks = load(o.device->callbacks);
            // The starting depth is recorded so that the first look at the targets does not report
            // it as a change.
            p.target = load(o.device->target_frames);
        }
        output_prev_.push_back(p);
    }
    // Only the values are kept, by position: check_glitches relies on each snapshot listing the
    // same counters in the same order.
    for (const auto& [name, value] : snapshot_health_counters()) totals_prev_.push_back(value);
    cost_prev_ = snapshot_block_cost();
}

// Compares the frames each source consumed with a reference and warns about a mismatch, or about
// any xrun, stalled, trimmed or dropped samples. All the deltas are taken before the first skip,
// so what a silent tick saw is not charged to the next one.
void Watchdog::check_sources(double elapsed) {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        const SourceProbe& s = sources_[i];
        SourcePrev& p = source_prev_[i];
        const std::uint64_t d_xrun = delta(p.xrun, load(s.xrun_samples));
        const std::uint64_t d_stalled = delta(p.stalled, load(s.stalled_samples));
        const std::uint64_t d_trimmed = delta(p.trimmed, load(s.trimmed_samples));
        const std::uint64_t d_consumed = delta(p.consumed, load(s.consumed_samples));
        // Both counters are needed; with only one, the source is judged by elapsed time like any
        // other.
        const bool fed = s.fed_samples && s.dropped_samples;
        const std::uint64_t d_fed = fed ? delta(p.fed, load(s.fed_samples)) : 0;
        const std::uint64_t d_dropped = fed ? delta(p.dropped, load(s.dropped_samples)) : 0;

        // A channel count of 0 is taken as 1 to keep the divisions below valid.
        const std::uint64_t ch = std::max<std::uint64_t>(s.channels, 1);
        const std::uint64_t consumed_frames = d_consumed / ch;
        const double expected = double(s.sample_rate) * elapsed;
        const std::uint64_t fed_frames = d_fed / ch;
        // A fed source is measured against what its producer delivered, so a producer running slow
        // does not make the consumer look wrong. When nothing was fed the reference is 0 and the
        // rate check stays quiet.
        const double reference = fed ? double(fed_frames) : expected;
        const double target = double(s.target_level);
        // The tolerance is 2 % or one and a half target levels, whichever is larger. At 48000 Hz
        // over 1 s with a target of 960 that is max(960, 1440) = 1440 frames: 46600 consumed
        // passes, 46500 does not.
        const bool rate_bad = reference > 0.0 && std::abs(double(consumed_frames) - reference) >
                                                     std::max(0.02 * reference, 1.5 * target);
        if (first_) continue;
        // A producer that fell short of real time by more than the target level is passed over
        // entirely, its xruns and drops included. With 48000 expected and a target of 960, 47000
        // fed frames are skipped and 47100 are judged.
        if (fed && expected - target > double(fed_frames)) continue;
        if (!(d_xrun || d_stalled || d_trimmed || rate_bad || d_dropped > 0)) continue;
        if (!warn_enabled()) continue;
        // The level at this moment, not over the interval; it is read only once a line is certain.
        const std::uint64_t ring_level = load(s.ring_level);
        if (fed) {
            log::warn(WATCHDOG_LOG_TARGET, "source rate anomaly",
                      {log::display("source", s.name), log::field("consumed_frames", consumed_frames),
                       log::field("expected_frames", rounded(expected)), log::field("trimmed_samples", d_trimmed),
                       log::field("xrun_samples", d_xrun), log::field("stalled_samples", d_stalled),
                       log::field("ring_level_samples", ring_level), log::field("fed_frames", fed_frames),
                       log::field("dropped_samples", d_dropped)});
        } else {
            log::warn(WATCHDOG_LOG_TARGET, "source rate anomaly",
                      {log::display("source", s.name), log::field("consumed_frames", consumed_frames),
                       log::field("expected_frames", rounded(expected)), log::field("trimmed_samples", d_trimmed),
                       log::field("xrun_samples", d_xrun), log::field("stalled_samples", d_stalled),
                       log::field("ring_level_samples", ring_level)});
        }
    }
}

// Judges each output by its blocks and, with a device, by the samples the device requested.
// Expectations scale with the measured time, so a late tick does not look like a fast output.
void Watchdog::check_outputs(double elapsed) {
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        const OutputProbe& o = outputs_[i];
        OutputPrev& p = output_prev_[i];
        const std::uint64_t blocks = delta(p.blocks, load(o.block_counter));
        // Blocks are counted as 1024 frames: 48000 Hz gives 46.875 a second, and with the
        // tolerance of 1.5 blocks, 46 to 48 pass while 45 or 49 warn.
        const double expected_blocks = double(o.sample_rate) / 1024.0 * elapsed;
        const bool block_bad = expected_blocks > 0.0 &&
                               std::abs(double(blocks) - expected_blocks) > std::max(0.02 * expected_blocks, 1.5);
        bool device_bad = false;
        std::uint64_t d_requested = 0, d_read = 0, d_callbacks = 0;
        if (o.device) {
            d_requested = delta(p.requested, load(o.device->requested_samples));
            d_read = delta(p.read, load(o.device->read_samples));
            d_callbacks = delta(p.callbacks, load(o.device->callbacks));
            const double expected_samples = double(o.channels) * double(o.sample_rate) * elapsed;
            // Requests arrive a whole callback at a time, so one and a half average callbacks of
            // slack are allowed. Stereo at 48000 Hz expects 96000 samples a second: 50 callbacks
            // of 1920 allow 2880, more than the 1920 that 2 % gives.
            const double per_callback = d_callbacks > 0 ? 1.5 * double(d_requested) / double(d_callbacks) : 0.0;
            device_bad = expected_samples > 0.0 && std::abs(double(d_requested) - expected_samples) >
                                                       std::max(0.02 * expected_samples, per_callback);
        }
        // Tested after the deltas, so the baselines move on even when nothing is logged.
        if (first_ || !(block_bad || device_bad) || !warn_enabled()) continue;
        if (o.device) {
            log::warn(WATCHDOG_LOG_TARGET, "output block rate anomaly",
                      {log::display("output", o.name), log::field("blocks", blocks),
                       log::field("expected_blocks", rounded(expected_blocks)),
                       log::field("requested_samples", d_requested), log::field("read_samples", d_read),
                       log::field("callbacks", d_callbacks)});
        } else {
            log::warn(WATCHDOG_LOG_TARGET, "output block rate anomaly",
                      {log::display("output", o.name), log::field("blocks", blocks),
                       log::field("expected_blocks", rounded(expected_blocks))});
        }
    }
}

// A speaker's render callback deepens its ring's target after an underrun and gives it back after a quiet
// period; it cannot log, so its changes are told here, once a second.
void Watchdog::check_speaker_targets() {
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        const OutputProbe& o = outputs_[i];
        if (!o.device || !o.device->target_frames) continue;
        const std::int64_t before = output_prev_[i].target;
        const std::int64_t now = load(o.device->target_frames);
        // Stored before the log level is tested: a change made while Info is off is not told
        // later. One that is undone between two ticks goes unseen.
        output_prev_[i].target = now;
        if (now == before || !log::enabled(log::Level::Info, WATCHDOG_LOG_TARGET)) continue;
        // 1440 frames at 48000 Hz are 30 ms; a negative target or a rate of 0 gives 0.
        const std::uint64_t ms = o.sample_rate > 0 ? std::uint64_t(std::max<std::int64_t>(now, 0)) * 1000 / o.sample_rate : 0;
        log::info(WATCHDOG_LOG_TARGET,
                  now > before ? "speaker buffer target raised"
                               : "speaker buffer target lowered",
                  {log::display("output", o.name), log::field("target_frames", now),
                   log::field("previous_frames", before), log::field("target_ms", ms)});
    }
}

// Compares the count of live speaker streams with the outputs that have a device. A difference
// either way warns, again at each tick while it lasts, the first tick included.
void Watchdog::check_orphans() {
    const std::int64_t live_raw = LIVE_SPEAKER_STREAMS.load(std::memory_order_relaxed);
    const std::uint64_t live = live_raw > 0 ? std::uint64_t(live_raw) : 0;
    std::uint64_t speakers = 0;
    for (const auto& o : outputs_) speakers += o.device.has_value();
    if (live != speakers && warn_enabled())
        log::warn(WATCHDOG_LOG_TARGET, "orphan speaker streams",
                  {log::field("live_speaker_streams", live), log::field("speaker_outputs", speakers)});
}

// Returns true only when a line was logged, so on the first tick, or with Warn off, the block cost
// report stays silent too.
bool Watchdog::check_glitches() {
    bool glitched = false;
    // Reading and clearing in one step makes this the worst lateness since the last tick; a
    // separate load and store could wipe out a maximum recorded between them.
    const std::uint64_t worst = pipeline_health.CLOCK_LATE_MAX_US.exchange(0, std::memory_order_relaxed);
    const auto snapshot = snapshot_health_counters();
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const auto& [name, value] = snapshot[i];
        // A maximum that is reset above has no meaningful rise. Its slot in the previous totals
        // remains, so the other positions still match.
        if (name == "CLOCK_LATE_MAX_US") continue;
        const std::uint64_t d = delta(totals_prev_[i], value);
        if (d > 0 && !first_ && warn_enabled()) {
            log::warn(WATCHDOG_LOG_TARGET, "audio glitch",
                      {log::display("counter", name), log::field("delta", d), log::field("total", value),
                       log::field("worst_late_us", worst)});
            glitched = true;
        }
    }
    return glitched;
}

// Beside a second's glitches, what the sink blocks cost of processor time in that second: blocks within their
// budget and a glitch mean the thread ran late (the machine's scheduler), blocks over it mean our own work.
void Watchdog::report_block_cost(bool glitched) {
    // Runs on quiet ticks as well, because the baseline has to advance for the next report to
    // cover one interval only.
    const BlockCostSnapshot now = snapshot_block_cost();
    const BlockCostPercentiles cost = block_cost_percentiles(cost_prev_, now);
    cost_prev_ = now;
    if (!glitched || cost.blocks == 0 || !log::enabled(log::Level::Info, WATCHDOG_LOG_TARGET)) return;
    log::info(WATCHDOG_LOG_TARGET, "sink block processing time",
              {log::field("blocks", cost.blocks), log::field("over_budget_blocks", cost.over_budget_blocks),
               log::field("p50_us", cost.p50_ns / 1000), log::field("p99_us", cost.p99_ns / 1000),
               log::field("max_us", cost.max_ns / 1000)});
}

// Called by the thread loop after each slice, not by tick, so queued lines wait about a slice
// rather than a whole period.
void Watchdog::drain_logs() {
    for (const auto& o : outputs_)
        if (o.log) o.log->drain();
}

// The glitch check has to come before the cost report, which needs its result, and the first-tick
// flag is cleared last because the checks read it.
void Watchdog::tick(double elapsed_seconds) {
    check_sources(elapsed_seconds);
    check_outputs(elapsed_seconds);
    check_speaker_targets();
    check_orphans();
    report_block_cost(check_glitches());
    first_ = false;
}

Expected<WorkerHandle, std::string> spawn_watchdog_thread(std::vector<SourceProbe> sources,
                                                          std::vector<OutputProbe> outputs) {
    return spawn_worker("xrun-tick", new_stop_flag(),
                        [sources = std::move(sources), outputs = std::move(outputs)](const std::atomic<bool>& stop) {
                            // Built on the worker thread, right before the clock is read, so the
                            // baselines and the first elapsed time start together.
                            Watchdog dog(sources, outputs);
                            auto previous = std::chrono::steady_clock::now();
                            while (!stop.load(std::memory_order_acquire)) {
                                // The second is slept in short slices so that a reconcile, which joins this
                                // thread, waits for one slice at most; a stopped watchdog ticks no more.
                                const auto wake = std::chrono::steady_clock::now() + WATCHDOG_PERIOD;
                                // Between slices the block paths' log lines are written.
                                while (!stop.load(std::memory_order_acquire) &&
                                       std::chrono::steady_clock::now() < wake) {
                                    // The last slice is cut to the time left; if the wake time has
                                    // just passed, the negative duration returns at once.
                                    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
                                        WATCHDOG_STOP_SLICE, wake - std::chrono::steady_clock::now()));
                                    dog.drain_logs();
                                }
                                // Leaving here means a second cut short by a stop is never judged.
                                if (stop.load(std::memory_order_acquire)) break;
                                const auto now = std::chrono::steady_clock::now();
                                const double elapsed = std::chrono::duration<double>(now - previous).count();
                                // Set before the tick runs, so the time the checks take counts
                                // towards the next interval and none is lost.
                                previous = now;
                                dog.tick(elapsed);
                            }
                        });
}

}  // namespace tessel
