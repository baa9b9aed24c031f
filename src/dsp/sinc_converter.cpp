// Windowed-sinc converter: a kernel tabulated at 256 phases per input frame, cubic (Lagrange) interpolation
// between the four neighbouring phases, then one 256-tap dot product per channel and output frame.
#include "dsp/sinc_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace tessel {

namespace {

constexpr std::size_t HALF = SINC_TAPS / 2;
constexpr std::size_t ROWS = SINC_OVERSAMPLING + 3;  // phases -1 .. 257

typedef float v4 __attribute__((vector_size(16)));

v4 load4(const float* p) {
    v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store4(float* p, v4 v) { std::memcpy(p, &v, sizeof v); }

// Blackman-Harris over x in [-HALF, HALF], squared.
double window_bh2(double x) {
    if (x <= -double(HALF) || x >= double(HALF)) return 0.0;
    const double u = (x + double(HALF)) / double(SINC_TAPS);
    const double w = 0.35875 - 0.48829 * std::cos(2 * std::numbers::pi * u) +
                     0.14128 * std::cos(4 * std::numbers::pi * u) - 0.01168 * std::cos(6 * std::numbers::pi * u);
    return w * w;
}

double sinc(double x) {
    if (std::abs(x) < 1e-12) return 1.0;
    return std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
}

// real-time: 256-tap dot product with four vector accumulators.
float dot(const float* a, const float* b) {
    v4 s0{}, s1{}, s2{}, s3{};
    for (std::size_t k = 0; k < SINC_TAPS; k += 16) {
        s0 += load4(a + k) * load4(b + k);
        s1 += load4(a + k + 4) * load4(b + k + 4);
        s2 += load4(a + k + 8) * load4(b + k + 8);
        s3 += load4(a + k + 12) * load4(b + k + 12);
    }
    const v4 s = (s0 + s1) + (s2 + s3);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

}  // namespace

struct SincTable {
    explicit SincTable(double cutoff) : rows(ROWS * SINC_TAPS) {
        for (std::size_t r = 0; r < ROWS; ++r) {
            const double phase = (double(r) - 1.0) / double(SINC_OVERSAMPLING);
            double sum = 0.0;
            std::vector<double> row(SINC_TAPS);
            for (std::size_t j = 0; j < SINC_TAPS; ++j) {
                const double x = phase + double(HALF - 1) - double(j);
                row[j] = cutoff * sinc(cutoff * x) * window_bh2(x);
                sum += row[j];
            }
            for (std::size_t j = 0; j < SINC_TAPS; ++j) rows[r * SINC_TAPS + j] = static_cast<float>(row[j] / sum);
        }
    }
    // Row of phase q (q from -1 to 257, in 1/256 frame) starts at (q + 1) x SINC_TAPS.
    const float* row(long q) const { return rows.data() + std::size_t(q + 1) * SINC_TAPS; }
    std::vector<float> rows;
};

std::optional<SincConverter> SincConverter::create(double ratio, double max_relative_ratio, std::size_t frames,
                                                   std::size_t channels, Mode mode, std::string& error) {
    if (!(ratio > 0.0) || !std::isfinite(ratio)) {
        error = "ratio must be positive and finite";
        return std::nullopt;
    }
    if (!(max_relative_ratio >= 1.0) || !std::isfinite(max_relative_ratio)) {
        error = "relative ratio range must be at least 1";
        return std::nullopt;
    }
    if (frames == 0) {
        error = "chunk size must be non-zero";
        return std::nullopt;
    }
    if (channels == 0) {
        error = "channel count must be non-zero";
        return std::nullopt;
    }
    SincConverter c;
    const double cutoff = ratio >= 1.0 ? SINC_CUTOFF : SINC_CUTOFF * ratio;
    c.table_ = std::make_shared<const SincTable>(cutoff);
    c.mode_ = mode;
    c.channels_ = channels;
    c.block_frames_ = frames;
    c.nominal_ratio_ = ratio;
    c.max_relative_ = max_relative_ratio;
    c.ratio_ = c.target_ratio_ = ratio;
    c.position_ = double(HALF);
    if (mode == Mode::FixedInput) {
        c.max_input_frames_ = frames;
        const double out = double(frames) * ratio * max_relative_ratio + 10.0;
        c.max_output_frames_ = !(out > 0.0) ? 0
                               : out >= 18446744073709551615.0 ? std::numeric_limits<std::size_t>::max()
                                                               : static_cast<std::size_t>(out);
    } else {
        const double max_step = max_relative_ratio / ratio;
        c.max_input_frames_ = static_cast<std::size_t>(std::ceil(double(frames) * max_step)) + 2;
        c.max_output_frames_ = frames;
    }
    c.work_.assign(channels, std::vector<float>(SINC_TAPS + c.max_input_frames_, 0.0f));
    c.coeffs_.assign(SINC_TAPS, 0.0f);
    return c;
}

SincConverter::SincConverter(SincConverter&&) noexcept = default;
SincConverter& SincConverter::operator=(SincConverter&&) noexcept = default;
SincConverter::~SincConverter() = default;

bool SincConverter::set_ratio_relative(double relative) {
    if (!(relative >= 1.0 / max_relative_ && relative <= max_relative_)) return false;
    target_ratio_ = nominal_ratio_ * relative;
    return true;
}

std::size_t SincConverter::input_frames_next() const {
    if (mode_ == Mode::FixedInput) return block_frames_;
    // Walk the positions of the block's outputs with the same ramp process() uses.
    double t = position_;
    for (std::size_t k = 0; k + 1 < block_frames_; ++k) {
        const double r = ratio_ + (target_ratio_ - ratio_) * double(k) / double(block_frames_);
        t += 1.0 / r;
    }
    const double last = std::floor(t);
    const double need = last - double(HALF - 1);
    if (need <= 0.0) return 0;
    return std::min(static_cast<std::size_t>(need), max_input_frames_);
}

// real-time: no allocation; works on the buffers sized at creation.
std::size_t SincConverter::process(const float* const* input, float* const* output) {
    const std::size_t n_in = input_frames_next();
    for (std::size_t ch = 0; ch < channels_; ++ch)
        std::memcpy(work_[ch].data() + SINC_TAPS, input[ch], n_in * sizeof(float));

    const SincTable& table = *table_;
    float* coeffs = coeffs_.data();
    const double start = position_;
    const double limit = double(n_in + HALF);  // an output at t needs frames floor(t) - 127 .. floor(t) + 128
    std::size_t produced = 0;
    double t = position_;
    while (produced < max_output_frames_) {
        if (mode_ == Mode::FixedInput ? !(t < limit) : produced == block_frames_) break;
        const double fl = std::floor(t);
        const double phase = (t - fl) * double(SINC_OVERSAMPLING);
        const double pfl = std::floor(phase);
        const long p = static_cast<long>(pfl);
        const float u = static_cast<float>(phase - pfl);
        const float w0 = -u * (u - 1.0f) * (u - 2.0f) / 6.0f;
        const float w1 = (u + 1.0f) * (u - 1.0f) * (u - 2.0f) / 2.0f;
        const float w2 = -(u + 1.0f) * u * (u - 2.0f) / 2.0f;
        const float w3 = (u + 1.0f) * u * (u - 1.0f) / 6.0f;
        const float* r0 = table.row(p - 1);
        const float* r1 = table.row(p);
        const float* r2 = table.row(p + 1);
        const float* r3 = table.row(p + 2);
        const v4 a0{w0, w0, w0, w0}, a1{w1, w1, w1, w1}, a2{w2, w2, w2, w2}, a3{w3, w3, w3, w3};
        for (std::size_t k = 0; k < SINC_TAPS; k += 4)
            store4(coeffs + k, a0 * load4(r0 + k) + a1 * load4(r1 + k) + a2 * load4(r2 + k) + a3 * load4(r3 + k));
        const std::size_t first = static_cast<std::size_t>(fl) - (HALF - 1);
        for (std::size_t ch = 0; ch < channels_; ++ch) output[ch][produced] = dot(work_[ch].data() + first, coeffs);
        ++produced;
        const double progress = mode_ == Mode::FixedInput
                                    ? (n_in == 0 ? 1.0 : std::min(1.0, (t - start) / double(n_in)))
                                    : double(produced) / double(block_frames_);
        const double r = ratio_ + (target_ratio_ - ratio_) * progress;
        t += 1.0 / r;
    }
    ratio_ = target_ratio_;
    position_ = t - double(n_in);
    // Keep the last SINC_TAPS frames as the history of the next call.
    for (std::size_t ch = 0; ch < channels_; ++ch) {
        float* w = work_[ch].data();
        std::memmove(w, w + n_in, SINC_TAPS * sizeof(float));
    }
    return produced;
}

}  // namespace tessel
