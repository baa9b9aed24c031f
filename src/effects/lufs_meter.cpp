// Loudness kernel: feeds the EBU R128 meter and keeps the sample statistics (peak, clips, RMS, DC, correlation,
// noise floor). Called by process_effect_block on the sink thread; the meter tick reads the cells.
#include "effects/lufs_meter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/simd.h"
#include "effects/level_conversions.h"

namespace tessel {

LufsMeterEffect make_lufs_meter(std::shared_ptr<LoudnessCells> cells, std::uint32_t sample_rate) {
    LufsMeterEffect fx;
    fx.stereo_meter = R128Meter::create(2, sample_rate);
    fx.mono_meter = R128Meter::create(1, sample_rate);
    fx.scratch.assign(2048, 0.0f);
    fx.cells = std::move(cells);
    fx.sample_rate = sample_rate;
    fx.window_frames = static_cast<std::uint64_t>(sample_rate / 1000) * 300;
    fx.noise_floor = std::numeric_limits<float>::infinity();
    return fx;
}

namespace {

float loudness_or_floor(double value) {
    return std::isfinite(value) && value > -120.0 ? static_cast<float>(value) : -120.0f;
}

struct BlockSums {
    double sum = 0, sumsq = 0;
    float peak = 0;
    std::uint64_t clips = 0;
    double ll = 0, rr = 0, lr = 0;  // of interleaved stereo pairs
};

using simd::Float4;
typedef double Double4 __attribute__((vector_size(32)));

// real-time: the sums, largest magnitude and clip count of n samples, eight at a time in independent
// double lanes so that no sum waits for the one before it. With `pairs` the samples are left/right
// pairs, and the products of the two channels come from the same lanes.
BlockSums block_sums(const float* x, std::size_t n, bool pairs) {
    Double4 sum{}, sq{}, lr{};
    Float4 peak{};
    simd::Int4 clips{};
    const Float4 clip = simd::splat(0.999f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const Float4 a = simd::load(x + i), b = simd::load(x + i + 4);
        const Double4 da = __builtin_convertvector(a, Double4), db = __builtin_convertvector(b, Double4);
        sum += da + db;
        sq += da * da + db * db;
        lr += da * __builtin_shufflevector(da, da, 1, 0, 3, 2) + db * __builtin_shufflevector(db, db, 1, 0, 3, 2);
        const Float4 ma = simd::abs(a), mb = simd::abs(b);
        peak = simd::larger(ma, peak);
        peak = simd::larger(mb, peak);
        clips -= (ma >= clip) + (mb >= clip);  // a true comparison is -1
    }
    BlockSums out;
    out.sum = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    out.ll = sq[0] + sq[2];
    out.rr = sq[1] + sq[3];
    out.sumsq = out.ll + out.rr;
    out.lr = lr[0] + lr[2];
    for (std::size_t lane = 0; lane < 4; ++lane) {
        out.peak = peak[lane] > out.peak ? peak[lane] : out.peak;
        out.clips += static_cast<std::uint32_t>(clips[lane]);
    }
    for (; i < n; ++i) {
        const double v = x[i];
        const float a = std::fabs(x[i]);
        if (a > out.peak) out.peak = a;
        if (a >= 0.999f) ++out.clips;
        out.sum += v;
        out.sumsq += v * v;
        if (pairs && i % 2 == 1) {
            const double l = x[i - 1];
            out.ll += l * l;
            out.rr += v * v;
            out.lr += l * v;
        }
    }
    return out;
}

// real-time: the whole-run sample statistics (peak, clips, the channel products for the correlation, DC) and
// their cells.
void add_sample_statistics(LufsMeterEffect& fx, const BlockSums& sums, const float* block, std::size_t c,
                           std::size_t frames) {
    auto& cells = fx.cells->cells;
    if (sums.peak > fx.sample_peak) fx.sample_peak = sums.peak;
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - fx.clips;
    fx.clips += sums.clips < room ? static_cast<std::uint32_t>(sums.clips) : room;
    if (c == 2) {
        fx.sum_lr += sums.lr;
        fx.sum_ll += sums.ll;
        fx.sum_rr += sums.rr;
    } else if (c > 2) {
        for (std::size_t f = 0; f < frames; ++f) {
            const double l = block[f * c], r = block[f * c + 1];
            fx.sum_lr += l * r;
            fx.sum_ll += l * l;
            fx.sum_rr += r * r;
        }
    }
    fx.dc_sum += sums.sum;
    cells[LoudnessCells::SamplePeak]->store(fx.sample_peak > 1e-6f ? lin_to_db_floored(fx.sample_peak) : -120.0f);
    cells[LoudnessCells::Clips]->store_count(fx.clips);
}

// real-time: the RMS since start, and the DC offset, over `n` more samples.
void add_level_statistics(LufsMeterEffect& fx, const BlockSums& sums, std::size_t n) {
    auto& cells = fx.cells->cells;
    fx.total_sumsq += sums.sumsq;
    fx.total_count += n;
    cells[LoudnessCells::Rms]->store(lin_to_db_floored(std::sqrt(fx.total_sumsq / static_cast<double>(fx.total_count))));
    cells[LoudnessCells::DcOffset]->store(static_cast<float>(fx.dc_sum / static_cast<double>(fx.total_count)));
}

// real-time: closes the measuring window once it lasts window_frames: its level may lower the noise floor, and the
// correlation is that of its first two channels.
void add_to_window(LufsMeterEffect& fx, const BlockSums& sums, std::size_t c, std::size_t frames) {
    auto& cells = fx.cells->cells;
    fx.win_sumsq += sums.sumsq;
    fx.win_frames += frames;
    if (fx.win_frames < fx.window_frames) return;
    const double level = std::sqrt(fx.win_sumsq / static_cast<double>(c * fx.win_frames));
    if (level > 1e-6) {
        const float db = lin_to_db_floored(level);
        if (db > -90.0f && db < fx.noise_floor) {
            fx.noise_floor = db;
            cells[LoudnessCells::NoiseFloor]->store(db);
        }
    }
    const double norm = std::sqrt(fx.sum_ll * fx.sum_rr);
    const double correlation = norm <= 1e-12 ? 1.0 : std::clamp(fx.sum_lr / norm, -1.0, 1.0);
    cells[LoudnessCells::Correlation]->store(static_cast<float>(correlation));
    fx.win_sumsq = 0;
    fx.win_frames = 0;
    fx.sum_lr = fx.sum_ll = fx.sum_rr = 0;
}

// real-time: feeds the R128 meter of the block's layout (mono, stereo, or the first two of more channels through
// the scratch); none when that meter could not be made.
R128Meter* feed_r128(LufsMeterEffect& fx, const float* block, std::size_t c, std::size_t frames) {
    if (c == 1) {
        if (fx.mono_meter) fx.mono_meter->add_frames(block, frames);
        return fx.mono_meter ? &*fx.mono_meter : nullptr;
    }
    R128Meter* meter = fx.stereo_meter ? &*fx.stereo_meter : nullptr;
    if (c == 2) {
        if (meter) meter->add_frames(block, frames);
        return meter;
    }
    const std::size_t copied = std::min<std::size_t>(frames, fx.scratch.size() / 2);
    for (std::size_t f = 0; f < copied; ++f) {
        fx.scratch[2 * f] = block[f * c];
        fx.scratch[2 * f + 1] = block[f * c + 1];
    }
    if (meter) meter->add_frames(fx.scratch.data(), copied);
    return meter;
}

// real-time: the R128 readings: momentary, short-term and true peak after every block, integrated and range after
// each second of audio.
void store_r128_readings(LufsMeterEffect& fx, const R128Meter& meter, std::size_t frames) {
    auto& cells = fx.cells->cells;
    cells[LoudnessCells::Momentary]->store(loudness_or_floor(meter.momentary()));
    cells[LoudnessCells::ShortTerm]->store(loudness_or_floor(meter.shortterm()));
    const float tp_l = lin_to_db_floored(meter.true_peak(0));
    cells[LoudnessCells::TpL]->store(tp_l);
    cells[LoudnessCells::TpR]->store(meter.channels() == 1 ? tp_l : lin_to_db_floored(meter.true_peak(1)));
    fx.r128_frames += frames;
    if (fx.r128_frames >= fx.sample_rate) {
        cells[LoudnessCells::Integrated]->store(loudness_or_floor(meter.integrated()));
        cells[LoudnessCells::Lra]->store(static_cast<float>(meter.loudness_range()));
        fx.r128_frames = 0;
    }
}

}  // namespace

// real-time: the meters and the scratch were sized at build, so nothing here allocates.
void lufs_meter_process(LufsMeterEffect& fx, const float* block, std::size_t length, std::size_t frames) {
    if (frames == 0) return;
    const std::size_t c = std::max<std::size_t>(length / frames, 1);
    const std::size_t n = c * frames;
    const BlockSums sums = block_sums(block, n, c == 2);
    add_sample_statistics(fx, sums, block, c, frames);
    add_level_statistics(fx, sums, n);
    add_to_window(fx, sums, c, frames);
    if (const R128Meter* meter = feed_r128(fx, block, c, frames)) store_r128_readings(fx, *meter, frames);
}

}  // namespace tessel
