// The chunked and fixed-output wrappers around the sinc converter: de-interleave into planar buffers,
// convert, append interleaved. Buffers are sized at creation so steady use allocates nothing.
#include "dsp/resampler.h"

#include <algorithm>
#include <cstring>

#include "dsp/simd.h"

namespace tessel {

namespace {

using simd::Float4;
using simd::load;
using simd::store;

template <typename R>
void size_output_buffers(R& r, std::size_t out_frames) {
    r.output_buffers.assign(r.channels, std::vector<float>());
    for (auto& b : r.output_buffers) b.reserve(out_frames);
    r.input_ptrs.assign(r.channels, nullptr);
    r.output_ptrs.assign(r.channels, nullptr);
}

// real-time: frames 0 .. frames - 1 of interleaved `input` into the planar buffers `planar`.
void deinterleave(const float* input, std::size_t frames, std::size_t c, float* const* planar) {
    if (c == 1) {
        std::memcpy(planar[0], input, frames * sizeof(float));
        return;
    }
    std::size_t i = 0;
    if (c == 2) {
        float *left = planar[0], *right = planar[1];
        for (; i + 4 <= frames; i += 4) {
            const Float4 a = load(input + 2 * i), b = load(input + 2 * i + 4);
            store(left + i, __builtin_shufflevector(a, b, 0, 2, 4, 6));
            store(right + i, __builtin_shufflevector(a, b, 1, 3, 5, 7));
        }
    }
    for (std::size_t j = 0; j < c; ++j)
        for (std::size_t k = i; k < frames; ++k) planar[j][k] = input[k * c + j];
}

// real-time: frames 0 .. frames - 1 of the planar buffers `planar` into `out`, interleaved.
void interleave(const float* const* planar, std::size_t frames, std::size_t c, float* out) {
    if (c == 1) {
        std::memcpy(out, planar[0], frames * sizeof(float));
        return;
    }
    std::size_t i = 0;
    if (c == 2) {
        const float *left = planar[0], *right = planar[1];
        for (; i + 4 <= frames; i += 4) {
            const Float4 l = load(left + i), r = load(right + i);
            store(out + 2 * i, __builtin_shufflevector(l, r, 0, 4, 1, 5));
            store(out + 2 * i + 4, __builtin_shufflevector(l, r, 2, 6, 3, 7));
        }
    }
    for (; i < frames; ++i)
        for (std::size_t j = 0; j < c; ++j) out[i * c + j] = planar[j][i];
}

// real-time: splits whole frames of `input` into the planar buffers.
template <typename R>
void deinterleave_into_buffers(R& r, std::span<const float> input, std::size_t frames) {
    const std::size_t whole = std::min(frames, input.size() / r.channels);
    for (std::size_t j = 0; j < r.channels; ++j) r.input_ptrs[j] = r.input_buffers[j].data();
    deinterleave(input.data(), whole, r.channels, r.input_ptrs.data());
}

// real-time: room for `frames` more frames of `c` samples at the end of `output` (no allocation once it has
// the capacity), as many whole frames as a FixedBuffer's capacity leaves.
std::span<float> grow_by(std::vector<float>& output, std::size_t frames, std::size_t c) {
    const std::size_t base = output.size();
    output.resize(base + frames * c);
    return {output.data() + base, frames * c};
}
std::span<float> grow_by(FixedBuffer& output, std::size_t frames, std::size_t c) {
    frames = std::min(frames, (output.capacity() - output.size()) / c);
    return {output.extend(frames * c), frames * c};
}

// real-time: runs the converter (on its staged input, or on the planar input buffers) and appends its frames
// interleaved, as many as `output` takes.
template <typename R, typename Output>
void convert_append(R& r, std::size_t out_capacity, Output& output, bool staged) {
    const std::size_t c = r.channels;
    for (std::size_t j = 0; j < c; ++j) {
        r.output_buffers[j].resize(out_capacity);
        r.output_ptrs[j] = r.output_buffers[j].data();
    }
    const std::size_t n = staged ? r.converter.process_staged(r.output_ptrs.data())
                                 : r.converter.process(r.input_ptrs.data(), r.output_ptrs.data());
    const std::span<float> room = grow_by(output, n, c);
    interleave(r.output_ptrs.data(), room.size() / c, c, room.data());
}

// real-time: one chunk through the converter, appended to `output`. The chunk is split straight into the
// converter's own input.
template <typename Output>
AudioResult chunk_into(ChunkResampler& r, std::span<const float> input, Output& output) {
    if (r.channels == 0) return AudioError::stream("resampler process: channel count must be non-zero");
    const std::size_t whole = std::min(r.chunk_frames, input.size() / r.channels);
    for (std::size_t j = 0; j < r.channels; ++j) r.input_ptrs[j] = r.converter.staged_input(j);
    deinterleave(input.data(), whole, r.channels, r.input_ptrs.data());
    convert_append(r, r.max_output_frames, output, true);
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
    ChunkResampler r{std::move(*converter), {}, {}, {}};
    r.channels = channels;
    r.chunk_frames = chunk_frames;
    r.max_output_frames = r.converter.output_frames_max();
    size_output_buffers(r, r.max_output_frames);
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
    size_output_buffers(r, output_frames);
    r.input_buffers.assign(channels, std::vector<float>(r.converter.input_frames_max(), 0.0f));
    return r;
}

namespace {

// real-time: the input buffers hold the next call's frames of `input`.
void take_stream_input(StreamResampler& r, std::span<const float> input) {
    const std::size_t need = r.converter.input_frames_next();
    for (auto& b : r.input_buffers) b.resize(std::max(b.size(), need), 0.0f);
    deinterleave_into_buffers(r, input, need);
}

}  // namespace

// real-time: no allocation once `output` has room.
AudioResult resample_stream_block(StreamResampler& r, std::span<const float> input, std::vector<float>& output) {
    if (r.channels == 0) return AudioError::stream("resampler process: channel count must be non-zero");
    take_stream_input(r, input);
    convert_append(r, r.converter.output_frames_max(), output, false);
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
