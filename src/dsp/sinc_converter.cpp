// Windowed-sinc converter: a kernel tabulated at 256 phases per input frame, cubic (Lagrange) interpolation
// between the four neighbouring phases, then one 256-tap dot product per channel and output frame.
// At a fixed rational ratio the interpolated coefficient rows of the few phases that occur are made once;
// consecutive outputs that share one row (a ratio of exactly 1) are computed side by side in vector lanes.
#include "dsp/sinc_converter.h"

// Eight- and sixteen-lane values never cross a call boundary here (the AVX2 and AVX-512 kernels inline
// what they use).
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numbers>

#include "core/cpu_features.h"
#include "dsp/simd.h"

namespace tessel {

namespace {

constexpr std::size_t HALF = SINC_TAPS / 2;

using simd::Float16;
using simd::Float4;
using simd::Float8;
using simd::load;
using simd::splat;
using simd::store;

constexpr std::size_t ROWS = SINC_OVERSAMPLING + 3;  // phases -1 .. 257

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

// A coefficient row as it is stored.
template <typename F>
struct StoredRow {
    const float* coeffs;
    [[gnu::always_inline]] F at(std::size_t k) const { return load<F>(coeffs + k); }
};

// A coefficient row made while it is used: four tabulated rows weighted by cubic Lagrange interpolation
// (left to right, as one expression), kept in `keep` for the outputs after it.
template <typename F>
struct BlendedRow {
    const float *r0, *r1, *r2, *r3;
    F a0, a1, a2, a3;
    float* keep;
    [[gnu::always_inline]] F at(std::size_t k) const {
        const F c = a0 * load<F>(r0 + k) + a1 * load<F>(r1 + k) + a2 * load<F>(r2 + k) + a3 * load<F>(r3 + k);
        store<F>(keep + k, c);
        return c;
    }
};

// The four tabulated rows around an output fraction and their weights.
struct RowBlend {
    const float *r0, *r1, *r2, *r3;
    float w0, w1, w2, w3;
    template <typename F>
    [[gnu::always_inline]] BlendedRow<F> lanes(float* keep) const {
        return {r0, r1, r2, r3, splat<F>(w0), splat<F>(w1), splat<F>(w2), splat<F>(w3), keep};
    }
};

// real-time: the 256-tap dot products of one coefficient row with `Channels` input windows, each in 32
// partial sums (lane j takes taps j, j + 32, ...) that are then added in one fixed tree, so the AVX2 and
// the portable variant give the same samples. The row is loaded (or made) once for all channels.
template <typename F, std::size_t Windows, typename Row = StoredRow<F>>
[[gnu::always_inline]] inline void dot_windows(const float* const* x, const Row& row, float* const* out) {
    constexpr std::size_t lanes = sizeof(F) / sizeof(float);
    constexpr std::size_t groups = 32 / lanes;
    F s[Windows][groups] = {};
#pragma GCC unroll 8
    for (std::size_t k = 0; k < SINC_TAPS; k += 32) {
#pragma GCC unroll 8
        for (std::size_t g = 0; g < groups; ++g) {
            const F c = row.at(k + g * lanes);
#pragma GCC unroll 4
            for (std::size_t ch = 0; ch < Windows; ++ch) s[ch][g] += load<F>(x[ch] + k + g * lanes) * c;
        }
    }
#pragma GCC unroll 4
    for (std::size_t ch = 0; ch < Windows; ++ch) {
        Float4 c;
        if constexpr (lanes == 16) {
            const F u = s[ch][0] + s[ch][1];  // partial i + (i + 16)
            const Float8 t = __builtin_shufflevector(u, u, 0, 1, 2, 3, 4, 5, 6, 7) +
                             __builtin_shufflevector(u, u, 8, 9, 10, 11, 12, 13, 14, 15);  // + (i + 8)
            c = __builtin_shufflevector(t, t, 0, 1, 2, 3) + __builtin_shufflevector(t, t, 4, 5, 6, 7);
        } else if constexpr (lanes == 8) {
            const F t = (s[ch][0] + s[ch][2]) + (s[ch][1] + s[ch][3]);  // partial i + (i + 16), then + (i + 8)
            c = __builtin_shufflevector(t, t, 0, 1, 2, 3) + __builtin_shufflevector(t, t, 4, 5, 6, 7);
        } else {
            const F u0 = s[ch][0] + s[ch][4], u1 = s[ch][1] + s[ch][5], u2 = s[ch][2] + s[ch][6], u3 = s[ch][3] + s[ch][7];
            c = (u0 + u2) + (u1 + u3);
        }
        *out[ch] = (c[0] + c[2]) + (c[1] + c[3]);
    }
}

// real-time: dot_windows of `Channels` channels' windows from frame `first` on, into sample `at` of each.
template <typename F, std::size_t Channels, typename Row = StoredRow<F>>
[[gnu::always_inline]] inline void dot_rows(const float* const* bases, std::size_t first, const Row& row,
                                            float* const* out, std::size_t at) {
    const float* x[Channels];
    float* o[Channels];
    for (std::size_t ch = 0; ch < Channels; ++ch) x[ch] = bases[ch] + first, o[ch] = out[ch] + at;
    dot_windows<F, Channels>(x, row, o);
}

// real-time: two outputs of every channel on one coefficient row, output a from frame first_a on into
// sample at_a, output b from first_b on into at_b, the row read once for both: sixteen-lane variants take
// both outputs of a channel pair in one pass, narrower ones (with fewer registers for partial sums) one
// channel's two outputs at a time.
template <typename F>
[[gnu::always_inline]] inline void dot_pair_all(const float* const* bases, std::size_t first_a, std::size_t first_b,
                                                std::size_t channels, const float* coeffs, float* const* out,
                                                std::size_t at_a, std::size_t at_b) {
    const StoredRow<F> row{coeffs};
    std::size_t ch = 0;
    if constexpr (sizeof(F) == sizeof(Float16)) {
        for (; ch + 2 <= channels; ch += 2) {
            const float* x[4] = {bases[ch] + first_a, bases[ch + 1] + first_a, bases[ch] + first_b, bases[ch + 1] + first_b};
            float* o[4] = {out[ch] + at_a, out[ch + 1] + at_a, out[ch] + at_b, out[ch + 1] + at_b};
            dot_windows<F, 4>(x, row, o);
        }
    }
    for (; ch < channels; ++ch) {
        const float* x[2] = {bases[ch] + first_a, bases[ch] + first_b};
        float* o[2] = {out[ch] + at_a, out[ch] + at_b};
        dot_windows<F, 2>(x, row, o);
    }
}

// real-time
void pair_portable(const float* const* bases, std::size_t first_a, std::size_t first_b, std::size_t channels,
                   const float* coeffs, float* const* out, std::size_t at_a, std::size_t at_b) {
    dot_pair_all<Float4>(bases, first_a, first_b, channels, coeffs, out, at_a, at_b);
}

// real-time: dot_rows for any channel count, two channels at a time.
template <typename F>
[[gnu::always_inline]] inline void dot_all(const float* const* bases, std::size_t first, std::size_t channels,
                                           const float* coeffs, float* const* out, std::size_t at) {
    const StoredRow<F> row{coeffs};
    std::size_t ch = 0;
    for (; ch + 2 <= channels; ch += 2) dot_rows<F, 2>(bases + ch, first, row, out + ch, at);
    if (ch < channels) dot_rows<F, 1>(bases + ch, first, row, out + ch, at);
}

// real-time: dot_all with the row made from `blend` on the way (into `coeffs`) by the first channels.
template <typename F>
[[gnu::always_inline]] inline void blend_all(const float* const* bases, std::size_t first, std::size_t channels,
                                             const RowBlend& blend, float* coeffs, float* const* out,
                                             std::size_t at) {
    const BlendedRow<F> made = blend.lanes<F>(coeffs);
    if (channels == 1) return dot_rows<F, 1>(bases, first, made, out, at);
    dot_rows<F, 2>(bases, first, made, out, at);
    const StoredRow<F> row{coeffs};
    std::size_t ch = 2;
    for (; ch + 2 <= channels; ch += 2) dot_rows<F, 2>(bases + ch, first, row, out + ch, at);
    if (ch < channels) dot_rows<F, 1>(bases + ch, first, row, out + ch, at);
}

// real-time
void blend_portable(const float* const* bases, std::size_t first, std::size_t channels, const RowBlend& blend,
                    float* coeffs, float* const* out, std::size_t at) {
    blend_all<Float4>(bases, first, channels, blend, coeffs, out, at);
}

// real-time: `count` outputs of one channel that share the coefficient row, output i reading frames
// x[i] .. x[i + SINC_TAPS - 1]; `count` is a multiple of the lane width, at most RUN_TILE. Each vector lane
// is one output, and it gets the same 32 partial sums (tap p, p + 32, ... in that order) and the same tree
// as dot_rows, so the samples are those of dot_rows. The partial sums of the tile go through memory; a
// coefficient is loaded once per tile instead of once per output.
constexpr std::size_t RUN_TILE = 64;
template <typename F>
[[gnu::always_inline]] inline void run_tile(const float* x, const float* coeffs, float* y, std::size_t count) {
    constexpr std::size_t lanes = sizeof(F) / sizeof(float);
    constexpr std::size_t PARTIALS = 32, TERMS = SINC_TAPS / PARTIALS;
    F partial[PARTIALS][RUN_TILE / lanes];
    const std::size_t vectors = count / lanes;
    for (std::size_t p = 0; p < PARTIALS; ++p) {
        F c[TERMS];
#pragma GCC unroll 8
        for (std::size_t m = 0; m < TERMS; ++m) c[m] = splat<F>(coeffs[p + PARTIALS * m]);
        for (std::size_t v = 0; v < vectors; ++v) {
            const float* xv = x + v * lanes + p;
            F s = {};
#pragma GCC unroll 8
            for (std::size_t m = 0; m < TERMS; ++m) s += load<F>(xv + PARTIALS * m) * c[m];
            partial[p][v] = s;
        }
    }
    for (std::size_t v = 0; v < vectors; ++v) {
        F t[8];
#pragma GCC unroll 8
        for (std::size_t l = 0; l < 8; ++l)
            t[l] = (partial[l][v] + partial[16 + l][v]) + (partial[8 + l][v] + partial[24 + l][v]);
        const F c0 = t[0] + t[4], c1 = t[1] + t[5], c2 = t[2] + t[6], c3 = t[3] + t[7];
        store<F>(y + v * lanes, (c0 + c2) + (c1 + c3));
    }
}

// real-time: outputs at .. at + count - 1 of every channel, all with the one coefficient row, output i
// reading the frames from first + i on: in tiles side by side, the few left over one by one.
template <typename F>
[[gnu::always_inline]] inline void run_all(const float* const* bases, std::size_t first, std::size_t channels,
                                           const float* coeffs, float* const* out, std::size_t at,
                                           std::size_t count) {
    constexpr std::size_t lanes = sizeof(F) / sizeof(float);
    std::size_t done = 0;
    while (count - done >= lanes) {
        const std::size_t n = std::min(RUN_TILE, (count - done) / lanes * lanes);
        for (std::size_t ch = 0; ch < channels; ++ch)
            run_tile<F>(bases[ch] + first + done, coeffs, out[ch] + at + done, n);
        done += n;
    }
    for (; done < count; ++done) dot_all<F>(bases, first + done, channels, coeffs, out, at + done);
}

// real-time
void run_portable(const float* const* bases, std::size_t first, std::size_t channels, const float* coeffs,
                  float* const* out, std::size_t at, std::size_t count) {
    run_all<Float4>(bases, first, channels, coeffs, out, at, count);
}

// real-time
void dot_portable(const float* const* bases, std::size_t first, std::size_t channels, const float* coeffs,
                  float* const* out, std::size_t at) {
    dot_all<Float4>(bases, first, channels, coeffs, out, at);
}

#if defined(__x86_64__) || defined(__i386__)
// real-time
__attribute__((target("avx2"))) void dot_avx2(const float* const* bases, std::size_t first, std::size_t channels,
                                              const float* coeffs, float* const* out, std::size_t at) {
    dot_all<Float8>(bases, first, channels, coeffs, out, at);
}

// real-time
__attribute__((target("avx2"))) void pair_avx2(const float* const* bases, std::size_t first_a, std::size_t first_b,
                                               std::size_t channels, const float* coeffs, float* const* out,
                                               std::size_t at_a, std::size_t at_b) {
    dot_pair_all<Float8>(bases, first_a, first_b, channels, coeffs, out, at_a, at_b);
}

// real-time
__attribute__((target("avx2"))) void blend_avx2(const float* const* bases, std::size_t first, std::size_t channels,
                                                const RowBlend& blend, float* coeffs, float* const* out,
                                                std::size_t at) {
    blend_all<Float8>(bases, first, channels, blend, coeffs, out, at);
}

// real-time
__attribute__((target("avx2"))) void run_avx2(const float* const* bases, std::size_t first, std::size_t channels,
                                              const float* coeffs, float* const* out, std::size_t at,
                                              std::size_t count) {
    run_all<Float8>(bases, first, channels, coeffs, out, at, count);
}

// real-time: the AVX2 variants' 32 partial sums in sixteen-lane vectors, joined in the same tree.
__attribute__((target("avx512f"))) void dot_avx512(const float* const* bases, std::size_t first,
                                                   std::size_t channels, const float* coeffs, float* const* out,
                                                   std::size_t at) {
    dot_all<Float16>(bases, first, channels, coeffs, out, at);
}

// real-time
__attribute__((target("avx512f"))) void pair_avx512(const float* const* bases, std::size_t first_a,
                                                    std::size_t first_b, std::size_t channels, const float* coeffs,
                                                    float* const* out, std::size_t at_a, std::size_t at_b) {
    dot_pair_all<Float16>(bases, first_a, first_b, channels, coeffs, out, at_a, at_b);
}

// real-time
__attribute__((target("avx512f"))) void blend_avx512(const float* const* bases, std::size_t first,
                                                     std::size_t channels, const RowBlend& blend, float* coeffs,
                                                     float* const* out, std::size_t at) {
    blend_all<Float16>(bases, first, channels, blend, coeffs, out, at);
}

// real-time
__attribute__((target("avx512f"))) void run_avx512(const float* const* bases, std::size_t first,
                                                   std::size_t channels, const float* coeffs, float* const* out,
                                                   std::size_t at, std::size_t count) {
    run_all<Float16>(bases, first, channels, coeffs, out, at, count);
}
#endif

// Sample `at` of each output channel = the coefficient row against SINC_TAPS frames of that channel's
// working buffer from frame `first` on.
using DotFn = void (*)(const float* const* bases, std::size_t first, std::size_t channels, const float* coeffs,
                       float* const* out, std::size_t at);

DotFn chosen_dot() {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx512()) return dot_avx512;
    if (cpu_has_avx2()) return dot_avx2;
#endif
    return dot_portable;
}

// Two samples of each output channel from one coefficient row, as dot_pair_all.
using PairFn = void (*)(const float* const* bases, std::size_t first_a, std::size_t first_b, std::size_t channels,
                        const float* coeffs, float* const* out, std::size_t at_a, std::size_t at_b);

PairFn chosen_pair() {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx512()) return pair_avx512;
    if (cpu_has_avx2()) return pair_avx2;
#endif
    return pair_portable;
}

