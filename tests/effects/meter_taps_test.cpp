// Level meter peaks, RMS and decay; scope rings with try-lock writes and oldest-first read-outs.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "effects/block.h"
#include "effects/level_meter.h"
#include "effects/scope_tap.h"

namespace tessel {
namespace {

// Writes sample blocks into level meters and scope rings and checks what the read functions hand
// back. Reading a level meter changes it, since the held peaks decay afterwards, so the order of
// writes and reads matters in these tests. A scope ring keeps the most recent frames under a lock
// that the writer only tries to take.
TEST(LevelMeterTest, IgnoresBlocksWithoutAWholeFrame) {
    auto tap = new_level_meter("m");
    const float one = 1.0f;
    meter_block(*tap, &one, 1, 0);
    meter_block(*tap, &one, 1, 2);
    EXPECT_TRUE(read_level_meter(*tap).peaks.empty());
}

TEST(LevelMeterTest, PeaksHoldUntilReadThenDecayWhileRmsDescribesTheLastBlock) {
    auto tap = new_level_meter("m");
    std::vector<float> block(2048, 0.0f);
    block[10] = 0.5f;
    meter_block(*tap, block.data(), block.size(), 2);
    // A quieter block must not lower the peak of 0.5 that is still waiting to be read.
    block[10] = 0.25f;
    meter_block(*tap, block.data(), block.size(), 2);
    EXPECT_EQ(tap->peaks[0].load(), 0.5f);
    const LevelReadout first = read_level_meter(*tap);
    ASSERT_EQ(first.peaks.size(), 2u);
    EXPECT_EQ(first.peaks[0], 0.5f);
    // The read returns the held peak first and then stores 0.5 × 0.85 = 0.425. The next block
    // peaks at only 0.25, so 0.425 stands.
    EXPECT_FLOAT_EQ(tap->peaks[0].load(), 0.425f);
    meter_block(*tap, block.data(), block.size(), 2);
    EXPECT_FLOAT_EQ(tap->peaks[0].load(), 0.425f);

    std::vector<float> square(2048);
    // i / 2 is the frame number, so both channels flip sign together from frame to frame.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 2) % 2 ? 1.0f : -1.0f;
    meter_block(*tap, square.data(), square.size(), 2);
    EXPECT_FLOAT_EQ(read_level_meter(*tap).rms[0], 1.0f);
    std::vector<float> silence(2048, 0.0f);
    meter_block(*tap, silence.data(), silence.size(), 2);
    EXPECT_EQ(read_level_meter(*tap).rms[1], 0.0f);
}

TEST(LevelMeterTest, CountsWholeFramesAndMetersAtMostSixtyFourChannels) {
    auto tap = new_level_meter("m");
    std::vector<float> block(1000, 0.5f);
    // 1000 / 3 gives 333 whole frames, or 999 samples. If the leftover sample were metered, it
    // would raise channel 0 to 1.0.
    block[999] = 1.0f;  // past the last whole frame of 3 channels
    meter_block(*tap, block.data(), block.size(), 3);
    const LevelReadout r = read_level_meter(*tap);
    ASSERT_EQ(r.peaks.size(), 3u);
    EXPECT_EQ(r.peaks[0], 0.5f);
    EXPECT_FLOAT_EQ(r.rms[0], 0.5f);

    std::vector<float> wide(96 * 16, 0.0f);
    // Channel 63 is the last of the 96 that is metered.
    for (std::size_t f = 0; f < 16; ++f) wide[f * 96 + 63] = 0.75f;
    meter_block(*tap, wide.data(), wide.size(), 96);
    const LevelReadout w = read_level_meter(*tap);
    ASSERT_EQ(w.peaks.size(), 64u);
    EXPECT_EQ(w.peaks[63], 0.75f);
}

TEST(ScopeTapTest, ASpectrumRingHoldsTheLatestBlocksOldestFirst) {
    auto tap = new_scope_ring("s", 48000, SPECTRUM_RING_FRAMES);
    ScopeReadout empty = read_waveform_ring(*tap);
    EXPECT_EQ(empty.channels, 1u);
    EXPECT_EQ(empty.samples.size(), 4096u);

    std::vector<float> block(2048);
    // Starting at 1 keeps every written sample distinct from the zeros of an unfilled ring.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i + 1);
    scope_write(*tap, block.data(), block.size());
    ScopeReadout r = read_waveform_ring(*tap);
    ASSERT_EQ(r.channels, 2u);
    ASSERT_EQ(r.samples.size(), 8192u);
    // One block fills the newest 1024 of 4096 frames, so frame 3071 is still zero and the data
    // starts at frame 3072.
    EXPECT_EQ(r.samples[2 * 3071 + 1], 0.0f);
    EXPECT_EQ(r.samples[2 * 3072], 1.0f);
    EXPECT_EQ(r.samples[8191], 2048.0f);

    // Four more blocks wrap the ring: the oldest retained block comes first.
    for (int b = 0; b < 4; ++b) {
        for (auto& x : block) x += 10000.0f;
        scope_write(*tap, block.data(), block.size());
    }
    r = read_waveform_ring(*tap);
    // Five blocks went into a ring of four. The first, 1 to 2048, is gone, and the oldest left has
    // 10000 added once.
    EXPECT_EQ(r.samples[0], 10001.0f);
    EXPECT_EQ(r.samples[8191], 40000.0f + 2048.0f);

    // A channel-count change restarts the ring at frame 0.
    std::vector<float> mono(1024, 7.0f);
    scope_write(*tap, mono.data(), mono.size());
    r = read_waveform_ring(*tap);
    EXPECT_EQ(r.channels, 1u);
    EXPECT_EQ(r.samples.size(), 4096u);
    EXPECT_EQ(r.samples[3072], 7.0f);
}

TEST(ScopeTapTest, AWriteSkipsItsCopyWhileTheReaderHoldsTheLock) {
    auto tap = new_scope_ring("w", 48000, WAVEFORM_RING_FRAMES);
    std::vector<float> block(2048, 1.0f);
    {
        std::lock_guard held(tap->ring->lock);
        // The write needs a thread of its own: trying a standard mutex that the same thread
        // already holds is undefined.
        std::thread writer([&] { scope_write(*tap, block.data(), block.size()); });
        writer.join();  // returns without waiting
    }
    // The skipped block is dropped, not queued: even its change to two channels has not happened.
    EXPECT_EQ(read_waveform_ring(*tap).channels, 1u);
    EXPECT_EQ(read_waveform_ring(*tap).samples[0], 0.0f);
}

}  // namespace
}  // namespace tessel
