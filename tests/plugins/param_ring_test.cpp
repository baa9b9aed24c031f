// Parameter ring: the window a lapped reader keeps, the 64-per-block limit, readers made late or side by side,
// and a writer racing a reader (run under TSan too) delivering every change once and never torn.
#include "plugins/param_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tessel {
namespace {

// Pushes numbered changes into a shared ring and drains them through readers that each keep their
// own position. One drain hands over a block of at most 64 changes through a callback and returns
// how many it took, so a backlog needs repeated drains. This helper keeps only the ids, in
// delivery order, which lets the tests spot gaps by number.
std::vector<std::uint32_t> drain_ids(ParamRingReader& reader) {
    std::vector<std::uint32_t> ids;
    reader.drain([&](std::uint32_t id, double) { ids.push_back(id); });
    return ids;
}

TEST(ParamRing, SixHundredChangesKeepTheLast512AndDeliver64PerBlock) {
    auto ring = std::make_shared<ParamRing>();
    ParamRingReader reader(ring);
    // Ids 1 to 600 overrun the 512 kept, so 1 to 88 are lost and reading resumes at 600 - 512 + 1
    // = 89; the first block of 64 then ends at 152.
    for (std::uint32_t n = 1; n <= 600; ++n) push_param_change(*ring, n, n * 0.5);
    const auto first = drain_ids(reader);
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.front(), 89u);
    EXPECT_EQ(first.back(), 152u);
    const auto second = drain_ids(reader);
    ASSERT_EQ(second.size(), 64u);
    EXPECT_EQ(second.front(), 153u);
    std::size_t rest = 0;
    // After two blocks 512 - 128 = 384 changes remain, which is six more full drains before an
    // empty one ends the loop.
    while (true) {
        const auto more = drain_ids(reader);
        if (more.empty()) break;
        rest += more.size();
        EXPECT_LE(more.size(), 64u);
    }
    EXPECT_EQ(64u + 64u + rest, 512u);
}

TEST(ParamRing, AReaderMadeLaterSeesOnlyNewChangesAndTwoReadersSeeEveryChange) {
    auto ring = std::make_shared<ParamRing>();
    for (std::uint32_t n = 0; n < 10; ++n) push_param_change(*ring, n, 1.0);
    ParamRingReader a(ring), b(ring);
    EXPECT_TRUE(drain_ids(a).empty());
    push_param_change(*ring, 42, 0.25);
    push_param_change(*ring, 43, 0.75);
    EXPECT_EQ(drain_ids(a), (std::vector<std::uint32_t>{42, 43}));
    EXPECT_EQ(drain_ids(b), (std::vector<std::uint32_t>{42, 43}));
    EXPECT_TRUE(drain_ids(a).empty());
}

TEST(ParamRing, ConcurrentWriterAndReaderNeverTearOrRepeat) {
    auto ring = std::make_shared<ParamRing>();
    ParamRingReader reader(ring);
    constexpr std::uint32_t COUNT = 200000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint32_t n = 1; n <= COUNT; ++n) push_param_change(*ring, n, double(n) * 3.0);
        done.store(true);
    });
    std::uint32_t last = 0;
    std::uint64_t taken = 0;
    bool torn = false, repeated = false;
    const auto check = [&](std::uint32_t id, double value) {
        // The value is derived from the id, so a pair mixed from two different writes shows up as
        // a mismatch.
        if (value != double(id) * 3.0) torn = true;
        // Ids must strictly rise but may skip, since a lapped reader loses old changes.
        if (id <= last) repeated = true;
        last = id;
        ++taken;
    };
    while (!done.load()) reader.drain(check);
    // The writer may have pushed more between the last drain and its done flag, so drain until
    // nothing is left before checking the newest id.
    while (reader.drain(check) > 0) {
    }
    writer.join();
    EXPECT_FALSE(torn);
    EXPECT_FALSE(repeated);
    EXPECT_EQ(last, COUNT);  // the newest change always arrives
    EXPECT_GT(taken, 0u);
}

}  // namespace
}  // namespace tessel
