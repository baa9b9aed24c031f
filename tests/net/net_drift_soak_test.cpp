// Ten minutes of a sender whose clock runs 0.1 % fast, on a simulated clock: the sender's ring, its 20 ms ticks,
// the frames, the receiver and a source pulled once per block, with no socket and no scheduler in between, so the
// result depends on the jitter control alone. The drift ratio absorbs the difference and the buffer stays near
// its target without an underrun. (The same path over real UDP is covered, with loss, by the netns suite.)
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/log.h"
#include "net/net_receiver.h"
#include "net/net_sender.h"
#include "streams/stream_source.h"

namespace tessel::net {
namespace {

void soak(NetCodec codec, double speed, double seconds) {
    log::set_console(false);
    NetReceiver receiver(5004);
    auto source = receiver.registry()->attach_stream_source(48000, true);
    NetSender sender({*parse_socket_address("127.0.0.1", 5004), codec, 64000, OpusApplication::Audio});
    auto ring = new_sample_ring(96000);
    std::vector<SampleRingConsumer> rings;
    rings.push_back(std::move(ring.second));
    set_net_sender_rings(sender, std::move(rings));
    NetSenderTick tick;

    const std::size_t total = std::size_t(seconds * 48000.0 / 1024.0);
    const std::size_t settle = 60 * 48000 / 1024;  // the first minute
    std::vector<float> in(2048), out(1024);
    double owed = 0.0, phase = 0.0, since_tick = 0.0, ratio_sum = 0.0;
    std::size_t measured = 0, far = 0, silent = 0;
    double worst = 0.0;
    for (std::size_t b = 0; b < total; ++b) {
        owed += 1024.0 * speed;
        const auto n = std::size_t(owed);
        owed -= double(n);
        for (std::size_t i = 0; i < n; ++i) {
            in[i] = 0.5f * float(std::sin(phase));
            phase += 2 * std::numbers::pi * 440.0 / 48000.0;
        }
        ring.first.write(in.data(), n);
        // The sender's 20 ms ticks, on its own (faster) clock.
        for (since_tick += 1024.0 * speed; since_tick >= 960.0; since_tick -= 960.0)
            for (const auto& frame : tick.collect(sender)) receiver.handle_datagram(frame);
        source.pull_stream_block(out);
        if (b >= settle) {
            ++measured;
            ratio_sum += source.ratio();
            const double off = std::abs(double(source.lane_level("0").value_or(0)) - double(source.target()));
            worst = std::max(worst, off);
            // Proportional steering sits 240 + 1000 samples off the target at 0.1 %, plus a block and a frame.
            if (off > 1240.0 + 1024.0 + 960.0) ++far;
            if (out[1023] == 0.0f) ++silent;
        }
    }
    const double mean_ratio = ratio_sum / double(measured);
    std::printf("soak %s %.0f s at %.3fx: mean ratio %.6f, target %u, worst distance %.0f, far %zu, silent %zu of %zu\n",
                std::string(net_codec_name(codec)).c_str(), seconds, speed, mean_ratio, source.target(), worst, far,
                silent, measured);
    EXPECT_NEAR(mean_ratio, 1.0 / speed, 0.0002);
    EXPECT_EQ(far, 0u);
    EXPECT_EQ(silent, 0u);
    EXPECT_EQ(receiver.stats().lost, 0u);
    EXPECT_GE(source.target(), LAN_STREAM_JITTER.minimum_target);
    EXPECT_LT(source.target(), LAN_STREAM_JITTER.maximum_target);
}

TEST(NetDriftSoak, FastSenderForTenMinutes) { soak(NetCodec::PcmF32, 1.001, 600.0); }
TEST(NetDriftSoak, SlowOpusSenderForTenMinutes) { soak(NetCodec::Opus, 0.999, 600.0); }

}  // namespace
}  // namespace tessel::net
