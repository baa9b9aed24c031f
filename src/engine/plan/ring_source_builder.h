// Builds the ring-source step of a capture input or a cut, with the buffer sizes block execution relies on.
// Called by the planner for every capture input and cut, and by tests that drive block execution directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/audio_error.h"
#include "core/expected.h"
#include "engine/rt/processing_plan.h"

namespace tessel {

struct RingSourceSettings {
    std::string label;
    std::string source_id;  // the input, or for a cut the node
    SampleRingConsumer ring;
    std::uint32_t source_rate = 48000;
    std::uint32_t output_rate = 48000;
    std::size_t channels = 2;
    bool cut = false;       // a tap ring of another output's plan
    bool trimming = false;  // may drop frames when the ring runs too full
    bool steered = false;   // a device input: steered by its fill (and always resampled), never trimmed
    std::vector<std::string> named_outputs;  // channel handles, sorted and distinct
    SharedGain gain;                         // a new cell holding 1.0 when absent
    SharedFlag pause_flag;
    SharedCounter generation;
    std::shared_ptr<LevelMeterTap> meter;
};

// Source frames one output block needs: ceil(source_rate x 1024 / output_rate).
std::uint64_t block_frames(std::uint32_t source_rate, std::uint32_t output_rate);

// Zeroed named-output buffers for channel handles ("ch<N>" 1024 samples, "st<N>" 2048), each with its handle
// parsed, which is what block execution copies by.
std::vector<NamedOutput> channel_named_outputs(const std::vector<std::string>& handles);

// Fails only when the resampler cannot be made (its error, unchanged).
Expected<RingSource, AudioError> build_ring_source(RingSourceSettings settings);

}  // namespace tessel
