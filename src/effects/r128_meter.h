// EBU R128 loudness meter for one or two channels: momentary, short-term, gated integrated loudness,
// loudness range and true peak. Owned by the loudness meter effect, fed and read on the sink thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "effects/true_peak.h"

namespace tessel {

// The readings follow libebur128's meter in histogram mode (the reference it is tested against): the
// same K-weighting, 400 ms gating blocks every 100 ms with the -70 LUFS and -10 LU gates, 3 s
// short-term blocks every second for the range (10th to 95th percentile above a -20 LU gate), 0.1 dB
// histogram bins, and windows that end at the last sample fed. What differs is the cost: the momentary
// and short-term windows are running sums of 100 ms sub-block energies, so a read adds a few numbers
// instead of the window's samples, and true peak runs on a vectorised polyphase oversampler.
class R128Meter {
public:
    // Empty for a channel count other than 1 or 2 or a rate outside 16 Hz .. 2.8224 MHz.
    static std::optional<R128Meter> create(unsigned channels, std::uint32_t sample_rate);

    unsigned channels() const { return channels_; }

    // real-time: feeds `frames` interleaved frames; no allocation.
    void add_frames(const float* interleaved, std::size_t frames);

    // Loudness in LUFS of the last 400 ms and 3 s (silence before the first sample counts as silence),
    // -infinity when the window holds no energy.
    double momentary() const { return loudness(window_energy(4)); }
    double shortterm() const { return loudness(window_energy(30)); }
    // Gated loudness since creation, -infinity before the first block above the gates.
    double integrated() const;
    // Loudness range in LU, 0 before the first short-term block above the gates.
    double loudness_range() const;
    // Largest absolute value of `channel` between and on the samples since creation (linear).
    double true_peak(unsigned channel) const { return true_peaks_[channel]; }

private:
    static constexpr std::size_t BINS = 1000;
    static constexpr std::size_t SUB_RING = 32;  // 100 ms sub-blocks kept: 30 in the longest window, the current one

    R128Meter() = default;
    static double loudness(double energy);
    // real-time: mean K-weighted energy of the last `sub_blocks` x 100 ms.
    double window_energy(std::size_t sub_blocks) const;
    void close_sub_block();
    template <bool Stereo>
    void filter_frames(const float* x, std::size_t frames);

    unsigned channels_ = 0;
    std::size_t sub_frames_ = 0;  // frames in 100 ms
    // K-weighting (high shelf and high-pass as one fourth-order filter, direct form II, per channel).
    std::array<double, 5> b_{}, a_{};
    std::array<std::array<double, 4>, 2> v_{};
    // Energy bookkeeping: prefix_[f mod size] is the K-weighted energy (summed over channels) of frame f's
    // 100 ms sub-block from its start up to and including f; sub_sums_ holds the totals of closed ones.
    std::vector<double> prefix_;
    std::array<double, SUB_RING> sub_sums_{};
    std::uint64_t frames_ = 0;      // frames fed
    std::uint64_t sub_blocks_ = 0;  // closed sub-blocks
    double current_ = 0;            // energy of the open sub-block so far
    std::size_t in_sub_ = 0;        // frames in the open sub-block
    std::array<std::uint32_t, BINS> block_histogram_{};       // 400 ms gating blocks
    std::array<std::uint32_t, BINS> shortterm_histogram_{};   // 3 s blocks for the range
    TruePeakOversampler oversampler_;
    std::array<float, 2> true_peaks_{};
};

}  // namespace tessel
