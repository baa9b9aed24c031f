// Port buffers and the block copies of the plug-in nodes. The copies take no lock, allocate nothing and make
// no system call.
#include "plugins/port_buffers.h"

#include "dsp/simd.h"

namespace tessel {
namespace {

// real-time: the stereo case four frames at a time with vector shuffles.
void split_stereo(const float* in, float* left, float* right, std::size_t n) {
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const simd::Float4 a = simd::load(in + 2 * k), b = simd::load(in + 2 * k + 4);
        simd::store(left + k, simd::Float4(__builtin_shufflevector(a, b, 0, 2, 4, 6)));
        simd::store(right + k, simd::Float4(__builtin_shufflevector(a, b, 1, 3, 5, 7)));
    }
    for (; k < n; ++k) {
        left[k] = in[2 * k];
        right[k] = in[2 * k + 1];
    }
}

// real-time; `left` and `right` may be one buffer (a mono output written to both channels).
void join_stereo(const float* left, const float* right, float* out, std::size_t n) {
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const simd::Float4 l = simd::load(left + k), r = simd::load(right + k);
        simd::store(out + 2 * k, simd::Float4(__builtin_shufflevector(l, r, 0, 4, 1, 5)));
        simd::store(out + 2 * k + 4, simd::Float4(__builtin_shufflevector(l, r, 2, 6, 3, 7)));
    }
    for (; k < n; ++k) {
        out[2 * k] = left[k];
        out[2 * k + 1] = right[k];
    }
}

}  // namespace

PortBuffers::PortBuffers(const std::vector<std::uint32_t>& input_channels,
                         const std::vector<std::uint32_t>& output_channels, std::uint32_t max_block_frames)
    : input_channels_(input_channels), output_channels_(output_channels) {
    for (auto c : input_channels_) input_buffers_ += buffers_of(c);
    std::size_t buffers = input_buffers_;
    for (auto c : output_channels_) buffers += buffers_of(c);
    storage_.assign(buffers * max_block_frames, 0.0f);
    channel_pointers_.resize(buffers);
    for (std::size_t b = 0; b < buffers; ++b) channel_pointers_[b] = storage_.data() + b * max_block_frames;
}

// real-time
void split_block(const float* block, std::size_t width, float* const* channels, std::size_t count,
                 std::size_t frames) {
    if (width == 2 && count == 2) return split_stereo(block, channels[0], channels[1], frames);
    for (std::size_t c = 0; c < count; ++c) {
        float* dst = channels[c];
        for (std::size_t k = 0; k < frames; ++k) dst[k] = block[k * width + c];
    }
}

// real-time
void join_block(float* const* channels, std::size_t count, float* block, std::size_t width, std::size_t frames) {
    const std::size_t last = count - 1;
    if (width == 2) return join_stereo(channels[0], channels[std::min<std::size_t>(1, last)], block, frames);
    for (std::size_t j = 0; j < width; ++j) {
        const float* src = channels[std::min(j, last)];
        for (std::size_t k = 0; k < frames; ++k) block[k * width + j] = src[k];
    }
}

}  // namespace tessel
