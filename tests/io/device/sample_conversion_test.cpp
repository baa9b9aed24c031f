// Checks both conversion tables between device formats and floats, including limits, truncation and NaN.
#include "io/device/sample_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tessel {
namespace {

// Pins the scaling between device samples and floats, first value by value, then for whole blocks
// through the buffer functions. Signed formats are divided by their negative full scale and
// unsigned ones are first centred on their midpoint, so 8-bit 255 becomes 127 / 128. Going back,
// the value is scaled, limited and cut towards zero. The block functions pick the conversion from
// the buffer's format tag and return false for 64-bit integers.
TEST(SampleConversion, CapturedSamplesBecomeFloatsWithoutClamping) {
    EXPECT_EQ(sample_to_f32(std::uint8_t{128}), 0.0f);
    EXPECT_EQ(sample_to_f32(std::uint8_t{0}), -1.0f);
    EXPECT_EQ(sample_to_f32(std::uint8_t{255}), 0.9921875f);
    EXPECT_EQ(sample_to_f32(std::uint16_t{32768}), 0.0f);
    EXPECT_EQ(sample_to_f32(std::int16_t{-32768}), -1.0f);
    // The quotient is just under 1, but a float has too few bits to hold it and rounds to 1.0.
    EXPECT_EQ(sample_to_f32(std::int32_t{2147483647}), 1.0f);
    EXPECT_EQ(sample_to_f32(std::int32_t{-2147483647 - 1}), -1.0f);
    EXPECT_EQ(sample_to_f32(std::uint32_t{2147483648u}), 0.0f);
    EXPECT_EQ(sample_to_f32(std::int8_t{-128}), -1.0f);
    EXPECT_EQ(sample_to_f32(1.5), 1.5f);
    EXPECT_EQ(sample_to_f32(1.5f), 1.5f);
}

TEST(SampleConversion, FloatsBecomeLimitedTruncatedDeviceSamples) {
    EXPECT_EQ(f32_to_i16(0.5f), 16384);
    // 1.0 scales to 32768, one more than the type holds, so the limit applies even at nominal full
    // scale.
    EXPECT_EQ(f32_to_i16(1.0f), 32767);
    EXPECT_EQ(f32_to_i16(1.5f), 32767);
    EXPECT_EQ(f32_to_i16(-1.0f), -32768);
    // This scales to about -0.33; cutting gives 0 where rounding down would give -1.
    EXPECT_EQ(f32_to_i16(-0.00001f), 0);
    EXPECT_EQ(f32_to_u8(0.0f), 128);
    EXPECT_EQ(f32_to_u8(-1.0f), 0);
    EXPECT_EQ(f32_to_u8(1.0f), 255);
    // NaN turns into silence, which is the midpoint for unsigned formats and 0 for signed ones.
    EXPECT_EQ(f32_to_u8(std::nanf("")), 128);
    EXPECT_EQ(f32_to_i8(1.0f), 127);
    EXPECT_EQ(f32_to_i8(-1.0f), -128);
    EXPECT_EQ(f32_to_i32(1.0f), 2147483647);
    EXPECT_EQ(f32_to_i32(-1.0f), -2147483647 - 1);
    EXPECT_EQ(f32_to_i32(2.0f), 2147483647);
    EXPECT_EQ(f32_to_i32(std::nanf("")), 0);
    EXPECT_EQ(f32_to_u32(0.0f), 2147483648u);
    EXPECT_EQ(f32_to_u16(0.0f), 32768);
}

TEST(SampleConversion, BlocksConvertInEveryConvertibleFormatAndRefuseSixtyFourBitIntegers) {
    const std::vector<float> in = {0.0f, 0.5f, -0.5f, 0.1f};
    double wide[4];
    OutputBuffer f64{wide, 4, SampleFormat::F64};
    ASSERT_TRUE(convert_f32_to_output(in.data(), f64));
    EXPECT_EQ(wide[3], static_cast<double>(0.1f)) << "widened exactly, not the 64-bit 0.1";
    EXPECT_NE(wide[3], 0.1);

    for (SampleFormat format : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I32, SampleFormat::U8,
                                SampleFormat::U16, SampleFormat::U32, SampleFormat::F32, SampleFormat::F64}) {
        std::vector<unsigned char> bytes(4 * sample_format_bytes(format));
        OutputBuffer out{bytes.data(), 4, format};
        ASSERT_TRUE(convert_f32_to_output(in.data(), out)) << sample_format_name(format);
        float back[4];
        ASSERT_TRUE(convert_input_to_f32(InputBuffer{bytes.data(), 4, format}, back));
        EXPECT_EQ(back[0], 0.0f) << sample_format_name(format);
        // The tolerance is two steps of the 8-bit formats, the coarsest ones here.
        EXPECT_NEAR(back[1], 0.5f, 1.0 / 64) << sample_format_name(format);
        EXPECT_NEAR(back[2], -0.5f, 1.0 / 64) << sample_format_name(format);
    }
    std::uint64_t big[4] = {1, 2, 3, 4};
    float out[4] = {9, 9, 9, 9};
    EXPECT_FALSE(convert_input_to_f32(InputBuffer{big, 4, SampleFormat::U64}, out));
    // A refused conversion leaves the destination untouched, in both directions.
    EXPECT_EQ(out[0], 9.0f);
    OutputBuffer i64{big, 4, SampleFormat::I64};
    EXPECT_FALSE(convert_f32_to_output(in.data(), i64));
    EXPECT_EQ(big[0], 1u);
}

}  // namespace
}  // namespace tessel
