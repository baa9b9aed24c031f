// Noise suppressor: the chain around the engine (pre-delay, downmix, live settings, rate conversion,
// failure), its offloaded form, and the real engine's SNR improvement on speech in white and pink noise.
#include "effects/noise_suppressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/thread_name.h"
#include "effects/block.h"
#include "signals.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// An engine double: identity per hop, optional failure, call recording.
struct EngineLog {
    // Held by process_hop around the hop count and thread name. In the offloaded test that call
    // runs on the worker, while the test thread reads the name.
    std::mutex lock;
    int attenuation_calls = 0, post_filter_calls = 0, hops = 0;
    // The engine hands out a reference to this object, so a threshold written by the effect shows
    // up here directly.
    SpeechEnhancerThresholds thresholds;
    std::string thread_name;
};

// Returns each hop as it came, so any delay, downmix or rate conversion seen in the output stems
// from the chain around the engine. Its records go to a shared log that the test can still read
// when the engine belongs to the effect.
class IdentityEnhancer : public SpeechEnhancer {
public:
    explicit IdentityEnhancer(std::shared_ptr<EngineLog> log) : log_(std::move(log)) {}
    std::size_t hop_size() const override { return ENHANCER_HOP; }
    // With no delay of its own, the engine adds nothing to the latency the tests expect.
    std::size_t processing_delay() const override { return 0; }
    void set_attenuation_limit(float) override { ++log_->attenuation_calls; }
    void set_post_filter_beta(float) override { ++log_->post_filter_calls; }
    SpeechEnhancerThresholds& thresholds() override { return log_->thresholds; }
    bool process_hop(const float* in, float* out) override {
        std::lock_guard guard(log_->lock);
        ++log_->hops;
        log_->thread_name = current_thread_name();
        std::copy(in, in + ENHANCER_HOP, out);
        return true;
    }

private:
    std::shared_ptr<EngineLog> log_;
};

// Makes new cells on each call, so tests do not affect each other. A test that changes settings
// while the effect runs must keep the returned struct, because it reaches the effect through these
// cells.
NoiseSuppressorCells default_cells() {
    return {new_param_cell(100.0f), new_param_cell(0.0f), new_param_cell(-10.0f), new_param_cell(30.0f),
            new_param_cell(20.0f)};
}

SpeechEnhancerFactory identity_factory(std::shared_ptr<EngineLog> log) {
    // The log is captured by value as a shared pointer, so it lives as long as the factory and the
    // engines made from it.
    return [log](const SpeechEnhancerSettings& settings) -> SpeechEnhancerResult {
        // Without this copy the log would begin with default thresholds instead of those the
        // effect was built with.
        log->thresholds = settings.thresholds;
        return std::unique_ptr<SpeechEnhancer>(std::make_unique<IdentityEnhancer>(log));
    };
}

// The channels repeat after 997 and 101 frames. Both are primes that do not divide a block or hop,
// so audio that arrives a block or a hop out of place does not match by chance. With different
// channels, the mono mix also differs from either input channel.
std::vector<float> ramp_signal(std::size_t frames, bool different_channels) {
    std::vector<float> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[2 * i] = 0.001f * static_cast<float>(i % 997);
        out[2 * i + 1] = different_channels ? -0.0005f * static_cast<float>(i % 101) : out[2 * i];
    }
    return out;
}

TEST(NoiseSuppressorTest, AtFortyEightKilohertzTheMonoMixComesOutAfterOneHopOfSilence) {
    auto engine = std::make_shared<EngineLog>();
    auto fx = build_noise_suppressor(default_cells(), 48000, false, identity_factory(engine));
    // Blocks do not divide into hops: 1024 = 2 × 480 + 64, so 64 frames wait after the first
    // block. One hop of silence in front covers that shortage, and each call can still return a
    // whole block.
    EXPECT_EQ(fx.latency_frames, 480u);
    const auto input = ramp_signal(6 * BLOCK_FRAMES, true);
    auto signal = input;
    test::run_blocks(signal, [&](float* b) { noise_suppressor_process(fx, b, BLOCK_FRAMES); });
    for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(signal[2 * i], 0.0f) << i;
    for (std::size_t i = 480; i < 6 * BLOCK_FRAMES; ++i) {
        const std::size_t j = i - 480;
        const float mono = (input[2 * j] + input[2 * j + 1]) * 0.5f;
        // Exact comparison works because at 48 kHz no rate conversion touches the samples, and the
        // mix is computed by the same expression.
        ASSERT_EQ(signal[2 * i], mono) << i;
        ASSERT_EQ(signal[2 * i + 1], mono) << i;
    }
}

