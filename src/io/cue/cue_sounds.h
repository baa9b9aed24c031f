// The four cue sounds stored in the program (mono MP3, made at build time by tools/cue_sounds), and the choice
// between them by the two flags.
// Read by the cue player.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tessel {

extern const std::array<std::uint8_t, 5827> UNMUTED_CUE_MP3;
extern const std::array<std::uint8_t, 5593> MUTED_CUE_MP3;
extern const std::array<std::uint8_t, 3213> UNMUTED_BEEP_MP3;
extern const std::array<std::uint8_t, 3213> MUTED_BEEP_MP3;

// beep chooses the short beep (push-to-talk) over the cue; muted the sound of the new state.
inline std::span<const std::uint8_t> cue_sound(bool muted, bool beep) {
    if (beep) return muted ? std::span<const std::uint8_t>(MUTED_BEEP_MP3) : std::span<const std::uint8_t>(UNMUTED_BEEP_MP3);
    return muted ? std::span<const std::uint8_t>(MUTED_CUE_MP3) : std::span<const std::uint8_t>(UNMUTED_CUE_MP3);
}

}  // namespace tessel