// As DotFn, with the row made from `blend` on the way and left in `coeffs`.
using BlendFn = void (*)(const float* const* bases, std::size_t first, std::size_t channels, const RowBlend& blend,
                         float* coeffs, float* const* out, std::size_t at);

BlendFn chosen_blend() {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx512()) return blend_avx512;
    if (cpu_has_avx2()) return blend_avx2;
#endif
    return blend_portable;
}

// Samples at .. at + count - 1 of each output channel, all from one coefficient row, sample at + i against
// the frames from first + i on.
using RunFn = void (*)(const float* const* bases, std::size_t first, std::size_t channels, const float* coeffs,
                       float* const* out, std::size_t at, std::size_t count);

RunFn chosen_run() {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx512()) return run_avx512;
    if (cpu_has_avx2()) return run_avx2;
#endif
    return run_portable;
}

// Numerator and denominator of a ratio that is a fraction with a denominator up to `most`, else 0 and 0.
std::pair<std::size_t, std::size_t> small_fraction(double ratio, std::size_t most) {
    for (std::size_t den = 1; den <= most; ++den) {
        const double num = std::round(ratio * double(den));
        if (num >= 1.0 && num <= double(most) * 64.0 && num / double(den) == ratio) return {std::size_t(num), den};
    }
    return {0, 0};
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
    AlignedFloats rows;
};

