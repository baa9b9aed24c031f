// The edge handle grammar: "ch<N>" and "st<N>" with an optional "+", nothing else.
#include "graph/channel_handle.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(ChannelHandle, ParsesTheGrammar) {
    // The pair is the zero-based first channel and the width: "st3" starts at index 2 and covers
    // two channels.
    EXPECT_EQ(parse_channel_handle("ch1"), (ChannelHandle{0, 1}));
    EXPECT_EQ(parse_channel_handle("st3"), (ChannelHandle{2, 2}));
    EXPECT_EQ(parse_channel_handle("ch+2"), (ChannelHandle{1, 1}));
    // The largest 64-bit number still parses; one more, in the list below, is refused instead of
    // wrapping.
    EXPECT_EQ(parse_channel_handle("ch18446744073709551615"), (ChannelHandle{18446744073709551614u, 1}));
    for (const char* no : {"ch", "st", "ch+", "ch-1", "chx", "CH1", "sidechain", "peer:abc", "ch1x", "st++1",
                           "ch18446744073709551616", "", "c1"}) {
        EXPECT_FALSE(parse_channel_handle(no)) << no;
        EXPECT_FALSE(is_channel_handle(no)) << no;
        EXPECT_FALSE(channel_extent(no)) << no;
    }
    // First index plus width: 2 + 2 for "st3", 2 + 1 for "ch3".
    EXPECT_EQ(channel_extent("st3"), 4u);
    EXPECT_EQ(channel_extent("ch3"), 3u);
    EXPECT_TRUE(is_channel_handle("st0"));
}

}  // namespace
}  // namespace tessel
