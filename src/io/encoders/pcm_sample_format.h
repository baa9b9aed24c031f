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

// Packs whole frames of `samples` (a trailing partial frame is dropped) into the writer, a chunk of samples at a
// time: converted together (quantize_block), packed, and handed to the writer in one call. Returns the I/O error of
// the first append that failed.
inline IoResult write_pcm_frames(FileWriter& writer, std::span<const float> samples, std::size_t channels,
                                PcmSampleFormat format, bool big_endian, std::uint64_t& dither_state) {
    const std::size_t total = samples.size() / channels * channels;
    const unsigned bytes = pcm_bytes_per_sample(format);
    constexpr std::size_t kChunk = 1024;
    std::int32_t values[kChunk];
    std::uint8_t packed[kChunk * 4];
    for (std::size_t at = 0; at < total; at += kChunk) {
        const std::size_t n = std::min(kChunk, total - at);
        if (format == PcmSampleFormat::F32) {
            for (std::size_t i = 0; i < n; ++i) {  // IEEE floats, little-endian (WAV's only float layout)
                std::uint32_t bits;
                std::memcpy(&bits, &samples[at + i], 4);
                put_le32(&packed[i * 4], bits);
            }
        } else {
            quantize_block(samples.subspan(at, n), values, pcm_scale(format), pcm_lowest(format), dither_state);
            for (std::size_t i = 0; i < n; ++i) {
                const auto value = static_cast<std::uint32_t>(values[i]);
                std::uint8_t* out = &packed[i * bytes];
                for (unsigned b = 0; b < bytes; ++b) {
                    out[big_endian ? bytes - 1 - b : b] = static_cast<std::uint8_t>(value >> (8 * b));
                }
            }
        }
        if (auto err = writer.write(packed, n * bytes); !err) {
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
