// Shared input of the I/O benchmarks: 60 s of stereo 48 kHz test tones, as floats and as a 16-bit WAV
// that the reference command-line tools read.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tessel::bench {

inline constexpr std::size_t kSeconds = 60;
inline constexpr std::size_t kRate = 48000;

inline const std::vector<float>& sixty_seconds_stereo() {
    static const std::vector<float> signal = [] {
        std::vector<float> s(kSeconds * kRate * 2);
        for (std::size_t f = 0; f < kSeconds * kRate; ++f) {
            double t = static_cast<double>(f) / kRate;
            s[2 * f] = static_cast<float>(0.4 * std::sin(2 * M_PI * 330 * t) + 0.2 * std::sin(2 * M_PI * 4321 * t));
            s[2 * f + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * 550 * t) + 0.2 * std::sin(2 * M_PI * 7777 * t));
        }
        return s;
    }();
    return signal;
}

inline std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / "tessel-io-bench";
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// The same signal as a 16-bit WAV (made by sox from the raw floats), for the reference tools.
inline std::string input_wav() {
    static const std::string path = [] {
        auto raw = bench_dir() / "input.f32";
        auto wav = bench_dir() / "input.wav";
        const auto& s = sixty_seconds_stereo();
        FILE* f = std::fopen(raw.c_str(), "wb");
        std::fwrite(s.data(), sizeof(float), s.size(), f);
        std::fclose(f);
        std::string cmd = "sox -q -t f32 -r 48000 -c 2 '" + raw.string() + "' -b 16 '" + wav.string() + "' dither -s";
        if (std::system(cmd.c_str()) != 0) std::abort();
        return wav.string();
    }();
    return path;
}

}  // namespace tessel::bench
