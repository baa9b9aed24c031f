// WAV and AIFF writers: exact headers, size patching, dither and sample conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <vector>

#include "io/encoders/aiff_encoder.h"
#include "io/encoders/quantize_sample.h"
#include "io/encoders/wav_encoder.h"
#include "support/kernel_variants.h"
#include "temp_dir.h"

namespace tessel {
namespace {

// A file that can't be opened yields an empty vector instead of an error, so the tests assert the
// size before they index into the bytes wherever a short file would make the reads run past the
// end.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// The caller must keep `at + 3` inside the vector, as nothing is bounds-checked. Only the top byte
// needs the cast: the others fit in an int after their shift, but 0x80 or more shifted by 24 would
// not.
std::uint32_t le32(const std::vector<std::uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
std::uint32_t be32(const std::vector<std::uint8_t>& b, size_t at) {
    return (std::uint32_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

// Unwraps the result of an open call. The failure is recorded with ADD_FAILURE because the ASSERT
// macros return nothing and can't be used in a function that returns a value; the test is marked
// failed and gets a null pointer.
template <typename T>
std::unique_ptr<T> opened(Expected<std::unique_ptr<T>, AudioError> v) {
    if (!v) {
        ADD_FAILURE() << v.error().display();
        return nullptr;
    }
    return std::move(v).value();
}

TEST(PcmEncoders, EmptyRecordingsHaveHeaderOnly) {
    test::TempDir dir;
    auto wav16 = opened(open_wav_encoder(dir.file("a.wav"), 48000, 2, PcmSampleFormat::I16, false));
    ASSERT_TRUE(wav16->finish());
    auto b = read_bytes(dir.file("a.wav"));
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out its own eight leading bytes: 44 - 8 = 36.
    EXPECT_EQ(le32(b, 4), 36u);
    EXPECT_EQ(le32(b, 16), 16u);
    EXPECT_EQ(b[20], 1);
    EXPECT_EQ(le32(b, 24), 48000u);
    // Bytes per second are rate times frame size: 2 channels of 2 bytes make the 4 that the block
    // alignment at byte 32 also holds.
    EXPECT_EQ(le32(b, 28), 48000u * 4);
    EXPECT_EQ(b[32], 4);
    EXPECT_EQ(b[34], 16);
    EXPECT_EQ(le32(b, 40), 0u);

    auto wavf = opened(open_wav_encoder(dir.file("f.wav"), 44100, 1, PcmSampleFormat::F32, false));
    ASSERT_TRUE(wavf->finish());
    b = read_bytes(dir.file("f.wav"));
    // The float header is 14 bytes longer than the integer one: the format chunk grows from 16 to
    // 18 bytes and a 12-byte fact chunk comes before the data.
    ASSERT_EQ(b.size(), 58u);
    EXPECT_EQ(le32(b, 4), 50u);
    EXPECT_EQ(le32(b, 16), 18u);
    EXPECT_EQ(b[20], 3);
    EXPECT_EQ(b[34], 32);
    EXPECT_EQ(std::string(b.begin() + 38, b.begin() + 42), "fact");
    EXPECT_EQ(le32(b, 46), 0u);
    EXPECT_EQ(std::string(b.begin() + 50, b.begin() + 54), "data");
    EXPECT_EQ(le32(b, 54), 0u);

    auto aiff = opened(open_aiff_encoder(dir.file("a.aiff"), 48000, 2, PcmSampleFormat::I24, false));
    ASSERT_TRUE(aiff->finish());
    b = read_bytes(dir.file("a.aiff"));
    // 12 bytes of FORM header, 26 of COMM and 16 of SSND. The frame count sits at 22, the bit
    // depth at 26 and the SSND size at 42.
    ASSERT_EQ(b.size(), 54u);
    EXPECT_EQ(be32(b, 4), 46u);
    EXPECT_EQ(be32(b, 22), 0u);
    EXPECT_EQ(b[27], 24);
    // Not zero even without audio: the chunk's offset and block size fields, four bytes each,
    // count towards its size.
    EXPECT_EQ(be32(b, 42), 8u);
}

TEST(PcmEncoders, SizesAfterThousandStereoFramesOfI24) {
    test::TempDir dir;
    // 2000 interleaved samples are 1000 stereo frames, and at 3 bytes a sample 6000 bytes of
    // audio. Each size field below is its empty-file value plus 6000, while AIFF's frame count is
    // 1000.
    std::vector<float> block(2000, 0.25f);
    auto wav = opened(open_wav_encoder(dir.file("a.wav"), 48000, 2, PcmSampleFormat::I24, false));
    auto aiff = opened(open_aiff_encoder(dir.file("a.aiff"), 48000, 2, PcmSampleFormat::I24, false));
    ASSERT_TRUE(wav->write(block));
    ASSERT_TRUE(aiff->write(block));
    ASSERT_TRUE(wav->finish());
    ASSERT_TRUE(aiff->finish());
    auto w = read_bytes(dir.file("a.wav"));
    EXPECT_EQ(w.size(), 44u + 6000);
    EXPECT_EQ(le32(w, 40), 6000u);
    EXPECT_EQ(le32(w, 4), 6036u);
    auto a = read_bytes(dir.file("a.aiff"));
    EXPECT_EQ(a.size(), 54u + 6000);
    EXPECT_EQ(be32(a, 4), 6046u);
    EXPECT_EQ(be32(a, 22), 1000u);
    EXPECT_EQ(be32(a, 42), 6008u);
}

TEST(PcmEncoders, FlushPatchesSizesWhileRecording) {
    test::TempDir dir;
    std::vector<float> block(2048, 0.5f);
    auto wav = opened(open_wav_encoder(dir.file("a.wav"), 48000, 2, PcmSampleFormat::F32, false));
    ASSERT_TRUE(wav->write(block));
    ASSERT_TRUE(wav->flush());
    auto w = read_bytes(dir.file("a.wav"));
    ASSERT_EQ(w.size(), 58u + 8192);
    // The fact chunk counts frames, not samples or bytes: 2048 samples over 2 channels are 1024
    // frames, which take 8192 bytes as floats.
    EXPECT_EQ(le32(w, 46), 1024u);
    EXPECT_EQ(le32(w, 54), 8192u);
    EXPECT_EQ(le32(w, 4), 8242u);
    ASSERT_TRUE(wav->write(block));  // waits in the buffer: the header still shows the last flush
    w = read_bytes(dir.file("a.wav"));
    EXPECT_EQ(le32(w, 54), 8192u);
    ASSERT_TRUE(wav->finish());
}

TEST(PcmEncoders, PartialFramesAreDropped) {
    test::TempDir dir;
    auto wav = opened(open_wav_encoder(dir.file("a.wav"), 48000, 2, PcmSampleFormat::I16, false));
    // Two whole stereo frames and one sample left over. The four kept samples take 8 bytes, so the
    // file is 44 + 8 = 52 bytes long and the fifth sample appears nowhere.
    std::vector<float> five(5, 0.0f);
    ASSERT_TRUE(wav->write(five));
    ASSERT_TRUE(wav->finish());
    auto w = read_bytes(dir.file("a.wav"));
    EXPECT_EQ(le32(w, 40), 8u);
    EXPECT_EQ(w.size(), 52u);
}

TEST(PcmEncoders, IdenticalInputGivesIdenticalFilesAndSilenceDithersToOneStep) {
    test::TempDir dir;
    std::vector<float> silence(4096, 0.0f);
    for (const char* name : {"1.wav", "2.wav"}) {
        auto wav = opened(open_wav_encoder(dir.file(name), 48000, 2, PcmSampleFormat::I16, false));
        ASSERT_TRUE(wav->write(silence));
        ASSERT_TRUE(wav->finish());
    }
    auto a = read_bytes(dir.file("1.wav"));
    EXPECT_EQ(a, read_bytes(dir.file("2.wav")));
    std::set<int> values;
    // Starts past the 44-byte header. The cast restores the sign: bytes FF FF join to 65535 and
    // become -1.
    for (size_t i = 44; i + 1 < a.size(); i += 2) values.insert(static_cast<std::int16_t>(a[i] | (a[i + 1] << 8)));
    // A single value would mean that silence was written without dither.
    EXPECT_TRUE(values.size() >= 2 && values.size() <= 3);
    for (int v : values) EXPECT_TRUE(v >= -1 && v <= 1) << v;
}

TEST(PcmEncoders, AiffSamplesAreBigEndian) {
    test::TempDir dir;
    auto aiff = opened(open_aiff_encoder(dir.file("a.aiff"), 48000, 1, PcmSampleFormat::I16, false));
    std::vector<float> one = {0.5f};
    ASSERT_TRUE(aiff->write(one));
    ASSERT_TRUE(aiff->finish());
    auto a = read_bytes(dir.file("a.aiff"));
    ASSERT_EQ(a.size(), 56u);
    // 0.5 scales to 16383.5 before dither, hence the tolerance of one. Swapped bytes would be far
    // outside it: 0x4000 would read as 0x0040, which is 64.
    int v = static_cast<std::int16_t>((a[54] << 8) | a[55]);
    EXPECT_NEAR(v, 16384, 1);
}

TEST(QuantizeSample, ScalesClampsAndDithers) {
    struct Case {
        float in;
        int lo, hi;
    };
    // Full scale may only move inwards at the top, where the clamp holds it at 32767, but -1.0
    // scales to -32767 and has a step of room on both sides. NaN and the infinities must give one
    // exact value whatever the dither draws.
    const Case cases[] = {
        {1.0f, 32766, 32767},
        {-1.0f, -32768, -32766},
        {std::numeric_limits<float>::quiet_NaN(), 0, 0},
        {std::numeric_limits<float>::infinity(), 32767, 32767},
        {-std::numeric_limits<float>::infinity(), -32768, -32768},
        {0.0f, -1, 1},
    };
    for (const auto& c : cases) {
        std::uint64_t state = kDitherSeed;
        // The state carries over between rounds, so each case meets 200 successive dither values
        // instead of one.
        for (int i = 0; i < 200; ++i) {
            int v = quantize_sample(c.in, 32767.0f, -32768.0f, state);
            EXPECT_GE(v, c.lo) << c.in;
            EXPECT_LE(v, c.hi) << c.in;
        }
    }
    // The generator is the 13/7/17 xorshift from the fixed seed, stepped twice per sample.
    std::uint64_t state = kDitherSeed;
    // Only the advanced state matters here; the returned sample is ignored.
    quantize_sample(0.0f, 32767.0f, -32768.0f, state);
    std::uint64_t x = kDitherSeed;
    for (int i = 0; i < 2; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    EXPECT_EQ(state, x);
}

// The block conversion the writers use is the per-sample one, bit for bit and with the same dither sequence: the
// rounding's edges (halves on both sides of zero, the last floats below a half), the clamps, NaN and infinities,
// and a long random run, for each integer width the formats write, at lengths that leave a partial vector and a
// partial chunk; on every kernel variant the processor has (the dither's runs go in two-lane vectors, or in one
// four-lane vector with AVX2).
void expect_block_conversion_matches_sample_conversion() {
    std::vector<float> edges = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 1.5f / 32767, -1.5f / 32767, 1e-45f, -1e-45f,
                                std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), 2.0f, -2.0f, 1e30f, -1e30f};
    // Dividing by a scale means that the conversion's multiplication brings the value back to
    // about the base, next to a half. Every input runs at both widths, so 4194303.5 / 32767, about
    // 128, tests rounding in neither: it hits the clamp.
    for (float base : {0.5f, 1.5f, 2.5f, 100.5f, 4194303.5f, 8388606.5f}) {
        for (float v : {base, std::nextafter(base, 0.0f), std::nextafter(base, 1e9f)}) {
            edges.push_back(v / 32767.0f);
            edges.push_back(-v / 32767.0f);
            edges.push_back(v / 8388607.0f);
            edges.push_back(-v / 8388607.0f);
        }
    }
    std::uint64_t r = 12345;
    std::vector<float> random(70001);
    for (float& v : random) {
        r = r * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves 53 bits; subtracting 2^52 and scaling gives -1 to 1, and the factor 1.1
        // pushes some samples past full scale so that the clamps are used too.
        v = static_cast<float>(static_cast<std::int64_t>(r >> 11) - (std::int64_t{1} << 52)) * 0x1p-52f * 1.1f;
    }
    struct Width {
        float scale, lowest;
    };
    for (const Width w : {Width{32767.0f, -32768.0f}, Width{8388607.0f, -8388608.0f}}) {
        for (const std::vector<float>* input : {&edges, &random}) {
            SCOPED_TRACE(testing::Message() << "scale " << w.scale << ", " << input->size() << " samples");
            // Scaled so that the dither moves the edge values across their halves too.
            std::uint64_t one = kDitherSeed, block = kDitherSeed;
            // `got` is sized beforehand because quantize_block receives a bare pointer and can't
            // grow it.
            std::vector<std::int32_t> expected, got(input->size());
            for (float v : *input) expected.push_back(quantize_sample(v, w.scale, w.lowest, one));
            quantize_block(*input, got.data(), w.scale, w.lowest, block);
            EXPECT_EQ(got, expected);
            // Equal samples don't prove that equal amounts of dither were drawn. A state out of
            // step would only show in the next call's output.
            EXPECT_EQ(block, one);
        }
    }
    // A writer converts what each block brings: the dither sequence carries over calls of every length, whole
    // runs of it and pieces, as it does over one call.
    std::uint64_t one = kDitherSeed, block = kDitherSeed;
    std::vector<std::int32_t> expected, got(random.size());
    for (float v : random) expected.push_back(quantize_sample(v, 32767.0f, -32768.0f, one));
    std::size_t at = 0;
    for (std::size_t i = 0; at < random.size(); ++i) {
        // One round of these lengths covers 4195 samples, so the starting offsets shift from round
        // to round. After 16 rounds 2881 samples remain, and the minimum cuts the last 2048 to
        // 737.
        constexpr std::size_t kLengths[] = {1, 127, 128, 129, 255, 256, 257, 31, 960, 2048, 3};
        const std::size_t n = std::min(kLengths[i % std::size(kLengths)], random.size() - at);
        quantize_block(std::span<const float>(random).subspan(at, n), got.data() + at, 32767.0f, -32768.0f, block);
        at += n;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(block, one);
}

TEST(PcmEncoders, BlockConversionMatchesTheSampleConversion) {
    for (const auto variant : test::kernel_variants()) {
        SCOPED_TRACE(test::kernel_variant_name(variant));
        test::use_kernel_variant(variant);
        expect_block_conversion_matches_sample_conversion();
    }
    // The variant selected in the loop would otherwise stay in force for the tests that run after
    // this one.
    test::use_widest_kernels();
}

TEST(PcmEncoders, ExtendedRateBytes) {
    // The first two bytes are the exponent, 16383 + 15 = 0x400E, as 48000 lies between 2^15 and
    // 2^16. The mantissa keeps its leading one explicitly, so the rate's own bytes BB 80 follow
    // unshifted. 44100 lies in the same range and shares the exponent.
    auto r48 = aiff_extended_rate(48000);
    EXPECT_EQ(std::vector<std::uint8_t>(r48.begin(), r48.end()),
              (std::vector<std::uint8_t>{0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}));
    auto r441 = aiff_extended_rate(44100);
    EXPECT_EQ(std::vector<std::uint8_t>(r441.begin(), r441.end()),
              (std::vector<std::uint8_t>{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}));
    // Zero has no leading one to normalise to, so it is encoded as ten zero bytes.
    auto r0 = aiff_extended_rate(0);
    EXPECT_EQ(std::vector<std::uint8_t>(r0.begin(), r0.end()), std::vector<std::uint8_t>(10, 0));
}

}  // namespace
}  // namespace tessel
