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
// A(k) would have run on r(k-1) alone. That state need not be kept: A(k) and the first high-pass stage
// of point k share their denominator and their input r(k-1), so both states are fixed linear functions of
// one recursion's last two values, and the all-pass state is a 2 x 2 map of the high-pass stage's state
// (designed with the filters, see allpass_map_of).
#include "effects/eq.h"

#include <algorithm>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/cpu_features.h"
#include "dsp/simd.h"
#include "effects/level_conversions.h"

namespace tessel {
namespace {

using simd::Float4;
// Eight- and sixteen-lane values never cross a call boundary here (everything is inlined or file-local),
// so the calling convention's AVX note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
using simd::Float8;   // two pairs of crossover points side by side, for AVX2 only
using simd::Float16;  // four pairs side by side, for AVX-512 only

// How the steps take the product of a coefficient and a value. The wide variants and other processors multiply
// as written. The portable x86 variant runs two-operand SSE2 code with more values than registers, where the
// compiler loads each coefficient into a register of its own before multiplying: twice the operations of a
// multiply that reads the coefficient from memory (the copy of the value it then needs is renamed away). With
// the coefficient as the multiply's memory operand the equaliser's steady step is about a fifth faster; the
// products are the same.
struct WrittenProducts {
    template <typename V>
    [[gnu::always_inline]] static V times(const V& coefficient, const V& value) {
        return coefficient * value;
    }
};
#if defined(__x86_64__) && !defined(__AVX__)
struct MemoryOperandProducts {
    [[gnu::always_inline]] static Float4 times(const Float4& coefficient, Float4 value) {
        asm("mulps %1, %0" : "+x"(value) : "m"(coefficient));
        return value;
    }
};
using PortableProducts = MemoryOperandProducts;
#else
using PortableProducts = WrittenProducts;
#endif

// A crossover point in lane form, loaded once per block: lanes of the first vector stage: left and right
// high-pass stage 1 on r(k-1), left and right all-pass on w(k-1); of the second: left and right high-pass
// stage 2, and two lanes that idle. Both stages use the same coefficient lanes. The pipeline's first and last
// steps and point 0 run in this form; the steady steps pack points 1 to 8 tighter (see run_steady).
template <typename V>
struct Lanes {
    V b0, b1, b2, a1, a2;
    V s1, s2, t1, t2;  // states of the first and second stage
    V step;            // g(k+1) - g(k)
};

// real-time: one step of the point in `c`; v holds r(k-1) in lanes 0 and 1 and w(k-1) in lanes 2 and 3, and
// so does the result for r(k) and w(k). Every lane is a plain transposed direct form II stage.
template <typename P = WrittenProducts>
[[gnu::always_inline]] inline void crossover_step(Lanes<Float4>& c, const Float4& v, Float4& out) {
    const Float4 y = P::times(c.b0, v) + c.s1;
    c.s1 = P::times(c.b1, v) - P::times(c.a1, y) + c.s2;
    c.s2 = P::times(c.b2, v) - P::times(c.a2, y);
    const Float4 u = __builtin_shufflevector(y, v, 0, 1, 4, 5);
    const Float4 r = P::times(c.b0, u) + c.t1;
    c.t1 = P::times(c.b1, u) - P::times(c.a1, r) + c.t2;
    c.t2 = P::times(c.b2, u) - P::times(c.a2, r);
    // r(k) in lanes 0 and 1; w(k) = A(k) w(k-1) + step x r(k) in lanes 2 and 3.
    const Float4 rr = __builtin_shufflevector(r, r, 0, 1, 0, 1);
    out = __builtin_shufflevector(r, y + P::times(c.step, rr), 0, 1, 6, 7);
}

Float4 lanes_of(float a, float b, float c, float d) { return Float4{a, b, c, d}; }

// real-time: point 0's input for a stereo frame, r(-1) and w(-1): {left, right, g0 x left, g0 x right}, with g0
// in every lane of `g0s` (the frame loaded once into both halves: five instructions where building the lanes
// one by one takes nine).
[[gnu::always_inline]] inline Float4 first_input(const float* frame, const Float4& g0s) {
    const Float4 twice = Float4{frame[0], frame[1], frame[0], frame[1]};
    return __builtin_shufflevector(twice, twice * g0s, 0, 1, 6, 7);
}

// Points 1 to 8 as four pairs, point 0 alone.
constexpr std::size_t PAIRS = (EQ_CROSSOVERS - 1) / 2;
static_assert(EQ_CROSSOVERS == 2 * PAIRS + 1);

// The steady steps: the nine points' stages packed so that no lane idles. Point 0 keeps its
// two vector stages (the second one's upper lanes idle); points 2j + 1 and 2j + 2 share three, the upper point
// in lanes 0 and 1, the lower in 2 and 3: high-pass stage 1, high-pass stage 2 and the all-pass. A pair's
// r and w travel in two vectors of that layout, so a stage's output is the next one's input as it stands.
// Fourteen vector stages a step instead of eighteen, and two shuffles a pair, each of which moves the pair's
// own lower lanes up and takes the pair below's upper lanes in, so it can overwrite the pair's old output
// (in two-operand SSE2 code, no copy). Every lane does what crossover_step does in its lane, the same operations
// in the same order but for products its design makes equal to others (see highpass_step), so the samples are
// those of the lane form. The wide variants put two or four pairs side by side and step them alike.
template <typename V>
struct Stage {
    V b0, b1, b2, a1, a2;
    V s1, s2;
};
using Stage4 = Stage<Float4>;

// A lane pair of a point's lane form (see Lanes): lanes `at` and `at` + 1 of its first or second stage.
struct LanePair {
    Lanes<Float4>* point;
    bool second;
    std::size_t at;
};

// real-time: the stage of two lane pairs, one in lanes 0 and 1, the other in 2 and 3.
Stage4 stage_of(LanePair low_lanes, LanePair high_lanes) {
    const Lanes<Float4>& l = *low_lanes.point;
    const Lanes<Float4>& h = *high_lanes.point;
    const std::size_t i = low_lanes.at, j = high_lanes.at;
    Stage4 st;
    st.b0 = Float4{l.b0[i], l.b0[i + 1], h.b0[j], h.b0[j + 1]};
    st.b1 = Float4{l.b1[i], l.b1[i + 1], h.b1[j], h.b1[j + 1]};
    st.b2 = Float4{l.b2[i], l.b2[i + 1], h.b2[j], h.b2[j + 1]};
    st.a1 = Float4{l.a1[i], l.a1[i + 1], h.a1[j], h.a1[j + 1]};
    st.a2 = Float4{l.a2[i], l.a2[i + 1], h.a2[j], h.a2[j + 1]};
    const Float4& ls1 = low_lanes.second ? l.t1 : l.s1;
    const Float4& ls2 = low_lanes.second ? l.t2 : l.s2;
    const Float4& hs1 = high_lanes.second ? h.t1 : h.s1;
    const Float4& hs2 = high_lanes.second ? h.t2 : h.s2;
    st.s1 = Float4{ls1[i], ls1[i + 1], hs1[j], hs1[j + 1]};
    st.s2 = Float4{ls2[i], ls2[i + 1], hs2[j], hs2[j + 1]};
    return st;
}

// real-time: the states of a stage back into the lane pairs it came from.
void put_states(const Stage4& st, LanePair low_lanes, LanePair high_lanes) {
    Lanes<Float4>& l = *low_lanes.point;
    Lanes<Float4>& h = *high_lanes.point;
    const std::size_t i = low_lanes.at, j = high_lanes.at;
    Float4& ls1 = low_lanes.second ? l.t1 : l.s1;
    Float4& ls2 = low_lanes.second ? l.t2 : l.s2;
    ls1[i] = st.s1[0], ls1[i + 1] = st.s1[1], ls2[i] = st.s2[0], ls2[i + 1] = st.s2[1];
    Float4& hs1 = high_lanes.second ? h.t1 : h.s1;
    Float4& hs2 = high_lanes.second ? h.t2 : h.s2;
    hs1[j] = st.s1[2], hs1[j + 1] = st.s1[3], hs2[j] = st.s2[2], hs2[j + 1] = st.s2[3];
}


// real-time: one transposed direct form II step in every lane, as crossover_step, on high-pass lanes: with one
// product less and the same results, as the design makes b2 = b0 exactly, so b2 v is b0 v.
template <typename P, typename V>
[[gnu::always_inline]] inline V highpass_step(Stage<V>& c, const V& v) {
    const V p = P::times(c.b0, v);
    const V y = p + c.s1;
    c.s1 = P::times(c.b1, v) - P::times(c.a1, y) + c.s2;
    c.s2 = p - P::times(c.a2, y);
    return y;
}

// real-time: the same on all-pass lanes, whose b2 is 1, so b2 v is v.
template <typename P, typename V>
[[gnu::always_inline]] inline V allpass_step(Stage<V>& c, const V& v) {
    const V y = P::times(c.b0, v) + c.s1;
    c.s1 = P::times(c.b1, v) - P::times(c.a1, y) + c.s2;
    c.s2 = v - P::times(c.a2, y);
    return y;
}

template <typename V>
struct Packed {
    Stage<V> highpass1, highpass2, allpass;
    V steps;  // the upper point's step in lanes 0, 1, the lower's in 2, 3 (of each pair's four lanes)
};
using PackedPair = Packed<Float4>;

// real-time: one step of a pair: its inputs r(k), w(k) of the lower point k and r(k - 1), w(k - 1) in
// `r_in` and `w_in`, its outputs r(k + 1), w(k + 1) and r(k), w(k) into `r` and `w`.
// Several pairs side by side (four lanes each) step alike.
template <typename P = WrittenProducts, typename V>
[[gnu::always_inline]] inline void pair_step(Packed<V>& p, const V& r_in, const V& w_in, V& r, V& w) {
    const V band_split = highpass_step<P>(p.highpass1, r_in);
    const V phase = allpass_step<P>(p.allpass, w_in);
    r = highpass_step<P>(p.highpass2, band_split);
    w = phase + P::times(p.steps, r);
}

// real-time: pair j (points 2j + 1 and 2j + 2) from the lane form and the pipe, with its outputs r and w (see
// pair_step): pipe[k + 1] holds r(k), w(k) of point k.
[[gnu::always_inline]] inline void pack_pair(Lanes<Float4>* lanes, const Float4* pipe, std::size_t j, PackedPair& pair,
                                             Float4& r, Float4& w) {
    Lanes<Float4>* lo = &lanes[2 * j + 1];
    Lanes<Float4>* hi = &lanes[2 * j + 2];
    pair = {stage_of({hi, false, 0}, {lo, false, 0}), stage_of({hi, true, 0}, {lo, true, 0}),
            stage_of({hi, false, 2}, {lo, false, 2}), Float4{hi->step[0], hi->step[1], lo->step[2], lo->step[3]}};
    const Float4 &below = pipe[2 * j + 2], &above = pipe[2 * j + 3];
    r = __builtin_shufflevector(above, below, 0, 1, 4, 5);
    w = __builtin_shufflevector(above, below, 2, 3, 6, 7);
}

// real-time: and back.
[[gnu::always_inline]] inline void unpack_pair(const PackedPair& pair, const Float4& r, const Float4& w,
                                               Lanes<Float4>* lanes, Float4* pipe, std::size_t j) {
    Lanes<Float4>* lo = &lanes[2 * j + 1];
    Lanes<Float4>* hi = &lanes[2 * j + 2];
    put_states(pair.highpass1, {hi, false, 0}, {lo, false, 0});
    put_states(pair.highpass2, {hi, true, 0}, {lo, true, 0});
    put_states(pair.allpass, {hi, false, 2}, {lo, false, 2});
    pipe[2 * j + 2] = __builtin_shufflevector(r, w, 2, 3, 6, 7);
    pipe[2 * j + 3] = __builtin_shufflevector(r, w, 0, 1, 4, 5);
}

// real-time: steps `from` to `to` (exclusive) of the crossover pipeline, when every point holds a frame of the
// block (see run_crossover_pipeline), in the packed form. States and the pipe are worked on in local copies,
// which the compiler can keep in registers (through the pointers it would have to store and reload them every
// frame, the block being able to alias them).
[[gnu::noinline]] void run_steady(Lanes<Float4>* lanes, Float4* pipe, float* block, float g0, std::size_t from, std::size_t to) {
    constexpr std::size_t last = EQ_CROSSOVERS - 1;
    Lanes<Float4> single = lanes[0];
    PackedPair pairs[PAIRS];
    // r and w of each pair (see pair_step), from the pipe: pipe[k + 1] holds r(k), w(k) of point k.
    Float4 r[PAIRS], w[PAIRS];
    for (std::size_t j = 0; j < PAIRS; ++j) pack_pair(lanes, pipe, j, pairs[j], r[j], w[j]);
    Float4 first_out = pipe[1];  // r(0), w(0)
    const Float4 g0s = simd::splat(g0);
    for (std::size_t i = from; i < to; ++i) {
#pragma GCC unroll 4
        for (std::size_t j = PAIRS; j-- > 1;) {
            pair_step<PortableProducts>(pairs[j], __builtin_shufflevector(r[j], r[j - 1], 2, 3, 4, 5),
                                        __builtin_shufflevector(w[j], w[j - 1], 2, 3, 4, 5), r[j], w[j]);
        }
        pair_step<PortableProducts>(pairs[0], __builtin_shufflevector(r[0], first_out, 2, 3, 4, 5),
                                    __builtin_shufflevector(w[0], first_out, 2, 3, 6, 7), r[0], w[0]);
        crossover_step<PortableProducts>(single, first_input(block + 2 * i, g0s), first_out);
        block[2 * (i - last)] = w[PAIRS - 1][0];
        block[2 * (i - last) + 1] = w[PAIRS - 1][1];
    }
    lanes[0] = single;
    pipe[1] = first_out;
    for (std::size_t j = 0; j < PAIRS; ++j) unpack_pair(pairs[j], r[j], w[j], lanes, pipe, j);
}

#if defined(__x86_64__) || defined(__i386__)
// Pairs side by side in the wide variants: Packed<W> holds `count` pairs, pair g in lanes 4g to 4g + 3 of each of
// its vectors, which run_steady's pair_step steps alike, lane by lane the same operations.
constexpr std::size_t PACKED_VECTORS = sizeof(PackedPair) / sizeof(Float4);
static_assert(sizeof(Packed<Float8>) == PACKED_VECTORS * sizeof(Float8));
static_assert(sizeof(Packed<Float16>) == PACKED_VECTORS * sizeof(Float16));

// real-time: vectors v[0 .. count - 1] side by side in one wide vector, and back. (Wide values travel by
// reference: these helpers are built for the default target, where returning them would change the ABI.)
template <typename W>
[[gnu::always_inline]] inline void side_by_side(const Float4* v, W& wide) {
    std::memcpy(&wide, v, sizeof wide);
}
template <typename W>
[[gnu::always_inline]] inline void apart(const W& wide, Float4* v) {
    std::memcpy(v, &wide, sizeof wide);
}

// real-time: the pairs p[0 .. count - 1] side by side, vector by vector, and back.
template <typename W>
[[gnu::always_inline]] inline void pairs_side_by_side(const PackedPair* p, Packed<W>& out) {
    constexpr std::size_t count = sizeof(W) / sizeof(Float4);
    Float4 lanes[count];
    for (std::size_t f = 0; f < PACKED_VECTORS; ++f) {
        for (std::size_t g = 0; g < count; ++g) std::memcpy(&lanes[g], reinterpret_cast<const Float4*>(&p[g]) + f, sizeof(Float4));
        std::memcpy(reinterpret_cast<W*>(&out) + f, lanes, sizeof(W));
    }
}
template <typename W>
[[gnu::always_inline]] inline void pairs_apart(const Packed<W>& wide, PackedPair* p) {
    constexpr std::size_t count = sizeof(W) / sizeof(Float4);
    Float4 lanes[count];
    for (std::size_t f = 0; f < PACKED_VECTORS; ++f) {
        std::memcpy(lanes, reinterpret_cast<const W*>(&wide) + f, sizeof(W));
        for (std::size_t g = 0; g < count; ++g) std::memcpy(reinterpret_cast<Float4*>(&p[g]) + f, &lanes[g], sizeof(Float4));
    }
}

// real-time: as run_steady, with pairs 0 and 1 side by side in eight-lane AVX2 vectors, and pairs 2 and 3 (point 0
// alone). Each pair's inputs are those run_steady gives it, put together from the previous step's outputs.
__attribute__((target("avx2"))) void run_steady_avx2(Lanes<Float4>* lanes, Float4* pipe, float* block, float g0,
                                                     std::size_t from, std::size_t to) {
    constexpr std::size_t last = EQ_CROSSOVERS - 1;
    static_assert(PAIRS == 4);
    PackedPair pairs[PAIRS];
    Float4 r[PAIRS], w[PAIRS];
    for (std::size_t j = 0; j < PAIRS; ++j) pack_pair(lanes, pipe, j, pairs[j], r[j], w[j]);
    Packed<Float8> low, high;
    pairs_side_by_side(pairs, low), pairs_side_by_side(pairs + 2, high);
    Float8 r_low, r_high, w_low, w_high;
    side_by_side(r, r_low), side_by_side(r + 2, r_high), side_by_side(w, w_low), side_by_side(w + 2, w_high);
    Lanes<Float4> single = lanes[0];
    Float4 first_out = pipe[1];
    const Float4 g0s = simd::splat(g0);
    for (std::size_t i = from; i < to; ++i) {
        // Point 0 first: its two stages and the step in a row are the longest wait of a step, and out of order the
        // processor overlaps them with the pairs only when they come early.
        Float4 next_first;
        crossover_step(single, first_input(block + 2 * i, g0s), next_first);
        // Lanes 0 to 3 of first_out; the upper four are not read.
        const Float8 first = (Float8)_mm256_castps128_ps256((__m128)first_out);
        const Float8 r_high_in = __builtin_shufflevector(r_high, r_low, 2, 3, 12, 13, 6, 7, 0, 1);
        const Float8 w_high_in = __builtin_shufflevector(w_high, w_low, 2, 3, 12, 13, 6, 7, 0, 1);
        const Float8 r_low_in = __builtin_shufflevector(r_low, first, 2, 3, 8, 9, 6, 7, 0, 1);
        const Float8 w_low_in = __builtin_shufflevector(w_low, first, 2, 3, 10, 11, 6, 7, 0, 1);
        pair_step(high, r_high_in, w_high_in, r_high, w_high);
        pair_step(low, r_low_in, w_low_in, r_low, w_low);
        first_out = next_first;
        block[2 * (i - last)] = w_high[4];
        block[2 * (i - last) + 1] = w_high[5];
    }
    pairs_apart(low, pairs), pairs_apart(high, pairs + 2);
    apart(r_low, r), apart(r_high, r + 2), apart(w_low, w), apart(w_high, w + 2);
    lanes[0] = single;
    pipe[1] = first_out;
    for (std::size_t j = 0; j < PAIRS; ++j) unpack_pair(pairs[j], r[j], w[j], lanes, pipe, j);
}

// real-time: as run_steady, with the four pairs side by side in sixteen-lane AVX-512 vectors (point 0 alone).
__attribute__((target("avx512f"))) void run_steady_avx512(Lanes<Float4>* lanes, Float4* pipe, float* block, float g0,
                                                         std::size_t from, std::size_t to) {
    constexpr std::size_t last = EQ_CROSSOVERS - 1;
    static_assert(PAIRS == 4);
    PackedPair pairs[PAIRS];
    Float4 r[PAIRS], w[PAIRS];
    for (std::size_t j = 0; j < PAIRS; ++j) pack_pair(lanes, pipe, j, pairs[j], r[j], w[j]);
    Packed<Float16> all;
    pairs_side_by_side(pairs, all);
    Float16 r_all, w_all;
    side_by_side(r, r_all), side_by_side(w, w_all);
    Lanes<Float4> single = lanes[0];
    Float4 first_out = pipe[1];
    const Float4 g0s = simd::splat(g0);
    for (std::size_t i = from; i < to; ++i) {
        // Widened by the intrinsic (the generic shuffle from four lanes to sixteen goes through memory); lanes 0 to
        // 3 are first_out, the others are not read.
        const Float16 first = (Float16)_mm512_castps128_ps512((__m128)first_out);
        const Float16 r_in =
            __builtin_shufflevector(r_all, first, 2, 3, 16, 17, 6, 7, 0, 1, 10, 11, 4, 5, 14, 15, 8, 9);
        const Float16 w_in =
            __builtin_shufflevector(w_all, first, 2, 3, 18, 19, 6, 7, 0, 1, 10, 11, 4, 5, 14, 15, 8, 9);
        pair_step(all, r_in, w_in, r_all, w_all);
        crossover_step(single, first_input(block + 2 * i, g0s), first_out);
        block[2 * (i - last)] = w_all[12];
        block[2 * (i - last) + 1] = w_all[13];
    }
    pairs_apart(all, pairs);
    apart(r_all, r), apart(w_all, w);
    lanes[0] = single;
    pipe[1] = first_out;
    for (std::size_t j = 0; j < PAIRS; ++j) unpack_pair(pairs[j], r[j], w[j], lanes, pipe, j);
}
#endif

}  // namespace

namespace {

// The 2 x 2 matrix that gives a transposed direct form II stage's state (s1, s2) from the last two values
// (v(n), v(n-1)) of the recursion v = x - a1 v(n-1) - a2 v(n-2) on its input, row by row.
std::array<double, 4> state_of_recursion(const BiquadCoeffs& c) {
    const double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
    return {b1 - b0 * a1, b2 - b0 * a2, b2 - a2 * b0, a1 * b2 - a2 * b1};
}

// The all-pass's state on a point's input from the first high-pass stage's state on the same input: both
// stages share a1 and a2, so both states are maps of one recursion's values, and this is the one times the
// other's inverse.
std::array<double, 4> allpass_map_of(const BiquadCoeffs& highpass, const BiquadCoeffs& allpass) {
    const auto h = state_of_recursion(highpass), a = state_of_recursion(allpass);
    const double det = h[0] * h[3] - h[1] * h[2];
    const std::array<double, 4> inv = {h[3] / det, -h[1] / det, -h[2] / det, h[0] / det};
    return {a[0] * inv[0] + a[1] * inv[2], a[0] * inv[1] + a[1] * inv[3],
            a[2] * inv[0] + a[3] * inv[2], a[2] * inv[1] + a[3] * inv[3]};
}

}  // namespace

EqEffect make_eq(std::array<ParamCellPtr, EQ_BANDS> band_gains_db, std::uint32_t sample_rate) {
    EqEffect fx;
    fx.band_gains_db = std::move(band_gains_db);
    for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
        EqCrossover& x = fx.crossovers[k];
        x.highpass = design_highpass(EQ_CROSSOVER_HZ[k], sample_rate);
        x.allpass = design_allpass(EQ_CROSSOVER_HZ[k], sample_rate);
        x.input_allpass_map = allpass_map_of(x.highpass, x.allpass);
    }
    return fx;
}

