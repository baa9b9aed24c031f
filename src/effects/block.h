// The audio block every effect works on: 1024 frames of interleaved 32-bit floats, stereo for most kernels.
// Shared by the effect kernels, the dispatcher and the offload worker.
#pragma once

#include <cstddef>

namespace tessel {

inline constexpr std::size_t BLOCK_FRAMES = 1024;
inline constexpr std::size_t STEREO_BLOCK_SAMPLES = 2 * BLOCK_FRAMES;

}  // namespace tessel