namespace {

// real-time: the kernel's coefficients for an output `fraction` (0 <= fraction < 1) of a frame after an
// input frame: the four tabulated phases around it, weighted by cubic Lagrange interpolation.
RowBlend blend_of(const SincTable& table, double fraction) {
    const double phase = fraction * double(SINC_OVERSAMPLING);
    const double pfl = std::floor(phase);
    const long p = static_cast<long>(pfl);
    const float u = static_cast<float>(phase - pfl);
    return {table.row(p - 1),
            table.row(p),
            table.row(p + 1),
            table.row(p + 2),
            -u * (u - 1.0f) * (u - 2.0f) / 6.0f,
            (u + 1.0f) * (u - 1.0f) * (u - 2.0f) / 2.0f,
            -(u + 1.0f) * u * (u - 2.0f) / 2.0f,
            (u + 1.0f) * u * (u - 1.0f) / 6.0f};
}

// The row of blend_of written out (the same arithmetic as BlendedRow).
void interpolate_row(const SincTable& table, double fraction, float* coeffs) {
    const BlendedRow<Float4> row = blend_of(table, fraction).lanes<Float4>(coeffs);
    for (std::size_t k = 0; k < SINC_TAPS; k += 4) row.at(k);
}

// The table of a cutoff, made once and shared by every converter alive that uses it (a stereo stream's
// lanes, the plans' ring sources of one rate pair), so its rows are computed once and cached once.
std::shared_ptr<const SincTable> shared_table(double cutoff) {
    static std::mutex lock;
    static std::vector<std::pair<double, std::weak_ptr<const SincTable>>> tables;
    std::lock_guard hold(lock);
    std::erase_if(tables, [](const auto& entry) { return entry.second.expired(); });
    for (const auto& [c, table] : tables)
        if (c == cutoff)
            if (auto alive = table.lock()) return alive;
    auto made = std::make_shared<const SincTable>(cutoff);
    tables.emplace_back(cutoff, made);
    return made;
}

}  // namespace

