// The FLAC encoder's ledger of frame ends: which frame is the last whole one on disk as the writer's buffer reaches
// the file, including when its room is used up.
#include <gtest/gtest.h>

#include "io/encoders/flac_frame_ledger.h"

namespace tessel {
namespace {

TEST(FlacFrameLedger, TheLastWholeFrameIsTheLastOneEndingOnDisk) {
    FlacFrameLedger ledger(8);
    EXPECT_EQ(ledger.last_whole().end, 0u);
    ASSERT_TRUE(ledger.add(42, 0));  // the header
    ASSERT_TRUE(ledger.add(100, 1152));
    ASSERT_TRUE(ledger.add(180, 1152));
    ASSERT_TRUE(ledger.add(250, 1152));
    const struct {
        std::uint64_t on_disk, end, samples;
    } steps[] = {{0, 0, 0}, {41, 0, 0}, {42, 42, 0}, {179, 100, 1152}, {180, 180, 2304}, {100, 180, 2304}, {9999, 250, 3456}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.on_disk);
        ledger.confirm(s.on_disk);
        EXPECT_EQ(ledger.last_whole().end, s.end);
        EXPECT_EQ(ledger.last_whole().samples, s.samples);
    }
}

TEST(FlacFrameLedger, FullRoomIsReusedOnceFramesAreConfirmed) {
    FlacFrameLedger ledger(2);
    ASSERT_TRUE(ledger.add(10, 0));
    ASSERT_TRUE(ledger.add(20, 100));
    EXPECT_FALSE(ledger.add(30, 100)) << "no room while both frames wait";
    ledger.confirm(10);
    ASSERT_TRUE(ledger.add(30, 100));
    EXPECT_FALSE(ledger.add(40, 100));
    ledger.confirm(40);
    EXPECT_EQ(ledger.last_whole().end, 30u);
    EXPECT_EQ(ledger.last_whole().samples, 200u) << "a refused frame is not counted";
    ASSERT_TRUE(ledger.add(40, 100));
    ledger.confirm(40);
    EXPECT_EQ(ledger.last_whole().samples, 300u);
}

}  // namespace
}  // namespace tessel
