// The EBU R128 meter's kernel: K-weighting, 100 ms sub-block energies, gating histograms and the readings.
// Fed by lufs_meter_process on the sink thread; created when the loudness meter effect is built.
//
// Windows end at the last sample fed, wherever a block ends. A window of m sub-blocks is therefore the
// open sub-block's frames, the m - 1 closed sub-blocks before it, and the tail of the closed sub-block
// before those. That tail is the sub-block's total minus its energy up to the window's first frame, which
// the per-frame prefix ring keeps; each prefix counts from the start of its own sub-block, so no sum runs
// for longer than 100 ms and nothing drifts however long the meter runs.
#include "effects/r128_meter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tessel {
namespace {

constexpr std::size_t HISTOGRAM_BINS = 1000;

// Bin j holds energies from boundaries[j] up to boundaries[j + 1] (0.1 dB steps from -70 LUFS) and counts
// as energies[j], its middle.
struct Histogram {
    std::array<double, HISTOGRAM_BINS> energies;
    std::array<double, HISTOGRAM_BINS + 1> boundaries;
    Histogram() {
        for (std::size_t i = 0; i < HISTOGRAM_BINS; ++i)
            energies[i] = std::pow(10.0, (double(i) / 10.0 - 69.95 + 0.691) / 10.0);
        for (std::size_t i = 0; i <= HISTOGRAM_BINS; ++i)
            boundaries[i] = std::pow(10.0, (double(i) / 10.0 - 70.0 + 0.691) / 10.0);
    }
    // real-time: the bin of an energy at or above boundaries[0] (the top bin takes everything above).
    std::size_t bin(double energy) const {
        std::size_t low = 0, high = HISTOGRAM_BINS;
        do {
            const std::size_t mid = (low + high) / 2;
            if (energy >= boundaries[mid]) {
                low = mid;
            } else {
                high = mid;
            }
        } while (high - low != 1);
        return low;
    }
    // The first bin whose middle is at or above a gate energy.
    std::size_t first_bin_at(double gate) const {
        if (gate < boundaries[0]) return 0;
        const std::size_t index = bin(gate);
        return gate > energies[index] ? index + 1 : index;
    }
};

// Built during static initialisation, so the sink thread never meets a guarded first use.
const Histogram histogram;

typedef double Double2 __attribute__((vector_size(16)));

}  // namespace

std::optional<R128Meter> R128Meter::create(unsigned channels, std::uint32_t sample_rate) {
    if (channels < 1 || channels > 2 || sample_rate < 16 || sample_rate > 2822400) return std::nullopt;
    R128Meter m;
    m.channels_ = channels;
    m.sub_frames_ = (sample_rate + 5) / 10;

    // High shelf (+4 dB above about 1.5 kHz) and the revised low-frequency B high-pass, bilinear designs
    // at this rate, multiplied into one fourth-order filter.
    const double rate = double(sample_rate);
    double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
    double k = std::tan(std::numbers::pi * f0 / rate);
    const double vh = std::pow(10.0, gain_db / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + k / q + k * k;
    const std::array<double, 3> pb = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0};
    const std::array<double, 3> pa = {1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    f0 = 38.13547087602444;
    q = 0.5003270373238773;
    k = std::tan(std::numbers::pi * f0 / rate);
    const std::array<double, 3> rb = {1.0, -2.0, 1.0};
    const std::array<double, 3> ra = {1.0, 2.0 * (k * k - 1.0) / (1.0 + k / q + k * k),
                                      (1.0 - k / q + k * k) / (1.0 + k / q + k * k)};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            m.b_[i + j] += pb[i] * rb[j];
            m.a_[i + j] += pa[i] * ra[j];
        }
    }

    m.prefix_.assign((SUB_RING - 1) * m.sub_frames_, 0.0);
    m.oversampler_ = TruePeakOversampler(channels, sample_rate);
    return m;
}

double R128Meter::loudness(double energy) {
    return energy > 0.0 ? 10.0 * std::log10(energy) - 0.691 : -std::numeric_limits<double>::infinity();
}

// real-time: at most 30 additions.
double R128Meter::window_energy(std::size_t sub_blocks) const {
    double sum = current_;
    for (std::size_t j = 1; j < sub_blocks && j <= sub_blocks_; ++j) sum += sub_sums_[(sub_blocks_ - j) % SUB_RING];
    if (sub_blocks_ >= sub_blocks) {
        double oldest = sub_sums_[(sub_blocks_ - sub_blocks) % SUB_RING];
        if (in_sub_ > 0) oldest -= prefix_[(frames_ - sub_blocks * sub_frames_ - 1) % prefix_.size()];
        sum += oldest;
    }
    return sum / double(sub_blocks * sub_frames_);
}

// real-time: files the closed sub-block and the gating and range blocks that end with it.
void R128Meter::close_sub_block() {
    sub_sums_[sub_blocks_ % SUB_RING] = current_;
    ++sub_blocks_;
    current_ = 0;
    in_sub_ = 0;
    auto last_sum = [&](std::size_t count) {
        double sum = 0;
        for (std::size_t j = 1; j <= count; ++j) sum += sub_sums_[(sub_blocks_ - j) % SUB_RING];
        return sum / double(count * sub_frames_);
    };
    if (sub_blocks_ >= 4) {
        const double energy = last_sum(4);
        if (energy >= histogram.boundaries[0]) ++block_histogram_[histogram.bin(energy)];
    }
    if (sub_blocks_ >= 30 && (sub_blocks_ - 30) % 10 == 0) {
        const double energy = last_sum(30);
        if (energy >= histogram.boundaries[0]) ++shortterm_histogram_[histogram.bin(energy)];
    }
}

