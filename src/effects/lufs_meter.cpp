// Loudness kernel: feeds libebur128 and keeps the sample statistics (peak, clips, RMS, DC, correlation,
// noise floor). Called by process_effect_block on the sink thread; the meter tick reads the cells.
#include "effects/lufs_meter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "effects/level_conversions.h"

namespace tessel {

void Ebur128Deleter::operator()(ebur128_state* state) const { ebur128_destroy(&state); }

Ebur128Meter new_ebur128_meter(unsigned channels, std::uint32_t sample_rate) {
    const int mode = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                     EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM;
    return Ebur128Meter(ebur128_init(channels, sample_rate, mode));
}

LufsMeterEffect make_lufs_meter(std::shared_ptr<LoudnessCells> cells, std::uint32_t sample_rate) {
    LufsMeterEffect fx;
    fx.stereo_meter = new_ebur128_meter(2, sample_rate);
    fx.mono_meter = new_ebur128_meter(1, sample_rate);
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

}  // namespace

// real-time: histogram-mode meters and fixed scratch, so nothing here allocates.
void lufs_meter_process(LufsMeterEffect& fx, const float* block, std::size_t length, std::size_t frames) {
    if (frames == 0) return;
    const std::size_t c = std::max<std::size_t>(length / frames, 1);
    const std::size_t n = c * frames;
    auto& cells = fx.cells->cells;

    double block_sum = 0, block_sumsq = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = block[i];
        const float a = std::fabs(x);
        if (a > fx.sample_peak) fx.sample_peak = a;
        if (a >= 0.999f && fx.clips < std::numeric_limits<std::uint32_t>::max()) ++fx.clips;
        block_sum += x;
        block_sumsq += static_cast<double>(x) * static_cast<double>(x);
    }
    if (c > 1) {
        for (std::size_t f = 0; f < frames; ++f) {
            const double l = block[f * c], r = block[f * c + 1];
            fx.sum_lr += l * r;
            fx.sum_ll += l * l;
            fx.sum_rr += r * r;
        }
    }
    fx.dc_sum += block_sum;
    cells[LoudnessCells::SamplePeak]->store(fx.sample_peak > 1e-6f ? lin_to_db_floored(fx.sample_peak) : -120.0f);
    cells[LoudnessCells::Clips]->store_count(fx.clips);

    fx.total_sumsq += block_sumsq;
    fx.total_count += n;
    cells[LoudnessCells::Rms]->store(lin_to_db_floored(std::sqrt(fx.total_sumsq / static_cast<double>(fx.total_count))));

    fx.win_sumsq += block_sumsq;
    fx.win_frames += frames;
    if (fx.win_frames >= fx.window_frames) {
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
    cells[LoudnessCells::DcOffset]->store(static_cast<float>(fx.dc_sum / static_cast<double>(fx.total_count)));

    ebur128_state* meter = nullptr;
    if (c == 2) {
        meter = fx.stereo_meter.get();
        if (meter) ebur128_add_frames_float(meter, block, frames);
    } else if (c == 1) {
        meter = fx.mono_meter.get();
        if (meter) ebur128_add_frames_float(meter, block, frames);
    } else {
        meter = fx.stereo_meter.get();
        const std::size_t copied = std::min<std::size_t>(frames, fx.scratch.size() / 2);
        for (std::size_t f = 0; f < copied; ++f) {
            fx.scratch[2 * f] = block[f * c];
            fx.scratch[2 * f + 1] = block[f * c + 1];
        }
        if (meter) ebur128_add_frames_float(meter, fx.scratch.data(), copied);
    }
    if (!meter) return;

    double value = 0;
    cells[LoudnessCells::Momentary]->store(ebur128_loudness_momentary(meter, &value) == EBUR128_SUCCESS ? loudness_or_floor(value) : -120.0f);
    cells[LoudnessCells::ShortTerm]->store(ebur128_loudness_shortterm(meter, &value) == EBUR128_SUCCESS ? loudness_or_floor(value) : -120.0f);

    auto true_peak_db = [&](unsigned channel) {
        double peak = 0;
        if (ebur128_true_peak(meter, channel, &peak) != EBUR128_SUCCESS || !(peak > 1e-6)) return -120.0f;
        return lin_to_db_floored(peak);
    };
    const float tp_l = true_peak_db(0);
    cells[LoudnessCells::TpL]->store(tp_l);
    cells[LoudnessCells::TpR]->store(meter == fx.mono_meter.get() ? tp_l : true_peak_db(1));

    fx.r128_frames += frames;
    if (fx.r128_frames >= fx.sample_rate) {
        cells[LoudnessCells::Integrated]->store(ebur128_loudness_global(meter, &value) == EBUR128_SUCCESS ? loudness_or_floor(value) : -120.0f);
        cells[LoudnessCells::Lra]->store(ebur128_loudness_range(meter, &value) == EBUR128_SUCCESS ? static_cast<float>(value) : 0.0f);
        fx.r128_frames = 0;
    }
}

}  // namespace tessel