void sinc_kernel_row(double cutoff, double fraction, float* coeffs) {
    interpolate_row(*shared_table(cutoff), fraction, coeffs);
}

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
    c.table_ = shared_table(cutoff);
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
    c.work_.assign(channels, AlignedFloats(SINC_TAPS + c.max_input_frames_, 0.0f));
    c.coeffs_.assign(SINC_TAPS, 0.0f);
    for (auto& w : c.work_) c.bases_.push_back(w.data());
    const auto [out_part, in_part] = small_fraction(ratio, MAX_PHASES);
    if (out_part != 0) {
        c.fixed_ = true;
        c.phases_ = out_part;
        c.phase_step_ = in_part;
        c.whole_ = HALF;
        c.phase_rows_.assign(c.phases_ * SINC_TAPS, 0.0f);
        for (std::size_t k = 0, phase = 0; k < c.phases_; ++k, phase = (phase + c.phase_step_) % c.phases_)
            interpolate_row(*c.table_, double(phase) / double(c.phases_), c.phase_rows_.data() + k * SINC_TAPS);
    }
    return c;
}

SincConverter::SincConverter(SincConverter&&) noexcept = default;
SincConverter& SincConverter::operator=(SincConverter&&) noexcept = default;
SincConverter::~SincConverter() = default;

