// Flush-to-zero for the effect kernels: subnormal numbers (the tails of filter states and envelopes
// decaying in silence) cost many times a normal operation. Held by process_effect_block over each call.
#pragma once

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace tessel {

// real-time: sets flush-to-zero (and, on x86, denormals-are-zero) for its scope and restores the
// thread's previous mode after it.
class ScopedFlushDenormals {
public:
#if defined(__SSE__) || defined(__x86_64__)
    ScopedFlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }  // FTZ | DAZ
    ~ScopedFlushDenormals() { _mm_setcsr(saved_); }
#elif defined(__aarch64__)
    ScopedFlushDenormals() {
        __asm__ volatile("mrs %0, fpcr" : "=r"(saved_));
        const std::uint64_t flushing = saved_ | (std::uint64_t{1} << 24);  // FZ
        __asm__ volatile("msr fpcr, %0" : : "r"(flushing));
    }
    ~ScopedFlushDenormals() { __asm__ volatile("msr fpcr, %0" : : "r"(saved_)); }
#else
    ScopedFlushDenormals() = default;
#endif
    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

private:
#if defined(__SSE__) || defined(__x86_64__)
    unsigned saved_;
#elif defined(__aarch64__)
    std::uint64_t saved_;
#endif
};

}  // namespace tessel
