// A small WAV reader and writer for the pipeline scenarios: 32-bit float or 16-bit PCM, interleaved.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tessel::test {

// Writes and reads small WAV files through plain float samples, interleaved by channel, so the
// frame count is samples.size() / channels. The writer puts a fixed 44-byte header before 16-bit
// data; the reader loads the whole file and walks its chunks up to the first data chunk. Both copy
// integers in host byte order, which matches the format on little-endian machines.
struct WavData {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;
};

inline void write_wav_i16(const std::string& path, std::uint32_t rate, std::uint16_t channels, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8 bytes: 100 samples make 200 data bytes and a size of 236.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (float x : samples) {
        // Clamped first, since converting a float outside the int16 range is undefined; 1.5 is
        // stored as 32767.
        const float c = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(c * 32767.0f)));
    }
}

// Reads 16-bit PCM or 32-bit float data (plain or extensible format chunk); empty samples when unreadable.
inline WavData read_wav(const std::string& path) {
    WavData wav;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return wav;
    // Stays 0 until a format chunk is read, so data that comes before it yields no samples.
    std::uint16_t bits = 0;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, &bytes[at + 4], 4);
        const char* body = &bytes[at + 8];
        // A declared size past the end of the file is cut to the bytes present, so a truncated
        // take still yields its samples.
        const std::size_t avail = std::min<std::size_t>(size, bytes.size() - at - 8);
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && avail >= 16) {
            std::memcpy(&wav.channels, body + 2, 2);
            std::memcpy(&wav.sample_rate, body + 4, 4);
            std::memcpy(&bits, body + 14, 2);
        } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
            if (bits == 32) {
                wav.samples.resize(avail / 4);
                std::memcpy(wav.samples.data(), body, wav.samples.size() * 4);
            } else if (bits == 16) {
                for (std::size_t i = 0; i + 1 < avail; i += 2) {
                    std::int16_t v;
                    std::memcpy(&v, body + i, 2);
                    wav.samples.push_back(static_cast<float>(v) / 32768.0f);
                }
            }
            break;
        }
        // Chunks are padded to even length: a 5-byte body moves on by 14.
        at += 8 + size + (size & 1);
    }
    return wav;
}

}  // namespace tessel::test