bool SincConverter::set_ratio_relative(double relative) {
    if (!(relative >= 1.0 / max_relative_ && relative <= max_relative_)) return false;
    target_ratio_ = nominal_ratio_ * relative;
    if (fixed_ && target_ratio_ != nominal_ratio_) {
        fixed_ = false;
        position_ = double(whole_) + double(phase_) / double(phases_);
    }
    next_input_ = UNKNOWN;
    return true;
}

std::size_t SincConverter::input_frames_fixed() const {
    // The last output of the block sits at whole_ + (phase_ + (frames - 1) x M) / L.
    const std::size_t last = whole_ + (phase_ + (block_frames_ - 1) * phase_step_) / phases_;
    if (last + 1 <= HALF) return 0;
    return std::min(last - (HALF - 1), max_input_frames_);
}

std::size_t SincConverter::input_frames_next() const {
    if (mode_ == Mode::FixedInput) return block_frames_;
    if (fixed_) return input_frames_fixed();
    if (next_input_ != UNKNOWN) return next_input_;
    // Walk the positions of the block's outputs with the same ramp process() uses (a ratio that holds
    // still adds 0 to the ramp, so its step is the same every time).
    double t = position_;
    const bool steady = ratio_ == target_ratio_;
    const double steady_step = 1.0 / ratio_;
    for (std::size_t k = 0; k + 1 < block_frames_; ++k) {
        if (steady) {
            t += steady_step;
            continue;
        }
        const double r = ratio_ + (target_ratio_ - ratio_) * double(k) / double(block_frames_);
        t += 1.0 / r;
    }
    const double last = std::floor(t);
    const double need = last - double(HALF - 1);
    next_input_ = need <= 0.0 ? 0 : std::min(static_cast<std::size_t>(need), max_input_frames_);
    return next_input_;
}

