// Block-path log lines: queued without allocating, written later with the texts a direct log call would have
// written, dropped and counted (never blocking) when the queue is full, and written when the queue goes away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/realtime_log.h"
#include "support/alloc_counter.h"

namespace tessel {
namespace {

constexpr const char* TARGET = "qova_tessel_lib::audio::pipeline::dag";

std::vector<std::string> logged_messages() {
    std::vector<std::string> out;
    for (const auto& e : log::get_logs())
        if (e.target == TARGET) out.push_back(std::string(log::level_name(e.level)) + " " + e.message);
    return out;
}

class RealtimeLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_console(false);
        log::set_filter("info");
        log::clear_logs();
    }
};

TEST_F(RealtimeLogTest, QueuesWithoutAllocatingAndWritesTheSameLinesLater) {
    RealtimeLog lines;
    const std::string label(200, 'x');  // longer than a record holds: cut, not allocated
    const auto error = AudioError::stream("resampler process: channel count must be non-zero");
    std::uint64_t allocations = 0;
    {
        test::AllocationScope scope;
        lines.push(log::Level::Info, TARGET, "source online", "mic in=48000 out=monitor");
        lines.push(log::Level::Warn, TARGET, "resampler chunk failed", "file", error);
        lines.push(log::Level::Info, TARGET, "source online", label);
        allocations = scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(logged_messages().empty());  // nothing is written on the block path

    EXPECT_EQ(lines.drain(), 3u);
    const std::vector<std::string> expected = {
        "INFO source online source=mic in=48000 out=monitor",
        "WARN resampler chunk failed source=file error=audio stream error: resampler process: channel count must "
        "be non-zero",
        "INFO source online source=" + std::string(96, 'x'),
    };
    EXPECT_EQ(logged_messages(), expected);
    EXPECT_EQ(lines.drain(), 0u);
}

TEST_F(RealtimeLogTest, AFullQueueDropsAndCountsAndWhatWaitsIsWrittenWhenItGoesAway) {
    {
        RealtimeLog lines;
        for (std::size_t i = 0; i < RealtimeLog::CAPACITY + 5; ++i)
            lines.push(log::Level::Info, TARGET, "source online", std::to_string(i));
        EXPECT_EQ(lines.dropped(), 5u);
        EXPECT_TRUE(logged_messages().empty());
    }
    const auto written = logged_messages();
    ASSERT_EQ(written.size(), RealtimeLog::CAPACITY);
    EXPECT_EQ(written.front(), "INFO source online source=0");
    EXPECT_EQ(written.back(), "INFO source online source=" + std::to_string(RealtimeLog::CAPACITY - 1));
}

}  // namespace
}  // namespace tessel
