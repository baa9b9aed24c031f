// Ten minutes of a sender whose clock runs 0.1 % fast, over UDP on 127.0.0.1 into a receiver whose source is
// pulled at real-time pace: the drift ratio absorbs the difference and the buffer stays near its target.
// TESSEL_SOAK_SECONDS shortens the run for a local check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include "core/log.h"
#include "net/net_receiver.h"
#include "net/net_sender.h"
#include "net/stream_source.h"
#include "net_test_support.h"

namespace tessel::net {
namespace {

TEST(NetDriftSoak, FastSenderForTenMinutesStaysNearTheTarget) {
    log::set_console(false);
    const char* env = std::getenv("TESSEL_SOAK_SECONDS");
    const double seconds = env ? std::atof(env) : 600.0;
    test::IoThread io;
    const std::uint16_t port = test::free_udp_port();
    NetReceivers receivers(io.executor());
    NetSenders senders(io.executor());
    auto rx = receivers.start("rx", port);
    auto source = attach_stream_source(*rx->registry(), 48000, true);
    auto tx = senders.get_or_start("tx", {*parse_socket_address("127.0.0.1", port), NetCodec::PcmF32, 0,
                                          OpusApplication::Audio});
    auto ring = new_sample_ring(96000);
    std::vector<SampleRingConsumer> rings;
    rings.push_back(std::move(ring.second));
    set_net_sender_rings(*tx, std::move(rings));

    const double speed = 1.001;
    const auto period = std::chrono::nanoseconds(1'000'000'000LL * 1024 / 48000);
    const std::size_t total = std::size_t(seconds * 48000.0 / 1024.0);
    const std::size_t settle = std::min<std::size_t>(total / 5, 60 * 48000 / 1024);
    std::vector<float> in(2048), out(1024);
    double owed = 0.0, phase = 0.0, ratio_sum = 0.0;
    std::size_t measured = 0, far = 0, silent = 0;
    auto next = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < total; ++b) {
        owed += 1024.0 * speed;
        const auto n = std::size_t(owed);
        owed -= double(n);
        for (std::size_t i = 0; i < n; ++i) {
            in[i] = 0.5f * float(std::sin(phase));
            phase += 2 * std::numbers::pi * 440.0 / 48000.0;
        }
        ring.first.write(in.data(), n);
        pull_stream_block(source, out);
        if (b >= settle) {
            ++measured;
            ratio_sum += source.ratio();
            const auto level = double(stream_lane_level(source, "0").value_or(0));
            // Proportional steering sits 240 + 1000 samples off the target at 0.1 %, plus a block and a tick.
            if (std::abs(level - double(source.target())) > 1240.0 + 1024.0 + 960.0) ++far;
            if (out[1023] == 0.0f) ++silent;
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    const double mean_ratio = ratio_sum / double(measured);
    std::printf("soak %.0f s: mean ratio %.6f, target %u, blocks far from target %zu, silent %zu of %zu, lost %llu\n",
                seconds, mean_ratio, source.target(), far, silent, measured,
                static_cast<unsigned long long>(rx->stats().lost));
    EXPECT_NEAR(mean_ratio, 1.0 / speed, 0.0003);
    EXPECT_LE(far, measured / 100);
    EXPECT_LE(silent, measured / 100);
    EXPECT_LT(source.target(), LAN_STREAM_JITTER.maximum_target);
}

}  // namespace
}  // namespace tessel::net
