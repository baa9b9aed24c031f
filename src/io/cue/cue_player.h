// The cue player: sounds a short mute or unmute cue on an output device, on a stream of its own, apart from any
// running pipeline. Called by the play_cue command on a blocking-pool thread.
#pragma once

#include "core/audio_error.h"
#include "core/expected.h"
#include "io/device/audio_host.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tessel {

inline constexpr std::chrono::milliseconds CUE_TAIL{120};

// A cue decoded into mono floats (the mean of its channels) at its own rate.
struct DecodedCue {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
};

// Decodes MP3 bytes held in memory. Errors: "probe cue: {error}", "no audio track in cue",
// "no audio codec params in cue", "unknown cue sample rate", "cue codec: {error}", "read cue packet: {error}",
// "decode cue: {error}" (all stream errors).
Expected<DecodedCue, AudioError> decode_cue(std::span<const std::uint8_t> bytes);

// Converts mono samples between rates in chunks of 1024 (the last one padded with zeros).
Expected<std::vector<float>, AudioError> resample_cue(const std::vector<float>& samples, std::uint32_t from_rate,
                                                      std::uint32_t to_rate);

// Opens the device, decodes and converts the chosen sound, plays it on its own stream and returns after its
// length plus 120 ms. `wait` does the waiting (a real sleep unless a test drives a virtual clock).
Expected<void, AudioError> play_cue_sound(AudioHost& host, const std::string& device_id, bool muted, float gain,
                                          bool beep,
                                          const std::function<void(std::chrono::nanoseconds)>& wait = {});

}  // namespace tessel
