// The receive path's sequence rule for one peer stream, frame by frame: wrap-around, concealed loss up to 50
// frames, a reset at 51 missing, stale frames and the burst of them that means the sender started again.
#include <gtest/gtest.h>


#include "net/net_sequence.h"

namespace tessel::net {
namespace {

// Puts a verdict into one string so a table row can list what it expects. The lost count is
// written only for an accepted frame, so these tests check no count on a stale or reset one.
std::string verdict_text(NetSequenceVerdict v) {
    switch (v.kind) {
    case NetSequenceVerdict::Kind::Accept: return "accept+" + std::to_string(v.lost);
    case NetSequenceVerdict::Kind::Drop: return "stale";
    case NetSequenceVerdict::Kind::Reset: return "reset";
    }
    return "?";
}

// The second argument is a count, not an end: range(0, 24) gives 0 to 23. The cast wraps numbers
// past 65535 to 0.
std::vector<std::uint16_t> range(std::uint16_t from, std::uint16_t count) {
    std::vector<std::uint16_t> out;
    for (std::uint16_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint16_t>(from + i));
    return out;
}

// Missing frames are the distance less one, taken modulo 65536: from 65530 to 3 is 9 steps, so 8
// are lost. A reset frame becomes the new reference, as 63 after 62 shows, while stale ones leave
// it alone: 7 still follows 6.
TEST(ReceiveSequence, JudgesEachFrameOfAStream) {
    const struct {
        std::string name;
        std::vector<std::uint16_t> frames;
        std::vector<std::string> verdicts;
    } cases[] = {
        {"first frame, whatever its number", {40000}, {"accept+0"}},
        {"in order across the wrap", {65534, 65535, 0, 1}, {"accept+0", "accept+0", "accept+0", "accept+0"}},
        {"a jump of 51 conceals 50", {10, 61}, {"accept+0", "accept+50"}},
        {"a jump of 52 restarts", {10, 62, 63}, {"accept+0", "reset", "accept+0"}},
        {"loss across the wrap", {65530, 3}, {"accept+0", "accept+8"}},
        {"duplicate and late frames", {5, 6, 6, 4, 7}, {"accept+0", "accept+0", "stale", "stale", "accept+0"}},
        {"32766 ahead is loss, 32767 is stale", {0, 32766, 65533}, {"accept+0", "reset", "stale"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each row, since only a stream's first frame is accepted whatever its number.
        NetSequenceState state;
        ASSERT_EQ(c.frames.size(), c.verdicts.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i)
            EXPECT_EQ(verdict_text(judge_net_sequence(state, c.frames[i])), c.verdicts[i]) << "frame " << i;
    }
}

TEST(ReceiveSequence, ASenderStartingAgainAtZeroIsHeardFromItsTwentySixthFrame) {
    NetSequenceState state;
    EXPECT_EQ(verdict_text(judge_net_sequence(state, 1000)), "accept+0");
    // From 1000, number 0 lies 64536 ahead modulo 65536, beyond 32766, so it counts as late.
    for (std::uint16_t s : range(0, 24)) EXPECT_EQ(verdict_text(judge_net_sequence(state, s)), "stale") << s;
    EXPECT_EQ(verdict_text(judge_net_sequence(state, 24)), "reset");
    EXPECT_EQ(verdict_text(judge_net_sequence(state, 25)), "accept+0");
}

}  // namespace
}  // namespace tessel::net
