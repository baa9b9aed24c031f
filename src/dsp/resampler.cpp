// The chunked and fixed-output wrappers around the sinc converter: de-interleave into planar buffers,
// convert, append interleaved. Buffers are sized at creation so steady use allocates nothing.
#include "dsp/resampler.h"

#include <algorithm>

namespace tessel {

namespace {

template <typename R>
void size_buffers(R& r, std::size_t in_frames, std::size_t out_frames) {
    r.input_buffers.assign(r.channels, std::vector<float>(in_frames, 0.0f));
    r.output_buffers.assign(r.channels, std::vector<float>());
    for (auto& b : r.output_buffers) b.reserve(out_frames);
    r.input_ptrs.assign(r.channels, nullptr);
    r.output_ptrs.assign(r.channels, nullptr);
}

// real-time: splits whole frames of `input` into the planar buffers.
template <typename R>
void deinterleave(R& r, std::span<const float> input, std::size_t frames) {
    const std::size_t c = r.channels;
    const std::size_t whole = std::min(frames, input.size() / c);
    for (std::size_t j = 0; j < c; ++j) {
        float* dst = r.input_buffers[j].data();
        for (std::size_t i = 0; i < whole; ++i) dst[i] = input[i * c + j];
        r.input_ptrs[j] = dst;
    }
}

// real-time: runs the converter and appends its frames interleaved, as many as `output` takes (a FixedBuffer
// takes what fits its capacity).
template <typename R, typename Output>
void convert_append(R& r, std::size_t out_capacity, Output& output) {
    const std::size_t c = r.channels;
    for (std::size_t j = 0; j < c; ++j) {
        r.output_buffers[j].resize(out_capacity);
        r.output_ptrs[j] = r.output_buffers[j].data();
    }
    const std::size_t n = r.converter.process(r.input_ptrs.data(), r.output_ptrs.data());
    const std::size_t base = output.size();
    output.resize(base + n * c);
    const std::size_t frames = (output.size() - base) / c;
    output.resize(base + frames * c);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t j = 0; j < c; ++j) output[base + i * c + j] = r.output_buffers[j][i];
}

// real-time: one chunk through the converter, appended to `output`.
template <typename Output>
AudioResult chunk_into(ChunkResampler& r, std::span<const float> input, Output& output) {
    if (r.channels == 0) return AudioError::stream("resampler process: channel count must be non-zero");
    deinterleave(r, input, r.chunk_frames);
    convert_append(r, r.max_output_frames, output);
    return {};
}

}  // namespace

Expected<ChunkResampler, AudioError> new_sinc_resampler(std::uint32_t input_rate, std::uint32_t output_rate,
                                                        std::size_t chunk_frames, std::size_t channels) {
    std::string error;
    const double ratio = double(output_rate) / double(input_rate);
    auto converter = SincConverter::create(ratio, SINC_MAX_RELATIVE_RATIO, chunk_frames, channels,
                                           SincConverter::Mode::FixedInput, error);
    if (!converter) return Unexpected(AudioError::stream("resampler init: " + error));
    ChunkResampler r{std::move(*converter), {}, {}, {}, {}};
    r.channels = channels;
    r.chunk_frames = chunk_frames;
    r.max_output_frames = r.converter.output_frames_max();
    size_buffers(r, chunk_frames, r.max_output_frames);
    return r;
}

// real-time: no allocation once `output` has room.
AudioResult resample_chunked(ChunkResampler& r, std::span<const float> input, std::vector<float>& output) {
    return chunk_into(r, input, output);
}

// real-time: never allocates.
AudioResult resample_chunked(ChunkResampler& r, std::span<const float> input, FixedBuffer& output) {
    return chunk_into(r, input, output);
}

Expected<StreamResampler, AudioError> new_stream_resampler(std::uint32_t input_rate, std::uint32_t output_rate,
                                                           std::size_t output_frames, std::size_t channels) {
    std::string error;
    const double ratio = double(output_rate) / double(input_rate);
    auto converter = SincConverter::create(ratio, SINC_MAX_RELATIVE_RATIO, output_frames, channels,
                                           SincConverter::Mode::FixedOutput, error);
    if (!converter) return Unexpected(AudioError::stream("resampler init: " + error));
    StreamResampler r{std::move(*converter), {}, {}, {}, {}};
    r.channels = channels;
    size_buffers(r, r.converter.input_frames_max(), output_frames);
    return r;
}

namespace {

// real-time: the input buffers hold the next call's frames of `input`.
void take_stream_input(StreamResampler& r, std::span<const float> input) {
    const std::size_t need = r.converter.input_frames_next();
    for (auto& b : r.input_buffers) b.resize(std::max(b.size(), need), 0.0f);
    deinterleave(r, input, need);
}

}  // namespace

// real-time: no allocation once `output` has room.
AudioResult resample_stream_block(StreamResampler& r, std::span<const float> input, std::vector<float>& output) {
    if (r.channels == 0) return AudioError::stream("resampler process: channel count must be non-zero");
    take_stream_input(r, input);
    convert_append(r, r.converter.output_frames_max(), output);
    return {};
}

// real-time: no allocation once the outputs have room.
void resample_stream_blocks_in_step(StreamResampler& a, std::span<const float> input_a, std::vector<float>& output_a,
                                    StreamResampler& b, std::span<const float> input_b,
                                    std::vector<float>& output_b) {
    take_stream_input(a, input_a);
    take_stream_input(b, input_b);
    const std::size_t most = a.converter.output_frames_max();
    a.output_buffers[0].resize(most);
    b.output_buffers[0].resize(most);
    const std::size_t n =
        SincConverter::process_in_step(a.converter, b.converter, a.input_buffers[0].data(), b.input_buffers[0].data(),
                                       a.output_buffers[0].data(), b.output_buffers[0].data());
    output_a.insert(output_a.end(), a.output_buffers[0].begin(), a.output_buffers[0].begin() + long(n));
    output_b.insert(output_b.end(), b.output_buffers[0].begin(), b.output_buffers[0].begin() + long(n));
}

}  // namespace tessel
