// Checks the stored cue sounds and the cue player on the virtual host: sound choice and formats, resampling to the
// device rate, gain limits, the wait of length plus 120 ms, and the unknown-device error.
#include "io/cue/cue_player.h"
#include "io/cue/cue_sounds.h"

#include "platform/virtual/virtual_audio_host.h"
#include "support/tone_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tessel {
namespace {

using namespace std::chrono_literals;

TEST(CueSounds, AreMonoMp3AtTheirRatesAndLengths) {
    EXPECT_EQ(cue_sound(false, true).size(), 3213u);
    // Comparing addresses shows that the returned view points at the stored bytes themselves, not
    // at a copy.
    EXPECT_EQ(cue_sound(true, false).data(), MUTED_CUE_MP3.data());
    struct Case {
        bool muted, beep;
        std::uint32_t rate;
        double seconds;
    };
    // Both beep cases expect the same rate and length, whatever the mute flag says; the two other
    // sounds differ in length.
    for (const Case& c : {Case{false, false, 44100, 1.07}, Case{true, false, 44100, 1.01}, Case{false, true, 48000, 0.2},
                          Case{true, true, 48000, 0.2}}) {
        auto cue = decode_cue(cue_sound(c.muted, c.beep));
        ASSERT_TRUE(cue) << cue.error().display();
        EXPECT_EQ(cue->sample_rate, c.rate);
        // Dividing the sample count by the rate gives seconds only for mono. A stereo result would
        // come out twice as long and fail.
        EXPECT_NEAR(double(cue->samples.size()) / c.rate, c.seconds, 0.05);
        // A decode of the right length that held only silence would pass the checks above, so a
        // minimum loudness is required too.
        EXPECT_GT(test::rms(cue->samples), 0.02);
    }
    std::vector<std::uint8_t> junk(100, 0x42);
    auto broken = decode_cue(junk);
    ASSERT_FALSE(broken);
    // rfind with position 0 tests for a prefix. The rest of the text is left open because it is
    // the decoder's own wording.
    EXPECT_EQ(broken.error().display().rfind("audio stream error: probe cue: ", 0), 0u) << broken.error().display();
}

struct CueFixture : ::testing::Test {
    VirtualAudioHost host;
    void add(std::string name, std::uint32_t rate, std::uint16_t channels) {
        VirtualAudioHost::Device d;
        d.kind = DeviceKind::Output;
        // emplace returns a reference to the new name, so the id and the name get the same text.
        d.id = d.name.emplace(name);
        d.sample_rate = rate;
        d.channels = channels;
        d.format = SampleFormat::I16;
        host.add_device(d);
        // Room for three seconds of samples, for example 48000 * 4 * 3 = 576000. The longest cue,
        // about 1.07 s, and its 120 ms tail fit well within that.
        host.set_render_capacity(name, rate * channels * 3);
    }
    std::vector<float> play(const std::string& name, bool muted, float gain, bool beep,
                            std::chrono::nanoseconds* waited = nullptr) {
        // The wait callback replaces real sleeping: it advances the virtual host by the requested
        // time, and the cue is rendered during that advance. A callback that did nothing would
        // leave nothing to examine.
        auto result = play_cue_sound(host, name, muted, gain, beep, [&](std::chrono::nanoseconds d) {
            if (waited) *waited = d;
            host.advance(d);
        });
        EXPECT_TRUE(result) << result.error().display();
        // The stream must be gone once the call returns, so repeated cues do not pile up open
        // streams.
        EXPECT_EQ(host.open_streams(), 0u);
        return host.take_rendered(name);
    }
};

TEST_F(CueFixture, PlaysTheBeepUnresampledOnAllChannelsAndWaitsLengthPlus120ms) {
    add("Speakers", 48000, 4);
    std::chrono::nanoseconds waited{};
    auto rendered = play("Speakers", false, 1.0f, true, &waited);
    auto decoded = decode_cue(cue_sound(false, true));
    const double length = double(decoded->samples.size()) / 48000.0;
    // For the beep of about 0.2 s the wait is about 0.32 s.
    EXPECT_NEAR(std::chrono::duration<double>(waited).count(), length + 0.120, 1e-4);
    auto first = test::channel_of(rendered, 4, 0);
    auto third = test::channel_of(rendered, 4, 2);
    EXPECT_EQ(first, third);
    // The played samples are the decoded ones (16-bit device): no resampling.
    for (std::size_t i = 0; i < 2000; ++i) ASSERT_NEAR(first[i], decoded->samples[i], 1.0 / 16384) << i;
    // Everything after the last decoded sample must be exactly zero: the cue neither repeats nor
    // leaves a remainder in the tail.
    EXPECT_EQ(std::count_if(first.begin() + std::ptrdiff_t(decoded->samples.size()), first.end(),
                            [](float s) { return s != 0.0f; }),
              0);
}

TEST_F(CueFixture, ResamplesTheCueToTheDeviceRateAndLimitsTheGain) {
    add("Speakers", 48000, 2);
    auto loud = play("Speakers", true, 3.0f, false);
    auto decoded = decode_cue(cue_sound(true, false));
    // A cue of about 1.01 s has some 44500 samples at 44100 Hz and becomes about 48500 frames at
    // 48000 Hz. Played without resampling it would end roughly 4000 frames early, far outside the
    // tolerance of 1200.
    const double expected_frames = double(decoded->samples.size()) * 48000.0 / 44100.0;
    auto mono = test::channel_of(loud, 2, 0);
    // Sound then silence: the last non-silent frame sits at the resampled length.
    std::size_t last = 0;
    for (std::size_t i = 0; i < mono.size(); ++i)
        if (std::fabs(mono[i]) > 1e-3f) last = i;
    EXPECT_NEAR(double(last), expected_frames, 1200.0);
    const float peak = *std::max_element(mono.begin(), mono.end());
    const float decoded_peak = *std::max_element(decoded->samples.begin(), decoded->samples.end());
    EXPECT_NEAR(peak, decoded_peak, 0.02) << "a gain above 1 plays at 1";

    // take_rendered was already called for the loud run, and this run is judged on its own output.
    auto quiet = play("Speakers", true, -0.5f, false);
    EXPECT_EQ(test::rms(quiet), 0.0) << "a negative gain plays silence";
}

TEST_F(CueFixture, AnUnknownDeviceFailsBeforeAnythingPlays) {
    add("Speakers", 44100, 2);
    auto result = play_cue_sound(host, "Headphones", false, 1.0f, false, [](std::chrono::nanoseconds) {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "audio device error: device not found: Headphones");
    // No callback ran on the device that does exist, so an unknown name does not fall back to
    // another output.
    EXPECT_EQ(host.callbacks("Speakers"), 0u);
}

}  // namespace
}  // namespace tessel