namespace {

// real-time: the band gains of this block, linear.
std::array<float, EQ_BANDS> read_band_gains(const EqEffect& fx) {
    std::array<float, EQ_BANDS> g;
    for (std::size_t k = 0; k < EQ_BANDS; ++k) g[k] = db_to_lin(fx.band_gains_db[k]->load());
    return g;
}

// real-time: a band gain that moved since the previous block moves the all-pass state on w(k-1) by the change
// times the state of the all-pass run on r(k-1) alone, mapped from the first high-pass stage's (see the file
// comment).
void move_allpass_states(EqCrossover& x, float gain, float applied) {
    if (gain == applied) return;
    const double moved = double(gain) - double(applied);
    const auto& m = x.input_allpass_map;
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const BiquadState& h = x.highpass_states[0][ch];
        x.allpass_states[ch].s1 += static_cast<float>(moved * (m[0] * h.s1 + m[1] * h.s2));
        x.allpass_states[ch].s2 += static_cast<float>(moved * (m[2] * h.s1 + m[3] * h.s2));
    }
}

// real-time: one crossover point's coefficients and states in lane form (see Lanes), and its gain step.
Lanes<Float4> lanes_of_point(const EqCrossover& x, float step) {
    const BiquadCoeffs& hp = x.highpass;
    const BiquadCoeffs& ap = x.allpass;
    const auto& h = x.highpass_states;
    const auto& w = x.allpass_states;
    Lanes<Float4> c;
    c.b0 = lanes_of(hp.b0, hp.b0, ap.b0, ap.b0);
    c.b1 = lanes_of(hp.b1, hp.b1, ap.b1, ap.b1);
    c.b2 = lanes_of(hp.b2, hp.b2, ap.b2, ap.b2);
    c.a1 = lanes_of(hp.a1, hp.a1, ap.a1, ap.a1);
    c.a2 = lanes_of(hp.a2, hp.a2, ap.a2, ap.a2);
    c.s1 = lanes_of(h[0][0].s1, h[0][1].s1, w[0].s1, w[1].s1);
    c.s2 = lanes_of(h[0][0].s2, h[0][1].s2, w[0].s2, w[1].s2);
    // Lanes 2 and 3 of the second stage idle (their output is not used); they start each block from 0.
    c.t1 = lanes_of(h[1][0].s1, h[1][1].s1, 0.0f, 0.0f);
    c.t2 = lanes_of(h[1][0].s2, h[1][1].s2, 0.0f, 0.0f);
    c.step = simd::splat(step);
    return c;
}

