// The equaliser's crossover tree, run in an equivalent form with fewer filter stages per sample.
// Called by process_effect_block on the sink thread.
//
// Each crossover point k splits the part above the previous point, r(k-1), into a band L(k) r(k-1) and
// the rest r(k) = H(k) r(k-1); the bands below point k are passed through the all-pass A(k) that a
// Linkwitz-Riley split leaves on its recombined output, A(k) = L(k) + H(k). With g(k) the band gains,
// the running sum out(k) = A(k) out(k-1) + g(k) L(k) r(k-1) therefore obeys
//     out(k) + g(k+1) r(k) = A(k) (out(k-1) + g(k) r(k-1)) + (g(k+1) - g(k)) r(k),
// so w(k) = out(k) + g(k+1) r(k) needs only the high-pass chain and one all-pass per point:
//     w(-1) = g(0) x,   w(k) = A(k) w(k-1) + (g(k+1) - g(k)) r(k),   output = w(8).
// That is 29 second-order stages per channel and sample instead of 44, the same filters and the same
// output up to rounding.
//
// The identity needs g(k) to have weighted all of A(k)'s memory. When a gain moves between blocks the
// tree applies the new gain to the band at once, so A(k)'s state is moved by (new - old) times the state
// of A(k) run on r(k-1) alone, which each point keeps for this purpose (in otherwise idle vector lanes).
#include "effects/eq.h"

#include "effects/level_conversions.h"
#include "effects/simd.h"

namespace tessel {
namespace {

using simd::Float4;

// One crossover point in lane form, loaded once per block. Lanes of the first vector stage: left and
// right high-pass stage 1 on r(k-1), left and right all-pass on w(k-1). Lanes of the second: left and
// right high-pass stage 2, left and right all-pass on r(k-1).
struct CrossoverLanes {
    Float4 b0, b1, b2, a1, a2;       // first stage
    Float4 hb0, hb1, hb2, ha1, ha2;  // second stage
    Float4 s1, s2, t1, t2;           // their states
    Float4 step;                     // g(k+1) - g(k), in lanes 2 and 3
};

// real-time: one crossover point on one frame; v holds r(k-1) in lanes 0 and 1, w(k-1) in lanes 2 and 3,
// and the result r(k) and w(k) in the same lanes. Every lane is a plain transposed direct form II stage.
inline Float4 crossover_step(CrossoverLanes& c, Float4 v) {
    const Float4 y = c.b0 * v + c.s1;
    c.s1 = c.b1 * v - c.a1 * y + c.s2;
    c.s2 = c.b2 * v - c.a2 * y;
    const Float4 u = __builtin_shufflevector(y, v, 0, 1, 4, 5);
    const Float4 r = c.hb0 * u + c.t1;
    c.t1 = c.hb1 * u - c.ha1 * r + c.t2;
    c.t2 = c.hb2 * u - c.ha2 * r;
    // r(k) in lanes 0 and 1; w(k) = A(k) w(k-1) + step x r(k) in lanes 2 and 3.
    return __builtin_shufflevector(r, y + __builtin_shufflevector(r, r, 0, 1, 0, 1) * c.step, 0, 1, 6, 7);
}

Float4 lanes_of(float a, float b, float c, float d) { return Float4{a, b, c, d}; }

}  // namespace

EqEffect make_eq(std::array<ParamCellPtr, EQ_BANDS> band_gains_db, std::uint32_t sample_rate) {
    EqEffect fx;
    fx.band_gains_db = std::move(band_gains_db);
    for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
        fx.crossovers[k].highpass = design_highpass(EQ_CROSSOVER_HZ[k], sample_rate);
        fx.crossovers[k].allpass = design_allpass(EQ_CROSSOVER_HZ[k], sample_rate);
    }
    return fx;
}

