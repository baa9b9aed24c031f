// Test signals and how closely decoded audio follows them: a multi-tone test signal and the
// best normalised cross-correlation over a small range of delays.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/tool_run.h"

namespace tessel::test {

// Interleaved test signal: per channel a different pair of tones, 0.4 peak each.
inline std::vector<float> test_signal(std::size_t frames, unsigned channels, double rate = 48000.0) {
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            double t = static_cast<double>(f) / rate;
            double a = 330.0 * (c + 1), b = 1234.5 + 410.0 * c;
            out[f * channels + c] = static_cast<float>(0.4 * std::sin(2 * M_PI * a * t) + 0.3 * std::sin(2 * M_PI * b * t));
        }
    }
    return out;
}

// Decodes any file with ffmpeg to interleaved float at the given rate and channel count.
inline std::vector<float> decode_with_ffmpeg(const std::string& path, unsigned channels, unsigned rate) {
    std::string raw = path + ".f32";
    run_tool("ffmpeg -v error -y -i " + shell_quote(path) + " -f f32le -ac " + std::to_string(channels) + " -ar " +
             std::to_string(rate) + " " + shell_quote(raw));
    std::vector<float> out;
    if (FILE* f = std::fopen(raw.c_str(), "rb")) {
        float buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    std::remove(raw.c_str());
    return out;
}

// Best correlation of channel `c` of `got` against `want` over delays 0..max_lag (got lags want).
inline double best_correlation(const std::vector<float>& want, const std::vector<float>& got, unsigned channels, unsigned c,
                               std::size_t max_lag, std::size_t* best_lag = nullptr) {
    const std::size_t frames_w = want.size() / channels, frames_g = got.size() / channels;
    double best = -1.0;
    for (std::size_t lag = 0; lag <= max_lag; ++lag) {
        double sxy = 0, sxx = 0, syy = 0;
        // Skip the edges, where codecs fade in and pad.
        const std::size_t start = 2048, end = frames_w > 4096 ? frames_w - 2048 : frames_w;
        for (std::size_t f = start; f < end && f + lag < frames_g; ++f) {
            double x = want[f * channels + c], y = got[(f + lag) * channels + c];
            sxy += x * y;
            sxx += x * x;
            syy += y * y;
        }
        double r = (sxx > 0 && syy > 0) ? sxy / std::sqrt(sxx * syy) : 0.0;
        if (r > best) {
            best = r;
            if (best_lag) *best_lag = lag;
        }
    }
    return best;
}

}  // namespace tessel::test