// real-time: the lane form's states back into the point.
void store_point_states(const Lanes<Float4>& c, EqCrossover& x) {
    for (std::size_t ch = 0; ch < 2; ++ch) {
        x.highpass_states[0][ch] = BiquadState{c.s1[ch], c.s2[ch]};
        x.highpass_states[1][ch] = BiquadState{c.t1[ch], c.t2[ch]};
        x.allpass_states[ch] = BiquadState{c.s1[2 + ch], c.s2[2 + ch]};
    }
}

// Crossover point k works on frame i - k in step i, so the nine points of one step are independent of each other
// and the processor can overlap them; pipe[k] carries a frame from point k - 1 to k.
constexpr std::size_t PIPE_LAST = EQ_CROSSOVERS - 1;

// real-time: step `i` of the first or last eight of a block, which run only the points that hold a frame of it.
void run_edge_step(Lanes<Float4>* lanes, Float4* pipe, float* block, std::size_t frames, float g0, std::size_t i) {
    if (i < frames) pipe[0] = first_input(block + 2 * i, simd::splat(g0));  // r(-1), w(-1)
    const std::size_t lo = i >= frames ? i - frames + 1 : 0;
    const std::size_t hi = i < PIPE_LAST ? i : PIPE_LAST;
    for (std::size_t k = hi + 1; k-- > lo;) crossover_step(lanes[k], pipe[k], pipe[k + 1]);
    if (i >= PIPE_LAST) {
        block[2 * (i - PIPE_LAST)] = pipe[EQ_CROSSOVERS][2];
        block[2 * (i - PIPE_LAST) + 1] = pipe[EQ_CROSSOVERS][3];
    }
}