TEST(NoiseSuppressorTest, LiveSettingsReachTheEngineOnlyWhenTheyChange) {
    auto engine = std::make_shared<EngineLog>();
    const auto cells = default_cells();
    auto fx = build_noise_suppressor(cells, 48000, false, identity_factory(engine));
    std::vector<float> block(STEREO_BLOCK_SAMPLES, 0.1f);
    noise_suppressor_process(fx, block.data(), BLOCK_FRAMES);
    // The starting values reached the engine through its settings, so a first block with unchanged
    // cells calls no setter.
    EXPECT_EQ(engine->attenuation_calls, 0);
    cells.max_df_thresh_db->store(12.0f);
    noise_suppressor_process(fx, block.data(), BLOCK_FRAMES);
    // Thresholds are written through the reference from thresholds(), so the new value arrives
    // without either setter being called.
    EXPECT_EQ(engine->attenuation_calls, 0);
    EXPECT_EQ(engine->post_filter_calls, 0);
    EXPECT_EQ(engine->thresholds.max_df_thresh_db, 12.0f);
    cells.attenuation_limit_db->store(24.0f);
    noise_suppressor_process(fx, block.data(), BLOCK_FRAMES);
    // The second block sees the same limit as the first, so the count must stay at 1.
    noise_suppressor_process(fx, block.data(), BLOCK_FRAMES);
    EXPECT_EQ(engine->attenuation_calls, 1);
    EXPECT_EQ(engine->post_filter_calls, 0);
}

TEST(NoiseSuppressorTest, AtFortyFourOneTheChainKeepsWholeBlocksAndTheSignalArrivesLate) {
    auto engine = std::make_shared<EngineLog>();
    auto fx = build_noise_suppressor(default_cells(), 44100, false, identity_factory(engine));
    EXPECT_EQ(fx.latency_frames, 992u);
    const std::size_t frames = 40 * BLOCK_FRAMES;
    auto signal = test::stereo_sine(1000, 0.5, frames, 44100);
    test::run_blocks(signal, [&](float* b) { noise_suppressor_process(fx, b, BLOCK_FRAMES); });
    for (std::size_t i = 0; i < 992; ++i) ASSERT_EQ(signal[2 * i], 0.0f) << i;
    // Measuring from the middle skips the delay and the start-up of the rate conversion. The
    // 17,640 frames last 0.4 s at 44.1 kHz, a whole number of periods, so the tone does not leak
    // out of the measurement.
    const double amplitude = test::goertzel_amplitude(signal, 0, 1000, frames / 2, 17640, 44100);  // 400 periods
    EXPECT_NEAR(amplitude, 0.5, 0.01);
    EXPECT_GT(engine->hops, 0);
}

TEST(NoiseSuppressorTest, AFailedEngineLeavesTheEffectDisabledAndTheAudioUntouched) {
    log::set_console(false);
    // The test later expects exactly one log entry, so whatever earlier tests logged has to go
    // first.
    log::clear_logs();
    auto fx = build_noise_suppressor(default_cells(), 48000, false,
                                     [](const SpeechEnhancerSettings&) -> SpeechEnhancerResult { return std::string("no model"); });
    // A result holding a string stands for failure, with the string as the reason. The effect is
    // still built, and as it delays nothing it reports no latency.
    EXPECT_EQ(fx.latency_frames, 0u);
    auto signal = ramp_signal(2 * BLOCK_FRAMES, true);
    const auto original = signal;
    test::run_blocks(signal, [&](float* b) { noise_suppressor_process(fx, b, BLOCK_FRAMES); });
    // Equality of the whole buffer also shows that the channels stay separate: a disabled effect
    // does not even mix down to mono.
    EXPECT_EQ(signal, original);
    const auto logs = log::get_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, "NoiseSuppressor model init failed: no model");
}

