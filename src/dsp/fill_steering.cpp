// The window floor and its proportional-integral control.
#include "dsp/fill_steering.h"

#include <algorithm>
#include <cmath>

namespace tessel {

void FillSteering::restart_window() {
    // SIZE_MAX makes the next window's first fill its minimum, whatever its size.
    window_min_ = SIZE_MAX;
    window_blocks_ = 0;
    window_arrivals_ = 0;
    window_starved_ = false;
}

void FillSteering::primed() {
    restart_window();
    calibrating_ = true;
}

// real-time: arithmetic only.
std::size_t FillSteering::observe(std::size_t fill, bool arrived, bool starved) {
    window_min_ = std::min(window_min_, fill);
    ++window_blocks_;
    if (arrived) ++window_arrivals_;
    window_starved_ = window_starved_ || starved;
    const double seconds = double(window_blocks_) * config_.block_seconds;
    // With a delivery every 0.3 s the window stays open past 0.25 s until its second arrival;
    // without one it closes at 2 s.
    const bool spans = seconds >= STEERING_WINDOW_SECONDS && window_arrivals_ >= 2;
    if (!spans && seconds < STEERING_WINDOW_LIMIT_SECONDS) return 0;
    ++windows_;
    const std::size_t floor = window_min_;
    const bool starved_in_window = window_starved_;
    restart_window();
    const double target = double(config_.target_frames);
    const double rate = std::max(config_.input_rate, 1.0);
    if (calibrating_) {
        // Cleared even after a starved window, which then steers against the old setpoint instead
        // of measuring a new one.
        calibrating_ = false;
        if (!starved_in_window) {
            setpoint_ = std::max(target, double(floor));
            return 0;
        }
    }
    // The setpoint is never below the target, so the subtraction cannot wrap; speed and integral
    // stay as they were.
    if (!starved_in_window && double(floor) > setpoint_ + double(config_.skip_above)) {
        setpoint_ = target;
        return floor - config_.target_frames;
    }
    const double offset = double(floor) - setpoint_;
    const double band = double(config_.dead_band);
    // Subtracting the band lets the error grow from zero at its edge, without a jump in speed:
    // with a band of 480, an offset of 700 gives 220 and -700 gives -220.
    const double beyond = std::abs(offset) <= band ? 0.0 : offset - std::copysign(band, offset);
    const double error = beyond / rate;  // seconds of input beyond the dead band
    // A window that ran dry measured the producer's absence, not the drift: it steers but teaches nothing.
    if (!starved_in_window) {
        // Weighted by the window's actual length, since windows differ in duration.
        integral_ += STEERING_INTEGRAL * error * seconds;
        integral_ = std::clamp(integral_, -STEERING_MAX_DEVIATION, STEERING_MAX_DEVIATION);
    }
    const double correction = std::clamp(STEERING_GAIN * error + integral_, -STEERING_MAX_DEVIATION,
                                         STEERING_MAX_DEVIATION);
    speed_ = 1.0 + correction;
    return 0;
}

}  // namespace tessel
