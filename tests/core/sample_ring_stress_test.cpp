// Two threads move 10^8 samples through a small ring; order must survive every wrap (run under TSan too).
#include "core/sample_ring.h"
#include "core/spsc_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tessel {
namespace {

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
            while (done < n) done += prod.write(block.data() + done, n - done);
            sent += n;
            value += static_cast<std::uint32_t>(n);
        }
    });
    std::vector<float> out(777);
    std::uint64_t got = 0, errors = 0;
    std::uint32_t expect = 0;
    while (got < total) {
        const std::size_t n = cons.read(out.data(), out.size());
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
            while (!prod.try_push(v)) std::this_thread::yield();
        }
    });
    int expect = 0;
    while (expect < count) {
        if (auto v = cons.try_pop()) {
            ASSERT_EQ((*v)[0], expect);
            ++expect;
        }
    }
    producer.join();
}

}  // namespace
}  // namespace tessel