TEST(NoiseSuppressorTest, OffloadedTheChainRunsOnItsOwnWorkerOneBlockLater) {
    auto engine = std::make_shared<EngineLog>();
    auto fx = build_noise_suppressor(default_cells(), 48000, true, identity_factory(engine));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<OffloadedProcessor>>(fx.variant));
    // One hop from the chain plus one block for the worker, 1504 frames in all: the result of one
    // call is handed out by the next.
    EXPECT_EQ(fx.latency_frames, 480u + 1024u);
    auto& offloaded = *std::get<std::unique_ptr<OffloadedProcessor>>(fx.variant);
    // Equal channels make the mono mix (a + a) × 0.5 = a exactly, so the output can be compared
    // with the input itself.
    const auto input = ramp_signal(4 * BLOCK_FRAMES, false);
    auto signal = input;
    // Waiting after each block gives the next call a finished result to pick up. Without it the
    // loop would outrun the worker, and the output would depend on timing.
    for (std::size_t b = 0; b < 4; ++b) {
        noise_suppressor_process(fx, signal.data() + b * STEREO_BLOCK_SAMPLES, BLOCK_FRAMES);
        // The worker's block, waited for at most 10 s: a worker that never answers fails here instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (offloaded.returned.available() < STEREO_BLOCK_SAMPLES && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_GE(offloaded.returned.available(), STEREO_BLOCK_SAMPLES) << "block " << b;
    }
    for (std::size_t i = 0; i < 1504; ++i) ASSERT_EQ(signal[2 * i], 0.0f) << i;
    for (std::size_t i = 1504; i < 4 * BLOCK_FRAMES; ++i) ASSERT_EQ(signal[2 * i], input[2 * (i - 1504)]) << i;
    // The worker may still be alive here, so the name is read under the lock it was written with.
    std::lock_guard guard(engine->lock);
    EXPECT_EQ(engine->thread_name, "offload:noise_suppressor");
}

