// Which optional instruction sets the processor offers, read once at start-up so that real-time code
// only loads a flag. Used by the effect kernels and the resampler, which have a wider variant.
#pragma once

namespace tessel {

// True on x86-64 processors with AVX2 (and the operating system's support for its registers), unless
// turned off with allow_avx2.
bool cpu_has_avx2();

// Lets the kernels use AVX2 where present (the default) or keeps them on their portable variant; tests
// use it to run both variants on one machine. Turning AVX2 off also keeps them off AVX-512.
void allow_avx2(bool allowed);

// True on x86-64 processors with AVX-512F (and the operating system's support for its registers) while
// AVX2 is in use, unless turned off with allow_avx512. The few kernels with a 16-lane variant use it.
bool cpu_has_avx512();

// Lets those kernels use AVX-512 where present (the default) or keeps them at most on AVX2.
void allow_avx512(bool allowed);

}  // namespace tessel
