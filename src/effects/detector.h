// The linked stereo detector of the dynamics effects: which block drives it, and a frame's peak.
// Used by the compressor and the noise gate.
#pragma once

#include <cmath>
#include <cstddef>

#include "dsp/simd.h"

namespace tessel {

// The sidechain when it holds the whole block, else the block itself.
inline const float* detector_input(const float* block, std::size_t frames, const float* sidechain,
                                   std::size_t sidechain_length) {
    return sidechain != nullptr && sidechain_length >= 2 * frames ? sidechain : block;
}

// real-time: max(|left|, |right|) of stereo frame i.
inline float frame_peak(const float* stereo, std::size_t i) {
    const float l = std::fabs(stereo[2 * i]);
    const float r = std::fabs(stereo[2 * i + 1]);
    return l > r ? l : r;
}

// real-time: frame_peak of frames `first` to `first` + n - 1 into peaks[0 .. n - 1], four frames at a time.
inline void frame_peaks(const float* stereo, std::size_t first, std::size_t n, float* peaks) {
    using namespace simd;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const Float4 a = load(stereo + 2 * (first + i)), b = load(stereo + 2 * (first + i) + 4);
        // larger() is l > r ? l : r lane by lane, as frame_peak.
        store(peaks + i, larger(abs(__builtin_shufflevector(a, b, 0, 2, 4, 6)), abs(__builtin_shufflevector(a, b, 1, 3, 5, 7))));
    }
    for (; i < n; ++i) peaks[i] = frame_peak(stereo, first + i);
}

}  // namespace tessel
