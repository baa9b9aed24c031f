// The chunked resampler as plans call it: output counts, interleaving, partial frames and error texts.
#include "dsp/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace tessel {
namespace {

TEST(ChunkResampler, UpsamplingChunkCounts) {
    auto r = new_sinc_resampler(44100, 48000, 256, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->max_output_frames, 302u);
    // 512 samples are 256 stereo frames, one full chunk. Output is appended, so each call's share
    // is the growth of the vector.
    std::vector<float> in(512, 0.25f), out;
    out.reserve(302 * 2 * 100);
    std::size_t total = 0;
    for (int i = 0; i < 100; ++i) {
        const std::size_t before = out.size();
        EXPECT_TRUE(resample_chunked(*r, in, out));
        const std::size_t frames = (out.size() - before) / 2;
        EXPECT_TRUE(frames == 278 || frames == 279) << frames;
        total += frames;
    }
    // 256 x 48000 / 44100 = 278.64, so no fixed count per chunk can be right: calls give 278 or
    // 279 frames and only the mean settles. The tolerance allows 5 frames over the 100 calls.
    EXPECT_NEAR(double(total) / 100.0, 278.64, 0.05);
    // Both channels carry the same DC once the filter has settled.
    EXPECT_NEAR(out[out.size() - 2], 0.25f, 1e-4);
    EXPECT_NEAR(out[out.size() - 1], 0.25f, 1e-4);
}

TEST(ChunkResampler, IgnoresATrailingPartialFrameAndKeepsWorkingAtEqualRates) {
    auto r = new_sinc_resampler(48000, 48000, 256, 2);
    ASSERT_TRUE(r);
    // 256 stereo frames plus one stray sample, which must not leave half a frame in the output.
    std::vector<float> in(513, 1.0f), out;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(resample_chunked(*r, in, out));
    EXPECT_EQ(out.size() % 2, 0u);
    EXPECT_NEAR(out.back(), 1.0f, 1e-4);
}

// The interleaved chunks carry exactly the planar converter's samples, frame by frame and channel by channel
// (mono, the stereo fast path, and three channels); a fixed buffer with room for part of a chunk takes as
// many whole frames as fit.
TEST(ChunkResampler, InterleavesThePlanarConvertersSamples) {
    for (const std::size_t channels : {1u, 2u, 3u}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        // Seeded by the channel count, so each run sees the same noise.
        std::mt19937 rng{std::uint32_t(channels)};
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        std::vector<float> in(256 * channels * 12);
        for (auto& v : in) v = noise(rng);

        auto r = new_sinc_resampler(44100, 48000, 256, channels);
        ASSERT_TRUE(r);
        std::vector<float> got;
        for (std::size_t at = 0; at < in.size(); at += 256 * channels)
            ASSERT_TRUE(resample_chunked(*r, std::span<const float>(in.data() + at, 256 * channels), got));

        std::string error;
        // The reference takes its ratio as output rate over input rate and must match the
        // wrapper's chunk size and mode, because the results are compared for exact equality.
        auto plain = SincConverter::create(48000.0 / 44100.0, SINC_MAX_RELATIVE_RATIO, 256, channels,
                                           SincConverter::Mode::FixedInput, error);
        ASSERT_TRUE(plain) << error;
        // The buffers are sized once and never resized, so the channel pointers taken below stay
        // valid for all chunks.
        std::vector<std::vector<float>> planar_in(channels, std::vector<float>(256)),
            planar_out(channels, std::vector<float>(plain->output_frames_max()));
        std::vector<const float*> ip;
        std::vector<float*> op;
        for (std::size_t ch = 0; ch < channels; ++ch) ip.push_back(planar_in[ch].data()), op.push_back(planar_out[ch].data());
        std::vector<float> want;
        for (std::size_t at = 0; at < in.size(); at += 256 * channels) {
            // Splits the interleaved chunk by channel. With three channels, frame 2 of channel 1
            // in the second chunk is sample 768 + 2 x 3 + 1 = 775.
            for (std::size_t i = 0; i < 256; ++i)
                for (std::size_t ch = 0; ch < channels; ++ch) planar_in[ch][i] = in[at + i * channels + ch];
            const std::size_t n = plain->process(ip.data(), op.data());
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t ch = 0; ch < channels; ++ch) want.push_back(planar_out[ch][i]);
        }
        EXPECT_EQ(got, want);

        // A fresh resampler is needed: the first one carries filter state from twelve chunks,
        // while the start of the reference comes from a first chunk.
        auto fixed = new_sinc_resampler(44100, 48000, 256, channels);
        FixedBuffer room;
        // Room for 100 frames and one sample short of another. With three channels that is 302
        // samples, of which 300 may be filled; the call still reports success.
        room.reserve(100 * channels + channels - 1);
        ASSERT_TRUE(resample_chunked(*fixed, std::span<const float>(in.data(), 256 * channels), room));
        ASSERT_EQ(room.size(), 100 * channels);
        EXPECT_TRUE(std::equal(room.begin(), room.end(), want.begin()));
    }
}

// An input rate of 0 gives a ratio that is not finite, an output rate of 0 a ratio of 0; both are
// refused at creation.
TEST(ChunkResampler, RefusedParametersReadAsInitErrors) {
    auto r = new_sinc_resampler(0, 48000, 256, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "audio stream error: resampler init: ratio must be positive and finite");
    auto z = new_sinc_resampler(48000, 0, 256, 1);
    ASSERT_FALSE(z);
}

TEST(StreamResampler, ProducesAFixedBlockFromTheAnnouncedInput) {
    auto r = new_stream_resampler(44100, 48000, 1024, 1);
    ASSERT_TRUE(r);
    std::vector<float> out;
    std::size_t consumed = 0;
    for (int i = 0; i < 50; ++i) {
        // Here the output size is fixed and the input size varies, so the need is asked again
        // before every block. In mono, frames and samples are the same count.
        const std::size_t need = r->input_frames_next();
        std::vector<float> in(need, 0.5f);
        const std::size_t before = out.size();
        EXPECT_TRUE(resample_stream_block(*r, in, out));
        EXPECT_EQ(out.size() - before, 1024u);
        consumed += need;
    }
    // 51200 output frames at 44100 / 48000 need 47040 input frames; the margin covers the whole
    // run, not each block.
    EXPECT_NEAR(double(consumed), 50 * 1024 * 44100.0 / 48000.0, 130.0);
}

}  // namespace
}  // namespace tessel
