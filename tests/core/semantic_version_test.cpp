// Semantic versions: precedence (numbers, pre-releases, a release above its pre-releases, build metadata ignored)
// and the texts that are no version at all.
#include "core/semantic_version.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

TEST(SemanticVersion, ComparesByPrecedence) {
    // The pairs tell numeric order from text order: 0.5.10 beats 0.5.9 and beta.11 beats beta.2,
    // though plain string comparison would say the opposite. Numeric identifiers rank below worded
    // ones, so alpha.1 comes before alpha.beta.
    struct Case {
        const char* lower;
        const char* higher;
    } cases[] = {
        {"0.5.16", "0.5.17"},          {"0.5.16", "0.6.0"},         {"0.9.9", "1.0.0"},
        {"0.5.9", "0.5.10"},           {"1.0.0-alpha", "1.0.0"},    {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-rc.1", "1.0.0"},
        {"v0.5.16", "v0.5.17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lower) + " < " + c.higher);
        auto lower = parse_semantic_version(c.lower);
        auto higher = parse_semantic_version(c.higher);
        // Must stop the test here, since both results are dereferenced next.
        ASSERT_TRUE(lower && higher);
        EXPECT_LT(compare_versions(*lower, *higher), 0);
        EXPECT_GT(compare_versions(*higher, *lower), 0);
    }
    EXPECT_EQ(compare_versions(*parse_semantic_version("0.5.16+build.7"), *parse_semantic_version("0.5.16")), 0);
    // Refused are too few or too many numbers, leading zeros (also in a numeric pre-release
    // identifier such as 01), and empty identifiers after a hyphen, a plus or between dots.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_semantic_version(text));
    }
}

}  // namespace
}  // namespace tessel
