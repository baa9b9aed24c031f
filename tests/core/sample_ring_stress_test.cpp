// Two threads move 10^8 samples through a small ring; order must survive every wrap (run under TSan too).
#include "core/sample_ring.h"
#include "core/spsc_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tessel {
namespace {

// Called when a side found nothing to do: spins a little, then sleeps so that the other side can run when both
// share a core. A yield would not do: the scheduler may then give the rest of the slice to any other busy thread,
// and on a loaded two-core machine every hand-over cost a whole slice (the queue test ran for minutes).
void wait_for_other_side(int& idle) {
    if (++idle < 1024) return;
    idle = 0;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
}

TEST(SampleRingStress, HundredMillionSamplesArriveInOrder) {
    constexpr std::uint64_t total = 100'000'000;
    auto [prod, cons] = new_sample_ring(4096 + 6);  // capacity not a power of two, so wraps land anywhere
    std::thread producer([&prod = prod] {
        std::vector<float> block(1000);
        std::uint64_t sent = 0;
        std::uint32_t value = 0;
        while (sent < total) {
            const std::size_t n = std::min<std::uint64_t>(block.size(), total - sent);
            for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>((value + i) & 0xFFFFFF);
            std::size_t done = 0;
            int idle = 0;
            while (done < n) {
                const std::size_t wrote = prod.write(block.data() + done, n - done);
                if (wrote == 0) wait_for_other_side(idle);
                done += wrote;
            }
            sent += n;
            value += static_cast<std::uint32_t>(n);
        }
    });
    std::vector<float> out(777);
    std::uint64_t got = 0, errors = 0;
    std::uint32_t expect = 0;
    int idle = 0;
    while (got < total) {
        const std::size_t n = cons.read(out.data(), out.size());
        if (n == 0) wait_for_other_side(idle);
        for (std::size_t i = 0; i < n; ++i) {
            if (out[i] != static_cast<float>(expect & 0xFFFFFF)) ++errors;
            ++expect;
        }
        got += n;
    }
    producer.join();
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(got, total);
}

TEST(SampleRingStress, QueueHandsElementsAcrossThreadsInOrder) {
    auto [prod, cons] = new_spsc_queue<std::vector<int>>(2);
    constexpr int count = 200'000;
    std::thread producer([&prod = prod] {
        for (int i = 0; i < count; ++i) {
            std::vector<int> v{i, i + 1};
            int idle = 0;
            while (!prod.try_push(v)) wait_for_other_side(idle);
        }
    });
    int expect = 0, errors = 0, idle = 0;
    while (expect < count) {
        if (auto v = cons.try_pop()) {
            if ((*v)[0] != expect) ++errors;  // counted: returning early would leave the writer thread unjoined
            ++expect;
        } else {
            wait_for_other_side(idle);
        }
    }
    producer.join();
    EXPECT_EQ(errors, 0);
}

}  // namespace
}  // namespace tessel
