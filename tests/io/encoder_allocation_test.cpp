// Once warmed up, writing a block allocates nothing in any encoder: they keep their own buffers.
#include <gtest/gtest.h>

#include "io/encoders/create_recorder_encoder.h"
#include "support/alloc_counter.h"
#include "temp_dir.h"

namespace tessel {
namespace {

// Feeds the same stereo tone to an encoder of each of five formats and requires the allocation
// count over 200 writes to be exactly zero.
TEST(EncoderAllocation, SteadyStateWritesDoNotAllocate) {
    test::TempDir dir;
    const std::pair<const char*, RecordingFormat> formats[] = {
        {"a.wav", {RecordingFormat::Wav{WavBitDepth::I24}}},
        {"a.aiff", {RecordingFormat::Aiff{PcmBitDepth::I16}}},
        {"a.flac", {RecordingFormat::Flac{PcmBitDepth::I24, FlacCompression::Best}}},
        {"a.opus", {RecordingFormat::Opus{96000, OpusApplication::Audio}}},
        {"a.mp3", {RecordingFormat::Mp3{128}}},
    };
    std::vector<float> block(2048);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.3f * static_cast<float>(std::sin(0.01 * double(i)));
    for (const auto& [name, format] : formats) {
        SCOPED_TRACE(name);
        auto enc = create_recorder_encoder(dir.file(name), 48000, 2, format, false);
        ASSERT_TRUE(enc.has_value());
        // These writes come before the counter starts, so buffers that grow during the first
        // blocks are not charged to the measured loop.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE((*enc)->write(block));
        test::AllocationScope scope;
        for (int i = 0; i < 200; ++i) ASSERT_TRUE((*enc)->write(block));
        // The count is read before `finish`, so whatever closing the stream allocates is not
        // judged here.
        EXPECT_EQ(scope.count(), 0u);
        ASSERT_TRUE((*enc)->finish());
    }
}

}  // namespace
}  // namespace tessel