// real-time: per frame a fourth-order filter per channel and two additions; no allocation.
void R128Meter::add_frames(const float* x, std::size_t frames) {
    oversampler_.process(x, frames, true_peaks_.data());
    if (channels_ == 2) {
        filter_frames<true>(x, frames);
    } else {
        filter_frames<false>(x, frames);
    }
    // Filter states decaying in silence would otherwise become subnormal and slow every later frame.
    for (auto& channel : v_) {
        for (double& v : channel) {
            if (std::fabs(v) < std::numeric_limits<double>::min()) v = 0.0;
        }
    }
    frames_ += frames;
}

// real-time: both channels run in the two lanes of one vector (a mono meter leaves the second lane at
// zero). The older states' terms are summed first, so only one multiply and one subtraction wait for the
// previous frame. Runs up to each sub-block's end with the sums in registers, then files the sub-block.
template <bool Stereo>
void R128Meter::filter_frames(const float* x, std::size_t frames) {
    const auto [b0, b1, b2, b3, b4] = b_;
    const double a1 = a_[1], a2 = a_[2], a3 = a_[3], a4 = a_[4];
    Double2 v1{v_[0][0], v_[1][0]}, v2{v_[0][1], v_[1][1]}, v3{v_[0][2], v_[1][2]}, v4{v_[0][3], v_[1][3]};
    float peak_l = true_peaks_[0], peak_r = true_peaks_[1];
    double* prefix = prefix_.data();
    const std::size_t ring = prefix_.size();
    std::size_t at = static_cast<std::size_t>(frames_ % ring);
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t n = std::min(frames - done, sub_frames_ - in_sub_);
        double sum = current_;
        for (std::size_t i = done; i < done + n; ++i) {
            const float l = Stereo ? x[2 * i] : x[i];
            const float r = Stereo ? x[2 * i + 1] : 0.0f;
            peak_l = std::fabs(l) > peak_l ? std::fabs(l) : peak_l;
            peak_r = std::fabs(r) > peak_r ? std::fabs(r) : peak_r;
            const Double2 in{double(l), double(r)};
            const Double2 v0 = (in - (a2 * v2 + a3 * v3 + a4 * v4)) - a1 * v1;
            const Double2 y = b0 * v0 + b1 * v1 + b2 * v2 + b3 * v3 + b4 * v4;
            v4 = v3;
            v3 = v2;
            v2 = v1;
            v1 = v0;
            const Double2 e = y * y;
            sum += e[0] + e[1];
            prefix[at] = sum;
            if (++at == ring) at = 0;
        }
        current_ = sum;
        in_sub_ += n;
        done += n;
        if (in_sub_ == sub_frames_) close_sub_block();
    }
    true_peaks_[0] = peak_l;
    if (Stereo) true_peaks_[1] = peak_r;
    for (std::size_t c = 0; c < 2; ++c) v_[c] = {v1[c], v2[c], v3[c], v4[c]};
}

namespace {

// Blocks in bins `start` and above, and their energy, each block counting as its bin's middle.
struct BinTotal {
    double energy = 0;
    std::uint64_t blocks = 0;
};
BinTotal bin_total(const std::array<std::uint32_t, HISTOGRAM_BINS>& bins, std::size_t start) {
    BinTotal total;
    for (std::size_t j = start; j < HISTOGRAM_BINS; ++j) {
        total.energy += bins[j] * histogram.energies[j];
        total.blocks += bins[j];
    }
    return total;
}

}  // namespace

double R128Meter::integrated() const {
    const BinTotal all = bin_total(block_histogram_, 0);
    if (all.blocks == 0) return -std::numeric_limits<double>::infinity();
    // Relative gate: 10 LU below the loudness of the blocks above the absolute gate.
    const BinTotal gated = bin_total(block_histogram_, histogram.first_bin_at(all.energy / double(all.blocks) * 0.1));
    if (gated.blocks == 0) return -std::numeric_limits<double>::infinity();
    return loudness(gated.energy / double(gated.blocks));
}

double R128Meter::loudness_range() const {
    const BinTotal all = bin_total(shortterm_histogram_, 0);
    if (all.blocks == 0) return 0.0;
    // Relative gate 20 LU below, then the spread between the 10th and the 95th percentile.
    const std::size_t start = histogram.first_bin_at(all.energy / double(all.blocks) * 0.01);
    const std::uint64_t count = bin_total(shortterm_histogram_, start).blocks;
    if (count == 0) return 0.0;
    const auto low_rank = static_cast<std::uint64_t>(double(count - 1) * 0.1 + 0.5);
    const auto high_rank = static_cast<std::uint64_t>(double(count - 1) * 0.95 + 0.5);
    std::uint64_t seen = 0;
    std::size_t j = start;
    while (seen <= low_rank) seen += shortterm_histogram_[j++];
    const double low = histogram.energies[j - 1];
    while (seen <= high_rank) seen += shortterm_histogram_[j++];
    const double high = histogram.energies[j - 1];
    return loudness(high) - loudness(low);
}

}  // namespace tessel
