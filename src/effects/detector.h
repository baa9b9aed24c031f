// The linked stereo detector of the dynamics effects: which block drives it, and a frame's peak.
// Used by the compressor and the noise gate.
#pragma once

#include <cmath>
#include <cstddef>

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

}  // namespace tessel
