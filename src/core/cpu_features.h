// Which optional instruction sets the processor offers, read once at start-up so that real-time code
// only loads a flag. Used by the effect kernels and the resampler, which have a wider variant.
#pragma once

namespace tessel {

// True on x86-64 processors with AVX2 (and the operating system's support for its registers), unless
// turned off with allow_avx2.
bool cpu_has_avx2();

// Lets the kernels use AVX2 where present (the default) or keeps them on their portable variant; tests
// use it to run both variants on one machine.
void allow_avx2(bool allowed);

}  // namespace tessel
