// The chunked resampler as plans call it: output counts, interleaving, partial frames and error texts.
#include "dsp/resampler.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(ChunkResampler, UpsamplingChunkCounts) {
    auto r = new_sinc_resampler(44100, 48000, 256, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->max_output_frames, 302u);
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
    EXPECT_NEAR(double(total) / 100.0, 278.64, 0.05);
    // Both channels carry the same DC once the filter has settled.
    EXPECT_NEAR(out[out.size() - 2], 0.25f, 1e-4);
    EXPECT_NEAR(out[out.size() - 1], 0.25f, 1e-4);
}

TEST(ChunkResampler, IgnoresATrailingPartialFrameAndKeepsWorkingAtEqualRates) {
    auto r = new_sinc_resampler(48000, 48000, 256, 2);
    ASSERT_TRUE(r);
    std::vector<float> in(513, 1.0f), out;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(resample_chunked(*r, in, out));
    EXPECT_EQ(out.size() % 2, 0u);
    EXPECT_NEAR(out.back(), 1.0f, 1e-4);
}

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
        const std::size_t need = r->input_frames_next();
        std::vector<float> in(need, 0.5f);
        const std::size_t before = out.size();
        EXPECT_TRUE(resample_stream_block(*r, in, out));
        EXPECT_EQ(out.size() - before, 1024u);
        consumed += need;
    }
    EXPECT_NEAR(double(consumed), 50 * 1024 * 44100.0 / 48000.0, 130.0);
}

}  // namespace
}  // namespace tessel
