// The equaliser's crossover tree. Both channels and both sections of a crossover point run as four
// lanes of one vector, which keeps every lane's arithmetic identical to the scalar stage.
#include "effects/eq.h"

#include "effects/level_conversions.h"

namespace tessel {
namespace {

typedef float V4 __attribute__((vector_size(16)));
typedef float V2 __attribute__((vector_size(8)));

}  // namespace

EqEffect make_eq(std::array<ParamCellPtr, EQ_BANDS> band_gains_db, std::uint32_t sample_rate) {
    EqEffect fx;
    fx.band_gains_db = std::move(band_gains_db);
    for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
        fx.crossovers[k].lowpass = design_lowpass(EQ_CROSSOVER_HZ[k], sample_rate);
        fx.crossovers[k].highpass = design_highpass(EQ_CROSSOVER_HZ[k], sample_rate);
        fx.crossovers[k].allpass = design_allpass(EQ_CROSSOVER_HZ[k], sample_rate);
    }
    return fx;
}

// real-time
void eq_process(EqEffect& fx, float* block, std::size_t frames) {
    std::array<float, EQ_BANDS> g;
    for (std::size_t k = 0; k < EQ_BANDS; ++k) g[k] = db_to_lin(fx.band_gains_db[k]->load());

    // Coefficients and state in lane form, loaded once per block.
    V4 b0[EQ_CROSSOVERS], b1[EQ_CROSSOVERS], b2[EQ_CROSSOVERS], a1[EQ_CROSSOVERS], a2[EQ_CROSSOVERS];
    V4 s1[EQ_CROSSOVERS][2], s2[EQ_CROSSOVERS][2];
    V2 ap_b0[EQ_CROSSOVERS], ap_b1[EQ_CROSSOVERS], ap_s1[EQ_CROSSOVERS], ap_s2[EQ_CROSSOVERS];
    for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
        const EqCrossover& x = fx.crossovers[k];
        const BiquadCoeffs& lp = x.lowpass;
        const BiquadCoeffs& hp = x.highpass;
        b0[k] = V4{lp.b0, lp.b0, hp.b0, hp.b0};
        b1[k] = V4{lp.b1, lp.b1, hp.b1, hp.b1};
        b2[k] = V4{lp.b2, lp.b2, hp.b2, hp.b2};
        a1[k] = V4{lp.a1, lp.a1, hp.a1, hp.a1};
        a2[k] = V4{lp.a2, lp.a2, hp.a2, hp.a2};
        for (std::size_t s = 0; s < 2; ++s) {
            const auto& st = x.stages[s];
            s1[k][s] = V4{st[0].s1, st[1].s1, st[2].s1, st[3].s1};
            s2[k][s] = V4{st[0].s2, st[1].s2, st[2].s2, st[3].s2};
        }
        // All-pass: b2 = 1, a1 = b1, a2 = b0.
        ap_b0[k] = V2{x.allpass.b0, x.allpass.b0};
        ap_b1[k] = V2{x.allpass.b1, x.allpass.b1};
        ap_s1[k] = V2{x.allpass_states[0].s1, x.allpass_states[1].s1};
        ap_s2[k] = V2{x.allpass_states[0].s2, x.allpass_states[1].s2};
    }

    for (std::size_t i = 0; i < frames; ++i) {
        float rest_l = block[2 * i], rest_r = block[2 * i + 1];
        V2 out = V2{0.0f, 0.0f};
        for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
            V4 x = V4{rest_l, rest_r, rest_l, rest_r};
            for (std::size_t s = 0; s < 2; ++s) {
                const V4 y = b0[k] * x + s1[k][s];
                s1[k][s] = b1[k] * x - a1[k] * y + s2[k][s];
                s2[k][s] = b2[k] * x - a2[k] * y;
                x = y;
            }
            if (k > 0) {
                const V2 y = ap_b0[k] * out + ap_s1[k];
                ap_s1[k] = ap_b1[k] * out - ap_b1[k] * y + ap_s2[k];
                ap_s2[k] = out - ap_b0[k] * y;
                out = y;
            }
            out += V2{x[0], x[1]} * g[k];
            rest_l = x[2];
            rest_r = x[3];
        }
        block[2 * i] = out[0] + rest_l * g[9];
        block[2 * i + 1] = out[1] + rest_r * g[9];
    }

    for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
        EqCrossover& x = fx.crossovers[k];
        for (std::size_t s = 0; s < 2; ++s) {
            auto& st = x.stages[s];
            for (std::size_t lane = 0; lane < 4; ++lane) {
                st[lane].s1 = s1[k][s][lane];
                st[lane].s2 = s2[k][s][lane];
            }
        }
        for (std::size_t ch = 0; ch < 2; ++ch) {
            x.allpass_states[ch].s1 = ap_s1[k][ch];
            x.allpass_states[ch].s2 = ap_s2[k][ch];
        }
    }
}

}  // namespace tessel
