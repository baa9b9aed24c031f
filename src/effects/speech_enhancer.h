// The speech-enhancement engine behind the noise suppressor: mono 48 kHz audio in fixed hops, with an
// attenuation limit, a post-filter strength and three local-SNR thresholds. Used by the noise suppressor.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace tessel {

inline constexpr std::size_t ENHANCER_SAMPLE_RATE = 48000;
inline constexpr std::size_t ENHANCER_HOP = 480;

struct SpeechEnhancerThresholds {
    float min_thresh_db = -10.0f;      // below this local SNR a hop is treated as noise only
    float max_erb_thresh_db = 30.0f;   // above it a hop is clean speech and passes unprocessed
    float max_df_thresh_db = 20.0f;    // above it the post filter is skipped
};

struct SpeechEnhancerSettings {
    float attenuation_limit_db = 100.0f;
    bool post_filter = false;          // on exactly when post_filter_beta > 0
    float post_filter_beta = 0.0f;
    SpeechEnhancerThresholds thresholds;
};

class SpeechEnhancer {
public:
    virtual ~SpeechEnhancer() = default;
    virtual std::size_t hop_size() const = 0;
    // Frames by which the output trails the input.
    virtual std::size_t processing_delay() const = 0;
    virtual void set_attenuation_limit(float db) = 0;
    virtual void set_post_filter_beta(float beta) = 0;
    // The thresholds live in the runtime and are read at every hop.
    virtual SpeechEnhancerThresholds& thresholds() = 0;
    // real-time: one hop in, one hop out; false on failure (the output is then left as it was).
    virtual bool process_hop(const float* in, float* out) = 0;
};

using SpeechEnhancerResult = std::variant<std::unique_ptr<SpeechEnhancer>, std::string>;
using SpeechEnhancerFactory = std::function<SpeechEnhancerResult(const SpeechEnhancerSettings&)>;

// The built-in engine: libspeexdsp's spectral noise suppressor with our attenuation limit, local-SNR
// thresholds and post filter on top.
SpeechEnhancerResult new_speex_speech_enhancer(const SpeechEnhancerSettings& settings);

}  // namespace tessel