// real-time: no allocation; works on the buffers sized at creation.
std::size_t SincConverter::process(const float* const* input, float* const* output) {
    const std::size_t n_in = input_frames_next();
    for (std::size_t ch = 0; ch < channels_; ++ch) std::memcpy(staged_input(ch), input[ch], n_in * sizeof(float));
    return process_staged(output);
}

// real-time: no allocation; works on the buffers sized at creation.
std::size_t SincConverter::process_staged(float* const* output) {
    const std::size_t n_in = input_frames_next();
    const std::size_t produced = fixed_ ? process_fixed(n_in, bases_.data(), channels_, output)
                                        : process_drifting(n_in, bases_.data(), channels_, output);
    finish_call(n_in);
    return produced;
}

// real-time: keeps the last SINC_TAPS frames as the history of the next call.
void SincConverter::finish_call(std::size_t n_in) {
    for (std::size_t ch = 0; ch < channels_; ++ch) {
        float* w = work_[ch].data();
        std::memmove(w, w + n_in, SINC_TAPS * sizeof(float));
    }
    next_input_ = UNKNOWN;
}

bool SincConverter::moves_with(const SincConverter& o) const {
    if (channels_ != 1 || o.channels_ != 1 || table_ != o.table_ || mode_ != o.mode_ ||
        block_frames_ != o.block_frames_ || max_input_frames_ != o.max_input_frames_ ||
        max_output_frames_ != o.max_output_frames_ || nominal_ratio_ != o.nominal_ratio_ || ratio_ != o.ratio_ ||
        target_ratio_ != o.target_ratio_ || fixed_ != o.fixed_)
        return false;
    if (fixed_)
        return phases_ == o.phases_ && phase_step_ == o.phase_step_ && whole_ == o.whole_ && phase_ == o.phase_ &&
               row_ == o.row_;
    return position_ == o.position_;
}

// real-time: every output's arithmetic is per channel, so the two channels of one call give each
// converter's own samples.
std::size_t SincConverter::process_in_step(SincConverter& a, SincConverter& b, const float* input_a,
                                           const float* input_b, float* output_a, float* output_b) {
    const std::size_t n_in = a.input_frames_next();
    std::memcpy(a.work_[0].data() + SINC_TAPS, input_a, n_in * sizeof(float));
    std::memcpy(b.work_[0].data() + SINC_TAPS, input_b, n_in * sizeof(float));
    const float* bases[2] = {a.work_[0].data(), b.work_[0].data()};
    float* outputs[2] = {output_a, output_b};
    const std::size_t produced =
        a.fixed_ ? a.process_fixed(n_in, bases, 2, outputs) : a.process_drifting(n_in, bases, 2, outputs);
    // b went the same way.
    b.whole_ = a.whole_;
    b.phase_ = a.phase_;
    b.row_ = a.row_;
    b.position_ = a.position_;
    b.ratio_ = a.ratio_;
    b.coeffs_fraction_ = -1.0;
    a.finish_call(n_in);
    b.finish_call(n_in);
    return produced;
}

