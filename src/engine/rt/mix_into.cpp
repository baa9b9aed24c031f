// Mixing rules between buffers of different channel counts.
// All run on sink threads once per block and edge.
#include "engine/rt/mix_into.h"

#include <algorithm>

namespace tessel {

// real-time: no allocation.
void mix_into(std::span<const float> src, std::span<float> dst) {
    // Returning here also keeps sc and dc at 1 or more, so 1 / sc below never divides by zero.
    if (src.size() < BLOCK_FRAMES || dst.size() < BLOCK_FRAMES) return;
    const std::size_t sc = src.size() / BLOCK_FRAMES, dc = dst.size() / BLOCK_FRAMES;
    if (sc == dc) {
        for (std::size_t i = 0; i < sc * BLOCK_FRAMES; ++i) dst[i] += src[i];
    } else if (dc == 1) {
        // Averaging keeps the sum no louder than the loudest channel: a stereo frame of 0.5 and
        // 0.3 adds 0.4.
        const float scale = 1.0f / float(sc);
        for (std::size_t k = 0; k < BLOCK_FRAMES; ++k) {
            float sum = 0.0f;
            for (std::size_t j = 0; j < sc; ++j) sum += src[k * sc + j];
            dst[k] += sum * scale;
        }
    } else if (sc == 1) {
        // Mono goes into every destination channel at full level, not divided among them.
        for (std::size_t k = 0; k < BLOCK_FRAMES; ++k)
            for (std::size_t j = 0; j < dc; ++j) dst[k * dc + j] += src[k];
    } else {
        // Channels pair up by index without scaling: 6 into 2 drops source channels 2 to 5, 2 into
        // 6 leaves destination channels 2 to 5 untouched.
        const std::size_t n = std::min(sc, dc);
        for (std::size_t k = 0; k < BLOCK_FRAMES; ++k)
            for (std::size_t j = 0; j < n; ++j) dst[k * dc + j] += src[k * sc + j];
    }
}

// real-time: no allocation.
void mix_mono_into_channel(std::span<const float> src, std::span<float> dst, std::size_t channel) {
    const std::size_t sc = src.size() / BLOCK_FRAMES, dc = dst.size() / BLOCK_FRAMES;
    // A channel past dc would land in the next frame, or beyond the buffer in the last one.
    if (sc == 0 || channel >= dc) return;
    const float scale = 1.0f / float(sc);
    for (std::size_t k = 0; k < BLOCK_FRAMES; ++k) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < sc; ++j) sum += src[k * sc + j];
        dst[k * dc + channel] += sum * scale;
    }
}

// real-time: no allocation.
void mix_from_channel(std::span<const float> src, std::span<float> dst, std::size_t first) {
    const std::size_t sc = src.size() / BLOCK_FRAMES, dc = dst.size() / BLOCK_FRAMES;
    if (sc == 0 || first >= dc) return;
    // The check above keeps dc - first from wrapping; stereo at first = 3 of 4 channels gives n =
    // 1.
    const std::size_t n = std::min(sc, dc - first);
    for (std::size_t k = 0; k < BLOCK_FRAMES; ++k)
        for (std::size_t j = 0; j < n; ++j) dst[k * dc + first + j] += src[k * sc + j];
}

}  // namespace tessel
