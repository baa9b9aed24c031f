// Steering of a reader of a ring filled on another clock: a microphone read by a recorder on the steady clock, or
// by a speaker paced by another device. Once per block the reader reports how many input frames it holds; over a
// window that spans at least two of the producer's deliveries it takes the least of them (the fill just before a
// delivery, whatever the device's period and the reader's block), and a proportional-integral control on that
// floor against its target sets how fast the reader consumes input: the integral settles on the two clocks'
// drift, so that a slow input never runs dry and a fast one never piles up. A backlog far above the target (a
// stalled producer that then delivers at once) is left to one skip instead. Inside a dead band around the target
// nothing moves, so that an input on the reader's clock is converted at exactly its nominal ratio.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel {

struct FillSteeringConfig {
    double input_rate = 48000.0;   // the input's nominal frames per second
    double block_seconds = 0.0;    // the reader's block, in its own time
    std::size_t target_frames = 0; // the floor the control holds
    std::size_t skip_above = 0;    // a floor this far above the target is skipped in one go
    std::size_t dead_band = 0;     // a floor this close to the target is left alone: an input on time is not steered
};

// The control's limits and gains: reads at most 4.5 % faster or slower than nominal (the converter allows 5 %);
// natural frequency 0.5 rad/s, critically damped, so that a drift step settles in about eight seconds and the
// floor dips by at most about 7.5 ms per percent of drift beyond the dead band on the way.
inline constexpr double STEERING_MAX_DEVIATION = 0.045;
inline constexpr double STEERING_GAIN = 1.0;        // per second of floor error
inline constexpr double STEERING_INTEGRAL = 0.25;  // per second squared
inline constexpr double STEERING_WINDOW_SECONDS = 0.25;
inline constexpr double STEERING_WINDOW_LIMIT_SECONDS = 2.0;  // a window closes after this even without deliveries

class FillSteering {
public:
    FillSteering() = default;
    explicit FillSteering(const FillSteeringConfig& config)
        : config_(config), setpoint_(double(config.target_frames)) {}

    // real-time: one block. `fill` is what the reader holds in input frames before the block reads, `arrived`
    // whether the producer delivered since the previous block, `starved` whether the previous block ran dry.
    // Returns the input frames to skip now (0 unless a window closed with a floor `skip_above` over the target).
    std::size_t observe(std::size_t fill, bool arrived, bool starved);
    // Forgets the window (after a drain or a pause); the drift learned so far is kept.
    void restart_window();
    // The reader starts to play (at the start, or again after running dry): the first window only measures where
    // the floor lies, and the control holds it there (never below the target). Where the floor lies after a prime
    // depends on how the device's deliveries fall between the reader's blocks; taken as an error, that offset would
    // teach the control a drift that is not there, and steering it away would bend an on-time input's pitch.
    void primed();

    // Input frames consumed per nominal input frame (1 + the correction).
    double speed() const { return speed_; }
    // The factor for the resampler's output/input ratio: 1 / speed.
    double relative() const { return 1.0 / speed_; }
    double drift() const { return integral_; }
    std::size_t target() const { return config_.target_frames; }
    // The floor the control holds now: the target, or above it for a while after a prime.
    double setpoint() const { return setpoint_; }
    std::uint64_t windows() const { return windows_; }

private:
    FillSteeringConfig config_;
    double speed_ = 1.0;
    double integral_ = 0.0;
    double setpoint_ = 0.0;
    bool calibrating_ = true;
    std::size_t window_min_ = SIZE_MAX;
    std::uint32_t window_blocks_ = 0;
    std::uint32_t window_arrivals_ = 0;
    bool window_starved_ = false;
    std::uint64_t windows_ = 0;
};

}  // namespace tessel