// Real engine on speech: SI-SNR (the speech's share of the output after the best scaling) before and after.
class SpeechInNoise : public ::testing::Test {
protected:
    // Runs once for the whole suite. The speech must be read before the noise is made, because its
    // length sets the length of the noise.
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("tessel_ns_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string voice = (dir / "voice.wav").string();
        const std::string speech = (dir / "speech.f32").string();
        ASSERT_EQ(std::system(("espeak-ng -w '" + voice +
                               "' 'The quick brown fox jumps over the lazy dog. Audio routing needs clean speech, even "
                               "when the room is noisy. Please call Stella and ask her to bring these things.' && sox '" +
                               voice + "' -r 48000 -c 1 -t f32 '" + speech + "'")
                                  .c_str()),
                  0);
        clean = read_f32(speech);
        for (const char* kind : {"whitenoise", "pinknoise"}) {
            const std::string path = (dir / (std::string(kind) + ".f32")).string();
            // -R makes the random generator repeatable, so each run gets the same noise and the
            // measured figures stay comparable. The noise is one second longer than the speech, so
            // measure can index it with any speech frame.
            ASSERT_EQ(std::system(("sox -R -n -r 48000 -c 1 -t f32 '" + path + "' synth " +
                                   std::to_string(double(clean.size()) / 48000.0 + 1.0) + " " + kind)
                                      .c_str()),
                      0);
            noises.push_back(read_f32(path));
        }
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    static std::vector<float> read_f32(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<float> out;
        float x;
        while (in.read(reinterpret_cast<char*>(&x), sizeof x)) out.push_back(x);
        return out;
    }

    // SI-SNR of `y` (delayed by `delay` frames) against the clean speech.
    static double si_snr(const std::vector<float>& s, const std::vector<float>& y, std::size_t delay, std::size_t n) {
        double sy = 0, ss = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sy += double(s[i]) * y[i + delay];
            ss += double(s[i]) * s[i];
        }
        // This is the scale that brings s closest to y in the least-squares sense, so a plain
        // change in level does not count as error. For y = s plus uncorrelated noise of equal
        // energy, a is 1, target equals error and the result is 0 dB. The speech must not be all
        // zeros, and y needs at least n + delay samples.
        const double a = sy / ss;
        double target = 0, error = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = a * s[i];
            target += t * t;
            error += (y[i + delay] - t) * (y[i + delay] - t);
        }
        return 10 * std::log10(target / error);
    }

    // Mixes speech and noise at 0 dB SNR, runs it through the effect, returns (input SI-SNR, output SI-SNR).
    static std::pair<double, double> measure(const std::vector<float>& noise) {
        const std::size_t frames = clean.size() / BLOCK_FRAMES * BLOCK_FRAMES;
        double ps = 0, pn = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            ps += double(clean[i]) * clean[i];
            pn += double(noise[i]) * noise[i];
        }
        // Scaling the noise by k gives it the energy of the speech, since k² × pn = ps. The factor
        // 0.5 below applies to both and leaves their ratio alone.
        const double k = std::sqrt(ps / pn);
        // Two blocks of silence follow the speech, so that its delayed end still comes out of the
        // effect and the shifted comparison stays inside the buffer.
        std::vector<float> speech(frames), mixed(frames), stereo(2 * frames + 2 * 2 * BLOCK_FRAMES, 0.0f);
        for (std::size_t i = 0; i < frames; ++i) {
            speech[i] = 0.5f * clean[i];
            mixed[i] = 0.5f * (clean[i] + static_cast<float>(k * noise[i]));
            stereo[2 * i] = stereo[2 * i + 1] = mixed[i];
        }
        auto fx = build_noise_suppressor(default_cells(), 48000, false);
        test::run_blocks(stereo, [&](float* b) { noise_suppressor_process(fx, b, BLOCK_FRAMES); });
        std::vector<float> out(stereo.size() / 2);
        // The effect writes the same mono signal to both channels, so the left one is enough.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i];
        const std::size_t n = frames - BLOCK_FRAMES;
        // The mix is compared without a shift and the output shifted by the reported latency. A
        // latency that is off by some frames would misalign the speech and count it as error.
        return {si_snr(speech, mixed, 0, n), si_snr(speech, out, fx.latency_frames, n)};
    }

    // Each test gets its own fixture object, so signals prepared once for the suite have to be
    // static.
    static inline fs::path dir;
    static inline std::vector<float> clean;
    static inline std::vector<std::vector<float>> noises;
};

// Measured with this engine and these signals: +9.5 dB on white noise and +4.3 dB on pink noise.
TEST_F(SpeechInNoise, ImprovesTheSpeechToNoiseRatioOfSpeechInWhiteAndPinkNoise) {
    // Each limit sits 1 dB under the measured gain, at 8.5 and 3.3 dB. The order must match the
    // list of noise kinds in SetUpTestSuite.
    const double minimum[] = {9.5 - 1.0, 4.3 - 1.0};
    for (std::size_t k = 0; k < noises.size(); ++k) {
        const auto [before, after] = measure(noises[k]);
        std::printf("noise %zu: SI-SNR %.2f dB -> %.2f dB (+%.2f dB)\n", k, before, after, after - before);
        // Checks the mixing itself: speech and noise of equal energy that are nearly uncorrelated
        // must start out close to 0 dB.
        EXPECT_NEAR(before, 0.0, 0.5);
        EXPECT_GT(after - before, minimum[k]) << (k == 0 ? "white" : "pink");
    }
}

}  // namespace
}  // namespace tessel
