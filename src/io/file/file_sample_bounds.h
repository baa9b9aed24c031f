// The bound on samples that come out of an audio file: a damaged float WAV or MP3 decodes to NaN, infinities
// and values up to 3.4e38, which every effect, meter, recorder and speaker behind the file would take as audio.
// Applied by the audio-file decoder to every buffer it hands out.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace tessel {

// The largest magnitude a file sample keeps (+6 dBFS, the bound network audio has): a hot master passes, garbage
// does not.
inline constexpr float FILE_MAX_SAMPLE_MAGNITUDE = 2.0f;

// Sets what is not finite to 0 and what lies beyond the bound to the bound (keeping its sign); returns how many
// samples it changed.
inline std::size_t bound_file_samples(std::span<float> samples) {
    std::size_t changed = 0;
    for (float& x : samples) {
        if (!std::isfinite(x)) {
            x = 0.0f;
            ++changed;
        } else if (std::abs(x) > FILE_MAX_SAMPLE_MAGNITUDE) {
            x = std::copysign(FILE_MAX_SAMPLE_MAGNITUDE, x);
            ++changed;
        }
    }
    return changed;
}

}  // namespace tessel
