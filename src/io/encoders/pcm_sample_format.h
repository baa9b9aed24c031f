// The sample layouts of the uncompressed recording formats and how one sample is packed.
// Shared by the WAV and AIFF writers.
#pragma once

#include <cstdint>
#include <cstring>

#include <algorithm>
#include <span>
#include <vector>

#include "io/encoders/file_writer.h"
#include "io/encoders/quantize_sample.h"

namespace tessel {

enum class PcmSampleFormat : std::uint8_t { F32, I24, I16 };

inline unsigned pcm_bytes_per_sample(PcmSampleFormat f) { return f == PcmSampleFormat::I16 ? 2 : f == PcmSampleFormat::I24 ? 3 : 4; }
inline unsigned pcm_bits(PcmSampleFormat f) { return pcm_bytes_per_sample(f) * 8; }
inline float pcm_scale(PcmSampleFormat f) { return f == PcmSampleFormat::I16 ? 32767.0f : 8388607.0f; }
inline float pcm_lowest(PcmSampleFormat f) { return f == PcmSampleFormat::I16 ? -32768.0f : -8388608.0f; }

// Packs one sample into `out` (2, 3 or 4 bytes). real-time: no allocation.
inline void pack_pcm_sample(float sample, PcmSampleFormat format, bool big_endian, std::uint64_t& dither_state,
                            std::uint8_t* out) {
    if (format == PcmSampleFormat::F32) {
        std::uint32_t bits;
        std::memcpy(&bits, &sample, 4);
        for (int i = 0; i < 4; ++i) {
            out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
        return;
    }
    auto value = static_cast<std::uint32_t>(quantize_sample(sample, pcm_scale(format), pcm_lowest(format), dither_state));
    unsigned n = pcm_bytes_per_sample(format);
    for (unsigned i = 0; i < n; ++i) {
        auto byte = static_cast<std::uint8_t>(value >> (8 * i));
        out[big_endian ? n - 1 - i : i] = byte;
    }
}

inline void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// A 64-bit count held in a 32-bit header field: 0xFFFFFFFF once it no longer fits.
inline std::uint32_t saturate_u32(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

// Packs whole frames of `samples` (a trailing partial frame is dropped) through `scratch`, one frame
// at a time, into the writer. Returns the I/O error of the first append that failed.
inline IoResult write_pcm_frames(FileWriter& writer, std::span<const float> samples, std::size_t channels,
                                PcmSampleFormat format, bool big_endian, std::uint64_t& dither_state,
                                std::vector<std::uint8_t>& scratch) {
    const std::size_t frames = samples.size() / channels;
    const unsigned bytes = pcm_bytes_per_sample(format);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            pack_pcm_sample(samples[f * channels + c], format, big_endian, dither_state, &scratch[c * bytes]);
        }
        if (auto err = writer.write(scratch.data(), scratch.size()); !err) {
            return err;
        }
    }
    return {};
}

// The whole frames a PCM file's header may claim: those written, as far as they reached the disk.
inline std::uint64_t pcm_frames_on_disk(const FileWriter& writer, std::uint64_t header_size, std::uint64_t frame_bytes,
                                        std::uint64_t frames_written) {
    const std::uint64_t on_disk = writer.bytes_on_disk() > header_size ? writer.bytes_on_disk() - header_size : 0;
    return std::min(frames_written, on_disk / frame_bytes);
}

}  // namespace tessel