// real-time: the steps in which every point holds a frame of the block, on the widest kernel the processor has.
void run_steady_steps(Lanes<Float4>* lanes, Float4* pipe, float* block, float g0, std::size_t frames) {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx512()) {
        run_steady_avx512(lanes, pipe, block, g0, PIPE_LAST, frames);
    } else if (cpu_has_avx2()) {
        run_steady_avx2(lanes, pipe, block, g0, PIPE_LAST, frames);
    } else {
        run_steady(lanes, pipe, block, g0, PIPE_LAST, frames);
    }
#else
    run_steady(lanes, pipe, block, g0, PIPE_LAST, frames);
#endif
}

// real-time: the block through the pipeline: the first eight steps, the steady ones, the last eight.
void run_crossover_pipeline(Lanes<Float4>* lanes, float* block, std::size_t frames, float g0) {
    Float4 pipe[EQ_CROSSOVERS + 1];
    for (std::size_t i = 0; i < PIPE_LAST; ++i) run_edge_step(lanes, pipe, block, frames, g0, i);
    if (frames > PIPE_LAST) run_steady_steps(lanes, pipe, block, g0, frames);
    const std::size_t steady_end = frames > PIPE_LAST ? frames : PIPE_LAST;
    for (std::size_t i = steady_end; i < frames + PIPE_LAST; ++i) run_edge_step(lanes, pipe, block, frames, g0, i);
}

}  // namespace

// real-time
void eq_process(EqEffect& fx, float* block, std::size_t frames) {
    const std::array<float, EQ_BANDS> g = read_band_gains(fx);
    Lanes<Float4> lanes[EQ_CROSSOVERS];
    for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
        move_allpass_states(fx.crossovers[k], g[k], fx.applied_gains[k]);
        lanes[k] = lanes_of_point(fx.crossovers[k], g[k + 1] - g[k]);
    }
    fx.applied_gains = g;
    run_crossover_pipeline(lanes, block, frames, g[0]);
    for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) store_point_states(lanes[k], fx.crossovers[k]);
}

}  // namespace tessel
