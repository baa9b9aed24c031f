// Four-lane float vectors for the resampler and the effect kernels, on the compiler's generic vector
// extension: SSE2 on x86-64, NEON on ARM, plain per-lane code elsewhere, with the same IEEE arithmetic in every
// lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tessel::simd {

typedef float Float4 __attribute__((vector_size(16)));
typedef std::int32_t Int4 __attribute__((vector_size(16)));
typedef std::uint32_t Bits4 __attribute__((vector_size(16)));
// Eight lanes, for code built for AVX2 only: elsewhere the compiler takes their comparisons apart
// lane by lane.
typedef float Float8 __attribute__((vector_size(32)));
// Sixteen lanes, for code built for AVX-512 only.
typedef float Float16 __attribute__((vector_size(64)));

// The integer vector of a float vector's lane count (what comparisons return).
template <typename F>
using IntOf = decltype(F{} < F{});

// Every lane x (a -0 stays -0).
template <typename F = Float4>
[[gnu::always_inline]] inline F splat(float x) {
    static_assert(sizeof(F) == sizeof(Float4) || sizeof(F) == sizeof(Float8) || sizeof(F) == sizeof(Float16));
    if constexpr (sizeof(F) == sizeof(Float4)) {
        return F{x, x, x, x};
    } else if constexpr (sizeof(F) == sizeof(Float8)) {
        return F{x, x, x, x, x, x, x, x};
    } else {
        return F{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x};
    }
}
// 0 + x in every lane (a -0 becomes +0).
template <typename F>
[[gnu::always_inline]] inline F splat_as(float x) {
    return F{} + x;
}

// x in every lane, as a constant a kernel makes once before its loop. Four-lane code for SSE2 gets it with
// its value hidden from the optimiser, so that it stays a value in a register (or one reload): as a known
// constant, SSE2 code rebuilds it from its scalar, two instructions, every time it needs it in a register.
// Wider vectors are AVX code, where that is one broadcast (or a broadcast operand), so they stay constants.
template <typename F>
[[gnu::always_inline]] inline F loop_constant(float x) {
    F v = splat_as<F>(x);
#if defined(__SSE__)
    if constexpr (sizeof(F) == sizeof(Float4)) __asm__("" : "+x"(v));
#endif
    return v;
}

template <typename F = Float4>
[[gnu::always_inline]] inline F load(const float* p) {
    F v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename F>
[[gnu::always_inline]] inline void store(float* p, F v) {
    std::memcpy(p, &v, sizeof v);
}

// Lane-wise mask ? a : b, with masks as comparisons give them (all bits set or clear).
template <typename F>
[[gnu::always_inline]] inline F select(IntOf<F> mask, F a, F b) {
    return mask ? a : b;
}

inline Float4 abs(Float4 x) {
    return reinterpret_cast<Float4>(reinterpret_cast<Bits4>(x) & Bits4{0x7fffffffu, 0x7fffffffu, 0x7fffffffu, 0x7fffffffu});
}

// Lane-wise a > b ? a : b, as the scalar kernels write it (a NaN in a gives b). On x86 this is exactly what
// maxps and minps do (the second operand when the comparison fails), one instruction where SSE2 needs four
// for a select.
template <typename F>
[[gnu::always_inline]] inline F larger(F a, F b) {
    return select(a > b, a, b);
}
template <typename F>
[[gnu::always_inline]] inline F smaller(F a, F b) {
    return select(a < b, a, b);
}
#if defined(__SSE__)
template <>
[[gnu::always_inline]] inline Float4 larger(Float4 a, Float4 b) {
    return reinterpret_cast<Float4>(_mm_max_ps(reinterpret_cast<__m128>(a), reinterpret_cast<__m128>(b)));
}
template <>
[[gnu::always_inline]] inline Float4 smaller(Float4 a, Float4 b) {
    return reinterpret_cast<Float4>(_mm_min_ps(reinterpret_cast<__m128>(a), reinterpret_cast<__m128>(b)));
}
#endif

// Lane-wise mask ? 0 : x and mask ? x : 0, with one bitwise operation.
template <typename F>
[[gnu::always_inline]] inline F zero_where(IntOf<F> mask, F x) {
    return reinterpret_cast<F>(~mask & reinterpret_cast<IntOf<F>>(x));
}
template <typename F>
[[gnu::always_inline]] inline F keep_where(IntOf<F> mask, F x) {
    return reinterpret_cast<F>(mask & reinterpret_cast<IntOf<F>>(x));
}

// real-time: a one-pole follower step per lane, value + c x (target - value), with c = up while the value
// is below the target and c = down otherwise; free of branches, so noisy input costs no mispredictions.
// c is down with the bits in which up differs flipped where the comparison holds: two bitwise operations
// on SSE2 where a select takes three and a copy (the bits of up ^ down stay the same over a loop).
inline Float4 follow(Float4 value, Float4 target, Float4 up, Float4 down) {
    const Bits4 differ = reinterpret_cast<Bits4>(up) ^ reinterpret_cast<Bits4>(down);
    const Bits4 chosen = reinterpret_cast<Bits4>(down) ^ (reinterpret_cast<Bits4>(value < target) & differ);
    return value + reinterpret_cast<Float4>(chosen) * (target - value);
}

// {p[0], p[1], high[0], high[1]}: a stereo frame below the low half of another vector.
[[gnu::always_inline]] inline Float4 load_pair_below(const float* p, Float4 high) {
#if defined(__SSE__)
    const __m128 up = _mm_movelh_ps(reinterpret_cast<__m128>(high), reinterpret_cast<__m128>(high));
    return reinterpret_cast<Float4>(_mm_loadl_pi(up, reinterpret_cast<const __m64*>(p)));
#else
    return Float4{p[0], p[1], high[0], high[1]};
#endif
}

// Lanes 2 and 3 of v into p[0] and p[1].
[[gnu::always_inline]] inline void store_high_pair(float* p, Float4 v) {
#if defined(__SSE__)
    _mm_storeh_pi(reinterpret_cast<__m64*>(p), reinterpret_cast<__m128>(v));
#else
    p[0] = v[2], p[1] = v[3];
#endif
}

// Lanes 0,0,1,1 and 2,2,3,3: per-frame gains spread over the interleaved stereo samples they scale.
inline Float4 low_pairs(Float4 g) { return __builtin_shufflevector(g, g, 0, 0, 1, 1); }
inline Float4 high_pairs(Float4 g) { return __builtin_shufflevector(g, g, 2, 2, 3, 3); }

}  // namespace tessel::simd
