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
// That is three second-order stages per point, channel and sample instead of five, the same filters
// and the same output up to rounding.
//
// The identity needs g(k) to have weighted all of A(k)'s memory. When a gain moves between blocks the
// tree applies the new gain to the band at once, so A(k)'s state is moved by (new - old) times the state
// of A(k) run on r(k-1) alone, which each point keeps for this purpose in vector lanes that would
// otherwise idle.
#include "effects/eq.h"

#include <cstring>

#include "core/cpu_features.h"
#include "dsp/simd.h"
#include "effects/level_conversions.h"

namespace tessel {
namespace {

using simd::Float4;
// Eight-lane values never cross a call boundary here (everything is inlined or file-local), so the
// calling convention's AVX note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
using simd::Float8;  // two crossover points side by side, for AVX2 only

// Crossover points in lane form, loaded once per block: one point in a Float4, two in a Float8 (four
// lanes each). Per point, lanes of the first vector stage: left and right high-pass stage 1 on r(k-1),
// left and right all-pass on w(k-1); of the second: left and right high-pass stage 2, left and right
// all-pass on r(k-1). Both stages use the same coefficient lanes.
template <typename V>
struct Lanes {
    V b0, b1, b2, a1, a2;
    V s1, s2, t1, t2;  // states of the first and second stage
    V step;            // g(k+1) - g(k)
};

// real-time: one step of the points in `c`; v holds r(k-1) in lanes 0 and 1 and w(k-1) in lanes 2 and 3
// of each point, and so does the result for r(k) and w(k). Every lane is a plain transposed direct form
// II stage.
template <typename V>
[[gnu::always_inline]] inline void crossover_step(Lanes<V>& c, const V& v, V& out) {
    const V y = c.b0 * v + c.s1;
    c.s1 = c.b1 * v - c.a1 * y + c.s2;
    c.s2 = c.b2 * v - c.a2 * y;
    V u, rr;
    if constexpr (sizeof(V) == sizeof(Float4)) {
        u = __builtin_shufflevector(y, v, 0, 1, 4, 5);
    } else {
        u = __builtin_shufflevector(y, v, 0, 1, 8, 9, 4, 5, 12, 13);
    }
    const V r = c.b0 * u + c.t1;
    c.t1 = c.b1 * u - c.a1 * r + c.t2;
    c.t2 = c.b2 * u - c.a2 * r;
    // r(k) in lanes 0 and 1; w(k) = A(k) w(k-1) + step x r(k) in lanes 2 and 3.
    if constexpr (sizeof(V) == sizeof(Float4)) {
        rr = __builtin_shufflevector(r, r, 0, 1, 0, 1);
        out = __builtin_shufflevector(r, y + rr * c.step, 0, 1, 6, 7);
    } else {
        rr = __builtin_shufflevector(r, r, 0, 1, 0, 1, 4, 5, 4, 5);
        out = __builtin_shufflevector(r, y + rr * c.step, 0, 1, 10, 11, 4, 5, 14, 15);
    }
}

Float4 lanes_of(float a, float b, float c, float d) { return Float4{a, b, c, d}; }

[[gnu::always_inline]] inline Float8 join(const Float4& a, const Float4& b) {
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
}

// Points 1 to 8 as four pairs, point 0 alone.
constexpr std::size_t PAIRS = (EQ_CROSSOVERS - 1) / 2;
static_assert(EQ_CROSSOVERS == 2 * PAIRS + 1);

// real-time: steps `from` to `to` (exclusive) of the crossover pipeline, when every point holds a frame
// of the block (see eq_process), one point per four-lane vector.
void run_steady(Lanes<Float4>* lanes, Float4* pipe, float* block, float g0, std::size_t from, std::size_t to) {
    constexpr std::size_t last = EQ_CROSSOVERS - 1;
    for (std::size_t i = from; i < to; ++i) {
        const float xl = block[2 * i], xr = block[2 * i + 1];
        pipe[0] = Float4{xl, xr, g0 * xl, g0 * xr};
#pragma GCC unroll 9
        for (std::size_t k = EQ_CROSSOVERS; k-- > 0;) crossover_step(lanes[k], pipe[k], pipe[k + 1]);
        block[2 * (i - last)] = pipe[EQ_CROSSOVERS][2];
        block[2 * (i - last) + 1] = pipe[EQ_CROSSOVERS][3];
    }
}

#if defined(__x86_64__) || defined(__i386__)
// real-time: as run_steady, with points 1 to 8 as four pairs in eight-lane AVX2 vectors (point 0 alone).
// The same operations in the same order, so both give the same samples.
__attribute__((target("avx2"))) void run_steady_avx2(Lanes<Float8>* pairs, Lanes<Float4>& first, Float4* pipe,
                                                     float* block, float g0, std::size_t from, std::size_t to) {
    constexpr std::size_t last = EQ_CROSSOVERS - 1;
    for (std::size_t i = from; i < to; ++i) {
        const float xl = block[2 * i], xr = block[2 * i + 1];
        const Float4 in = Float4{xl, xr, g0 * xl, g0 * xr};
#pragma GCC unroll 4
        for (std::size_t j = PAIRS; j-- > 0;) {
            Float8 v, out;
            std::memcpy(&v, &pipe[2 * j + 1], sizeof v);
            crossover_step(pairs[j], v, out);
            std::memcpy(&pipe[2 * j + 2], &out, sizeof out);
        }
        crossover_step(first, in, pipe[1]);
        block[2 * (i - last)] = pipe[EQ_CROSSOVERS][2];
        block[2 * (i - last) + 1] = pipe[EQ_CROSSOVERS][3];
    }
}

// real-time: run_steady_avx2 on lanes in four-lane form.
void run_steady_wide(Lanes<Float4>* lanes, Float4* pipe, float* block, float g0, std::size_t from, std::size_t to) {
    Lanes<Float8> pairs[PAIRS];
    for (std::size_t j = 0; j < PAIRS; ++j) {
        const Lanes<Float4>& a = lanes[2 * j + 1];
        const Lanes<Float4>& b = lanes[2 * j + 2];
        pairs[j] = Lanes<Float8>{join(a.b0, b.b0), join(a.b1, b.b1), join(a.b2, b.b2), join(a.a1, b.a1),
                                 join(a.a2, b.a2), join(a.s1, b.s1), join(a.s2, b.s2), join(a.t1, b.t1),
                                 join(a.t2, b.t2), join(a.step, b.step)};
    }
    run_steady_avx2(pairs, lanes[0], pipe, block, g0, from, to);
    for (std::size_t j = 0; j < PAIRS; ++j) {
        for (std::size_t half = 0; half < 2; ++half) {
            Lanes<Float4>& c = lanes[2 * j + 1 + half];
            for (std::size_t lane = 0; lane < 4; ++lane) {
                c.s1[lane] = pairs[j].s1[4 * half + lane];
                c.s2[lane] = pairs[j].s2[4 * half + lane];
                c.t1[lane] = pairs[j].t1[4 * half + lane];
                c.t2[lane] = pairs[j].t2[4 * half + lane];
            }
        }
    }
}
#endif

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

