// Checks the plain float layout: shortest digits that read back exactly, never an exponent.
// Value descriptions in reader messages print floats this way.
#include "core/plain_float.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>

namespace tessel {
namespace {

TEST(PlainFloatTest, Table) {
    const std::pair<double, const char*> cases[] = {
        {5000.0, "5000.0"},
        {5004.5, "5004.5"},
        {0.1, "0.1"},
        {1.0, "1.0"},
        {2.0, "2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-1.5, "-1.5"},
        {64000.5, "64000.5"},
        {1e23, "100000000000000000000000.0"},
        {1e-7, "0.0000001"},
        {123456789.125, "123456789.125"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(format_plain_float(value), text);
    }
    // The smallest subnormal: 323 zeros after the point, then its one digit.
    EXPECT_EQ(format_plain_float(5e-324), "0." + std::string(323, '0') + "5");
}

// Any double: the text reads back to the same value, has no exponent, has a decimal point.
TEST(PlainFloatTest, RandomValuesReadBackExactly) {
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        std::string text = format_plain_float(value);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        ASSERT_NE(text.find('.'), std::string::npos) << text;
        double back = 0;
        auto res = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(res.ec, std::errc()) << text;
        ASSERT_EQ(back, value) << text;
    }
}

}  // namespace
}  // namespace tessel
