// Channel-count adapting mix of a source buffer into a destination buffer (edges without a channel target),
// and the "ch" / "st" target rules. Used by block execution for node inputs, ring sinks and output feeds.
#pragma once

#include <cstddef>
#include <span>

namespace tessel {

inline constexpr std::size_t BLOCK_FRAMES = 1024;

// real-time: adds src into dst; channel counts are the lengths / 1024.
void mix_into(std::span<const float> src, std::span<float> dst);

// real-time: "ch" rule: the mean of src's channels is added to dst channel `channel`.
void mix_mono_into_channel(std::span<const float> src, std::span<float> dst, std::size_t channel);

// real-time: "st" rule: src channel j is added to dst channel `first` + j for every channel that fits.
void mix_from_channel(std::span<const float> src, std::span<float> dst, std::size_t first);

}  // namespace tessel