    Lanes<Float4> lanes[EQ_CROSSOVERS];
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
        Lanes<Float4>& c = lanes[k];
        c.b0 = lanes_of(hp.b0, hp.b0, ap.b0, ap.b0);
        c.b1 = lanes_of(hp.b1, hp.b1, ap.b1, ap.b1);
        c.b2 = lanes_of(hp.b2, hp.b2, ap.b2, ap.b2);
        c.a1 = lanes_of(hp.a1, hp.a1, ap.a1, ap.a1);
        c.a2 = lanes_of(hp.a2, hp.a2, ap.a2, ap.a2);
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
    constexpr std::size_t last = EQ_CROSSOVERS - 1;
    auto edge_step = [&](std::size_t i) {
        if (i < frames) {
            const float xl = block[2 * i], xr = block[2 * i + 1];
            pipe[0] = Float4{xl, xr, g0 * xl, g0 * xr};  // r(-1), w(-1)
        }
        const std::size_t lo = i >= frames ? i - frames + 1 : 0;
        const std::size_t hi = i < last ? i : last;
        for (std::size_t k = hi + 1; k-- > lo;) crossover_step(lanes[k], pipe[k], pipe[k + 1]);
        if (i >= last) {
            block[2 * (i - last)] = pipe[EQ_CROSSOVERS][2];
            block[2 * (i - last) + 1] = pipe[EQ_CROSSOVERS][3];
        }
    };
    const std::size_t steady_end = frames > last ? frames : last;
    for (std::size_t i = 0; i < last; ++i) edge_step(i);
    if (frames > last) {
#if defined(__x86_64__) || defined(__i386__)
        if (cpu_has_avx2()) {
            run_steady_wide(lanes, pipe, block, g0, last, frames);
        } else {
            run_steady(lanes, pipe, block, g0, last, frames);
        }
#else
        run_steady(lanes, pipe, block, g0, last, frames);
#endif
    }
    for (std::size_t i = steady_end; i < frames + last; ++i) edge_step(i);

    for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
        EqCrossover& x = fx.crossovers[k];
        const Lanes<Float4>& c = lanes[k];
        for (std::size_t ch = 0; ch < 2; ++ch) {
            x.highpass_states[0][ch] = BiquadState{c.s1[ch], c.s2[ch]};
            x.highpass_states[1][ch] = BiquadState{c.t1[ch], c.t2[ch]};
            x.allpass_states[ch] = BiquadState{c.s1[2 + ch], c.s2[2 + ch]};
            x.input_allpass_states[ch] = BiquadState{c.t1[2 + ch], c.t2[2 + ch]};
        }
    }
}

}  // namespace tessel
