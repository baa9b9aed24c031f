// Sample-rate conversion as the rest of the program calls it: a fixed-chunk converter for plan sources, the cue
// player, WebRTC sending and the noise suppressor, and the fixed-output converter of the incoming-stream registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/audio_error.h"
#include "core/audio_result.h"
#include "core/expected.h"
#include "core/fixed_buffer.h"
#include <optional>

#include "dsp/sinc_converter.h"

namespace tessel {

// A converter that consumes exactly `chunk_frames` interleaved frames per call.
struct ChunkResampler {
    SincConverter converter;  // the chunk is split straight into its own input buffers
    std::vector<std::vector<float>> output_buffers;  // per channel, max_output_frames long
    std::vector<float*> input_ptrs;
    std::vector<float*> output_ptrs;
    std::size_t channels = 0;
    std::size_t chunk_frames = 0;
    std::size_t max_output_frames = 0;
};

// A converter from `input_rate` to `output_rate` with the system's one configuration.
// Fails with Stream "resampler init: {converter's text}".
Expected<ChunkResampler, AudioError> new_sinc_resampler(std::uint32_t input_rate, std::uint32_t output_rate,
                                                        std::size_t chunk_frames, std::size_t channels);

// real-time: converts one chunk of interleaved input (whole frames; a trailing partial frame is ignored) and
// appends the produced frames, interleaved, to `output`. `output` must have capacity for max_output_frames x
// channels more samples for the call not to allocate. Fails with Stream "resampler process: {text}"; the output
// is then unchanged.
AudioResult resample_chunked(ChunkResampler& resampler, std::span<const float> input, std::vector<float>& output);
// The same into a fixed buffer: appends as many frames as its capacity holds (give it room for max_output_frames x
// channels more samples to lose none); never allocates.
AudioResult resample_chunked(ChunkResampler& resampler, std::span<const float> input, FixedBuffer& output);

// The incoming-stream registry's converter: a fixed number of output frames per call, an adjustable ratio.
struct StreamResampler {
    SincConverter converter;
    std::vector<std::vector<float>> input_buffers;
    std::vector<std::vector<float>> output_buffers;
    std::vector<float*> input_ptrs;
    std::vector<float*> output_ptrs;
    std::size_t channels = 0;

    // Input frames the next call needs.
    std::size_t input_frames_next() const { return converter.input_frames_next(); }
    // Adjusts the ratio to nominal x `relative` (1 / 1.05 .. 1.05); false when outside.
    bool set_ratio_relative(double relative) { return converter.set_ratio_relative(relative); }
    // True when the next calls of both take the same course (one channel each, same position and ratio).
    bool moves_with(const StreamResampler& other) const {
        return channels == 1 && other.channels == 1 && converter.moves_with(other.converter);
    }
};

Expected<StreamResampler, AudioError> new_stream_resampler(std::uint32_t input_rate, std::uint32_t output_rate,
                                                           std::size_t output_frames, std::size_t channels);

// real-time: converts input_frames_next() interleaved frames and appends output_frames frames to `output`.
AudioResult resample_stream_block(StreamResampler& resampler, std::span<const float> input, std::vector<float>& output);

// real-time: resample_stream_block for two resamplers that move with each other (a stereo stream's two
// lanes), as one two-channel conversion: the same samples, the positions and rows worked out once.
void resample_stream_blocks_in_step(StreamResampler& a, std::span<const float> input_a, std::vector<float>& output_a,
                                    StreamResampler& b, std::span<const float> input_b,
                                    std::vector<float>& output_b);

}  // namespace tessel
