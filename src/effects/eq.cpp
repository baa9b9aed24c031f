// The equaliser's crossover tree. Both channels and both sections of a crossover point run as four
// lanes of one vector, which keeps every lane's arithmetic identical to the scalar stage.
#include "effects/eq.h"

#include "effects/level_conversions.h"

namespace tessel {
namespace {

typedef float V4 __attribute__((vector_size(16)));

}  // namespace

EqEffect make_eq(std::array<ParamCellPtr, EQ_BANDS> band_gains_db, std::uint32_t sample_rate) {
    EqEffect fx;
    fx.band_gains_db = std::move(band_gains_db);
    for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
        fx.crossovers[k].lowpass = design_lowpass(EQ_CROSSOVER_HZ[k], sample_rate);
        fx.crossovers[k].highpass = design_highpass(EQ_CROSSOVER_HZ[k], sample_rate);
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
    for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
        const BiquadCoeffs& lp = fx.crossovers[k].lowpass;
        const BiquadCoeffs& hp = fx.crossovers[k].highpass;
        b0[k] = V4{lp.b0, lp.b0, hp.b0, hp.b0};
        b1[k] = V4{lp.b1, lp.b1, hp.b1, hp.b1};
        b2[k] = V4{lp.b2, lp.b2, hp.b2, hp.b2};
        a1[k] = V4{lp.a1, lp.a1, hp.a1, hp.a1};
        a2[k] = V4{lp.a2, lp.a2, hp.a2, hp.a2};
        for (std::size_t s = 0; s < 2; ++s) {
            const auto& st = fx.crossovers[k].stages[s];
            s1[k][s] = V4{st[0].s1, st[1].s1, st[2].s1, st[3].s1};
            s2[k][s] = V4{st[0].s2, st[1].s2, st[2].s2, st[3].s2};
        }
    }

    for (std::size_t i = 0; i < frames; ++i) {
        float rest_l = block[2 * i], rest_r = block[2 * i + 1];
        float out_l = 0.0f, out_r = 0.0f;
        for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
            V4 x = V4{rest_l, rest_r, rest_l, rest_r};
            for (std::size_t s = 0; s < 2; ++s) {
                const V4 y = b0[k] * x + s1[k][s];
                s1[k][s] = b1[k] * x - a1[k] * y + s2[k][s];
                s2[k][s] = b2[k] * x - a2[k] * y;
                x = y;
            }
            out_l += x[0] * g[k];
            out_r += x[1] * g[k];
            rest_l = x[2];
            rest_r = x[3];
        }
        block[2 * i] = out_l + rest_l * g[9];
        block[2 * i + 1] = out_r + rest_r * g[9];
    }

    for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
        for (std::size_t s = 0; s < 2; ++s) {
            auto& st = fx.crossovers[k].stages[s];
            for (std::size_t lane = 0; lane < 4; ++lane) {
                st[lane].s1 = s1[k][s][lane];
                st[lane].s2 = s2[k][s][lane];
            }
        }
    }
}

}  // namespace tessel