// real-time
void eq_process(EqEffect& fx, float* block, std::size_t frames) {
    std::array<float, EQ_BANDS> g;
    for (std::size_t k = 0; k < EQ_BANDS; ++k) g[k] = db_to_lin(fx.band_gains_db[k]->load());

    CrossoverLanes lanes[EQ_CROSSOVERS];
    for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
        EqCrossover& x = fx.crossovers[k];
        const BiquadCoeffs& hp = x.highpass;
        const BiquadCoeffs& ap = x.allpass;
        const auto& h = x.highpass_states;
        auto& w = x.allpass_states;
        const auto& in = x.input_allpass_states;
        if (g[k] != fx.applied_gains[k]) {
            const float moved = g[k] - fx.applied_gains[k];
            for (std::size_t ch = 0; ch < 2; ++ch) {
                w[ch].s1 += moved * in[ch].s1;
                w[ch].s2 += moved * in[ch].s2;
            }
        }
        CrossoverLanes& c = lanes[k];
        c.b0 = lanes_of(hp.b0, hp.b0, ap.b0, ap.b0);
        c.b1 = lanes_of(hp.b1, hp.b1, ap.b1, ap.b1);
        c.b2 = lanes_of(hp.b2, hp.b2, ap.b2, ap.b2);
        c.a1 = lanes_of(hp.a1, hp.a1, ap.a1, ap.a1);
        c.a2 = lanes_of(hp.a2, hp.a2, ap.a2, ap.a2);
        c.hb0 = c.b0;
        c.hb1 = c.b1;
        c.hb2 = c.b2;
        c.ha1 = c.a1;
        c.ha2 = c.a2;
        c.s1 = lanes_of(h[0][0].s1, h[0][1].s1, w[0].s1, w[1].s1);
        c.s2 = lanes_of(h[0][0].s2, h[0][1].s2, w[0].s2, w[1].s2);
        c.t1 = lanes_of(h[1][0].s1, h[1][1].s1, in[0].s1, in[1].s1);
        c.t2 = lanes_of(h[1][0].s2, h[1][1].s2, in[0].s2, in[1].s2);
        c.step = simd::splat(g[k + 1] - g[k]);
    }
    fx.applied_gains = g;
    const float g0 = g[0];

    // Crossover point k works on frame i - k in step i, so the nine points of one step are independent
    // of each other and the processor can overlap them; pipe[k] carries a frame from point k - 1 to k.
    // The first and last eight steps of a block run only the points that hold a frame of this block.
    Float4 pipe[EQ_CROSSOVERS + 1];
    const std::size_t last = EQ_CROSSOVERS - 1;
    for (std::size_t i = 0; i < frames + last; ++i) {
        if (i < frames) {
            const float xl = block[2 * i], xr = block[2 * i + 1];
            pipe[0] = Float4{xl, xr, g0 * xl, g0 * xr};  // r(-1), w(-1)
        }
        const std::size_t lo = i >= frames ? i - frames + 1 : 0;
        const std::size_t hi = i < last ? i : last;
        if (lo == 0 && hi == last) {
#pragma GCC unroll 9
            for (std::size_t k = EQ_CROSSOVERS; k-- > 0;) pipe[k + 1] = crossover_step(lanes[k], pipe[k]);
        } else {
            for (std::size_t k = hi + 1; k-- > lo;) pipe[k + 1] = crossover_step(lanes[k], pipe[k]);
        }
        if (i >= last) {
            block[2 * (i - last)] = pipe[EQ_CROSSOVERS][2];
            block[2 * (i - last) + 1] = pipe[EQ_CROSSOVERS][3];
        }
    }

    for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
        EqCrossover& x = fx.crossovers[k];
        const CrossoverLanes& c = lanes[k];
        for (std::size_t ch = 0; ch < 2; ++ch) {
            x.highpass_states[0][ch] = BiquadState{c.s1[ch], c.s2[ch]};
            x.highpass_states[1][ch] = BiquadState{c.t1[ch], c.t2[ch]};
            x.allpass_states[ch] = BiquadState{c.s1[2 + ch], c.s2[2 + ch]};
            x.input_allpass_states[ch] = BiquadState{c.t1[2 + ch], c.t2[2 + ch]};
        }
    }
}

}  // namespace tessel
