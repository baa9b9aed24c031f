// Live controls of a running pipeline: audio-file seek, loop and pause, input volume, and the output latency query.
// Called by the audio thread's handlers; every write is one atomic store into a cell the real-time side reads.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessel {

struct PipelineRuntime;

// Stores the frame (below zero as 0) for an audio-file input, then raises the input's seek counter.
void seek_audio_file_input(PipelineRuntime& runtime, std::string_view node_id, std::int64_t frame);
void set_audio_file_loop_input(PipelineRuntime& runtime, std::string_view node_id, bool enabled);
void set_audio_file_paused_input(PipelineRuntime& runtime, std::string_view node_id, bool paused);
// Stored as given: the linear gain is not clamped.
void set_input_volume(PipelineRuntime& runtime, std::string_view node_id, float scalar);

// The largest latency of any speaker in milliseconds (source buffering plus device buffering); 0 without speakers.
std::uint32_t compute_output_latency_ms(const PipelineRuntime& runtime);

}  // namespace tessel