// real-time: outputs on the precomputed phases, the position kept exactly in 1/L frame.
std::size_t SincConverter::process_fixed(std::size_t n_in, const float* const* bases, std::size_t channels,
                                         float* const* output) {
    const std::size_t limit = n_in + HALF;  // an output at t needs frames floor(t) - 127 .. floor(t) + 128
    std::size_t produced = 0;
    std::size_t whole = whole_, phase = phase_, row = row_;
    if (phases_ == 1 && phase_step_ == 1) {
        // A ratio of exactly 1: every output uses the one row, one input frame after the previous output.
        const std::size_t count = std::min(max_output_frames_, mode_ == Mode::FixedInput
                                                                   ? (whole < limit ? limit - whole : 0)
                                                                   : block_frames_);
        if (count > 0) chosen_run()(bases, whole - (HALF - 1), channels, phase_rows_.data(), output, 0, count);
        whole_ = whole + count - n_in;
        return count;
    }
    // Output k sits at whole + (phase + k x M) / L: the count and the end position are worked out once,
    // the positions between them walked by addition.
    const std::size_t L = phases_, M = phase_step_;
    if (mode_ == Mode::FixedOutput) {
        produced = std::min(max_output_frames_, block_frames_);
    } else if (whole < limit) {
        // Outputs before the limit: whole + (phase + k M) / L < limit, that is k M < (limit - whole) L - phase.
        const std::size_t room = (limit - whole) * L - phase;
        produced = std::min(max_output_frames_, (room + M - 1) / M);
    }
    const std::size_t end = phase + produced * M;
    whole_ = whole + end / L - n_in;
    phase_ = end % L;
    // Output k reads from frame first(k) on with row (row_ + k) mod L: outputs k and k + L share a row and
    // lie M frames apart, so each row is read once for all its outputs (the samples do not depend on the
    // order).
    const DotFn dot = chosen_dot();
    const PairFn pair = chosen_pair();
    const std::size_t whole_step = M / L, phase_step = M % L;
    std::size_t first = whole - (HALF - 1);
    for (std::size_t j = 0; j < produced && j < L; ++j) {
        const float* coeffs = phase_rows_.data() + row * SINC_TAPS;
        std::size_t k = j, at = first;
        for (; k + L < produced; k += 2 * L, at += 2 * M) pair(bases, at, at + M, channels, coeffs, output, k, k + L);
        if (k < produced) dot(bases, at, channels, coeffs, output, k);
        first += whole_step;
        phase += phase_step;
        if (phase >= L) phase -= L, ++first;
        if (++row == L) row = 0;
    }
    row_ = (row_ + produced) % L;
    return produced;
}

// real-time: outputs anywhere between input frames, their coefficients interpolated one by one, while the
// ratio ramps to its target over the call.
std::size_t SincConverter::process_drifting(std::size_t n_in, const float* const* bases, std::size_t channels,
                                            float* const* output) {
    const RunFn run = chosen_run();
    const BlendFn blend = chosen_blend();
    const SincTable& table = *table_;
    float* coeffs = coeffs_.data();
    const double start = position_;
    const double limit = double(n_in + HALF);
    // A ratio that holds still adds 0 to the ramp below, so its step is the same every time. At exactly 1
    // the outputs keep their fraction and share one row: they are gathered into runs.
    const bool steady = ratio_ == target_ratio_;
    const double steady_step = 1.0 / ratio_;
    std::size_t produced = 0, run_first = 0, run_at = 0, run_length = 0;
    double t = position_;
    while (produced < max_output_frames_) {
        if (mode_ == Mode::FixedInput ? !(t < limit) : produced == block_frames_) break;
        const double fl = std::floor(t);
        const double fraction = t - fl;
        const std::size_t first = static_cast<std::size_t>(fl) - (HALF - 1);
        if (run_length > 0 && (fraction != coeffs_fraction_ || first != run_first + run_length)) {
            run(bases, run_first, channels, coeffs, output, run_at, run_length);
            run_length = 0;
        }
        if (fraction != coeffs_fraction_) {
            // A new row: made while this output is computed, and kept for the outputs that share it.
            blend(bases, first, channels, blend_of(table, fraction), coeffs, output, produced);
            coeffs_fraction_ = fraction;
        } else if (run_length++ == 0) {
            run_first = first;
            run_at = produced;
        }
        ++produced;
        if (steady) {
            t += steady_step;
            continue;
        }
        const double progress = mode_ == Mode::FixedInput
                                    ? (n_in == 0 ? 1.0 : std::min(1.0, (t - start) / double(n_in)))
                                    : double(produced) / double(block_frames_);
        const double r = ratio_ + (target_ratio_ - ratio_) * progress;
        t += 1.0 / r;
    }
    if (run_length > 0) run(bases, run_first, channels, coeffs, output, run_at, run_length);
    ratio_ = target_ratio_;
    position_ = t - double(n_in);
    return produced;
}

}  // namespace tessel
