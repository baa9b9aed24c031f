// The noise suppressor's engine on libspeexdsp: speex's spectral suppression per 10 ms hop, a local SNR
// from its power and noise spectra to pick pass-through, noise-only or processed hops, and a post filter.
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "effects/level_conversions.h"
#include "effects/speech_enhancer.h"

namespace tessel {
namespace {

// Speex works on 16-bit samples; the float input is scaled down 6 dB so that peaks up to +6 dBFS survive.
constexpr float TO_PCM = 16384.0f;
constexpr float FROM_PCM = 1.0f / 16384.0f;

class SpeexSpeechEnhancer final : public SpeechEnhancer {
public:
    explicit SpeexSpeechEnhancer(SpeexPreprocessState* state) : state_(state) {
        int psd = 0;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_PSD_SIZE, &psd);
        psd_.assign(static_cast<std::size_t>(std::max(psd, 1)), 0);
        int noise = 0;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_NOISE_PSD_SIZE, &noise);
        noise_psd_.assign(static_cast<std::size_t>(std::max(noise, 1)), 0);
    }
    ~SpeexSpeechEnhancer() override { speex_preprocess_state_destroy(state_); }

    std::size_t hop_size() const override { return ENHANCER_HOP; }
    std::size_t processing_delay() const override { return ENHANCER_HOP; }

    void set_attenuation_limit(float db) override {
        const float limit = clamp_to(db, 0.0f, 200.0f);  // a NaN limit counts as 0
        // Speex takes the deepest noise attenuation as a negative whole number of dB.
        int suppress = -static_cast<int>(limit);
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
        floor_gain_ = std::pow(10.0f, -limit / 20.0f);
    }
    void set_post_filter_beta(float beta) override { beta_ = at_least(beta, 0.0f); }
    SpeechEnhancerThresholds& thresholds() override { return thresholds_; }

    // real-time: fixed buffers only.
    bool process_hop(const float* in, float* out) override {
        std::array<spx_int16_t, ENHANCER_HOP> pcm;
        for (std::size_t i = 0; i < ENHANCER_HOP; ++i) {
            const float v = std::clamp(in[i] * TO_PCM, -32768.0f, 32767.0f);
            pcm[i] = static_cast<spx_int16_t>(std::lrint(std::isnan(v) ? 0.0f : v));
        }
        speex_preprocess_run(state_, pcm.data());
        const float lsnr = local_snr_db();

        double e_in = 0, e_out = 0;
        for (std::size_t i = 0; i < ENHANCER_HOP; ++i) {
            const double x = delayed_[i], y = pcm[i] * FROM_PCM;
            e_in += x * x;
            e_out += y * y;
        }
        // Hop mode as weights of the (delayed) input and the suppressed hop: clean speech passes unprocessed,
        // noise only drops to the attenuation floor, otherwise the suppressed hop, post-filtered below the
        // post-filter threshold.
        const SpeechEnhancerThresholds t = thresholds_;
        float dry_weight = 0.0f, wet_weight = 1.0f;
        if (lsnr > t.max_erb_thresh_db) {
            dry_weight = 1.0f;
            wet_weight = 0.0f;
        } else if (lsnr < t.min_thresh_db) {
            dry_weight = floor_gain_;
            wet_weight = 0.0f;
        } else if (beta_ > 0.0f && lsnr <= t.max_df_thresh_db && e_in > 1e-12) {
            wet_weight = post_filter_factor(static_cast<float>(std::sqrt(e_out / e_in)), beta_);
        }

        // Ramp the weights over the hop so that mode changes do not click.
        const float step = 1.0f / static_cast<float>(ENHANCER_HOP);
        for (std::size_t i = 0; i < ENHANCER_HOP; ++i) {
            const float a = static_cast<float>(i + 1) * step;
            const float dry = dry_weight_ + (dry_weight - dry_weight_) * a;
            const float wet = wet_weight_ + (wet_weight - wet_weight_) * a;
            out[i] = dry * delayed_[i] + wet * (pcm[i] * FROM_PCM);
        }
        dry_weight_ = dry_weight;
        wet_weight_ = wet_weight;
        std::copy(in, in + ENHANCER_HOP, delayed_.begin());
        return true;
    }

private:
    // Local SNR in dB from speex's power and noise spectra of the current frame.
    float local_snr_db() {
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_PSD, psd_.data());
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_NOISE_PSD, noise_psd_.data());
        double signal = 0, noise = 0;
        const std::size_t n = std::min(psd_.size(), noise_psd_.size());
        for (std::size_t i = 0; i < n; ++i) {
            const double p = psd_[i], q = noise_psd_[i];
            signal += std::max(p - q, 0.0);
            noise += q;
        }
        if (noise <= 0.0) return signal > 0.0 ? 100.0f : -100.0f;
        if (signal <= 0.0) return -100.0f;
        return static_cast<float>(10.0 * std::log10(signal / noise));
    }

    // Extra attenuation for hops the suppressor already turned down: (1 + b) / (1 + b / sin^2(pi g / 2)).
    static float post_filter_factor(float g, float beta) {
        g = std::clamp(g, 1e-4f, 1.0f);
        const float s = std::sin(std::numbers::pi_v<float> * 0.5f * g);
        return (1.0f + beta) / (1.0f + beta / (s * s));
    }

    SpeexPreprocessState* state_;
    std::vector<spx_int32_t> psd_, noise_psd_;
    std::array<float, ENHANCER_HOP> delayed_{};
    SpeechEnhancerThresholds thresholds_;
    float floor_gain_ = 1e-5f;
    float beta_ = 0.0f;
    float dry_weight_ = 0.0f;
    float wet_weight_ = 1.0f;
};

}  // namespace

SpeechEnhancerResult new_speex_speech_enhancer(const SpeechEnhancerSettings& settings) {
    SpeexPreprocessState* state =
        speex_preprocess_state_init(static_cast<int>(ENHANCER_HOP), static_cast<int>(ENHANCER_SAMPLE_RATE));
    if (!state) return std::string("speex preprocessor could not be created");
    int on = 1, off = 0;
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    auto engine = std::make_unique<SpeexSpeechEnhancer>(state);
    engine->set_attenuation_limit(settings.attenuation_limit_db);
    engine->set_post_filter_beta(settings.post_filter ? settings.post_filter_beta : 0.0f);
    engine->thresholds() = settings.thresholds;
    return std::unique_ptr<SpeechEnhancer>(std::move(engine));
}

}  // namespace tessel
