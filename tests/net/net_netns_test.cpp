// Sender -> receiver over 127.0.0.1 inside a network namespace of the test's own, with datagrams dropped by the
// kernel (netem where the kernel has it, an iptables random-drop rule otherwise) at 5 % and 20 %, while a block
// thread pulls at real-time pace: losses are counted and concealed, nothing crashes, the buffer stays bounded.
#include <gtest/gtest.h>
#include <sched.h>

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

using namespace std::chrono_literals;

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class NetNamespace : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log::set_console(false);
        ready_ = ::unshare(CLONE_NEWNET) == 0 && run("ip link set lo up");
    }
    void SetUp() override { ASSERT_TRUE(ready_) << "cannot make a network namespace (needs CAP_SYS_ADMIN)"; }

    // Drops `percent` of the UDP datagrams on loopback; the method used is returned for the log.
    static std::string impose_loss(int percent) {
        run("tc qdisc del dev lo root");
        run("iptables -F INPUT");
        if (run("tc qdisc add dev lo root netem loss " + std::to_string(percent) + "% delay 2ms 1ms reorder 5%"))
            return "netem";
        const std::string p = std::to_string(double(percent) / 100.0);
        if (run("iptables -A INPUT -i lo -p udp -m statistic --mode random --probability " + p + " -j DROP"))
            return "iptables";
        return "";
    }
    static inline bool ready_ = false;
};

struct LossCase {
    int percent;
    NetCodec codec;
};

TEST_F(NetNamespace, LossIsConcealedAndTheBufferStaysBounded) {
    const LossCase cases[] = {{5, NetCodec::PcmI16}, {5, NetCodec::Opus}, {20, NetCodec::PcmI16}, {20, NetCodec::Opus}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.percent) + "% " + std::string(net_codec_name(c.codec)));
        const std::string method = impose_loss(c.percent);
        ASSERT_FALSE(method.empty()) << "neither netem nor iptables can drop datagrams here";
        test::IoThread io;
        NetReceivers receivers(io.executor());
        NetSenders senders(io.executor());
        const std::uint16_t port = 5004;
        auto rx = receivers.start("rx", port);
        auto source = attach_stream_source(*rx->registry(), 48000, true);
        auto tx = senders.get_or_start("tx", {*parse_socket_address("127.0.0.1", port), c.codec, 64000,
                                              OpusApplication::Audio});
        auto ring = new_sample_ring(96000);
        SampleRingProducer writer = std::move(ring.first);
        std::vector<SampleRingConsumer> rings;
        rings.push_back(std::move(ring.second));
        set_net_sender_rings(*tx, std::move(rings));

        // Eight seconds: the sender's ring is fed and the source pulled one 1024-frame block per period.
        const auto period = std::chrono::nanoseconds(1'000'000'000LL * 1024 / 48000);
        std::vector<float> block(1024), out(1024);
        std::size_t blocks = 0, silent_blocks = 0;
        std::size_t max_level = 0;
        double phase = 0.0;
        auto next = std::chrono::steady_clock::now();
        const std::size_t total = 8 * 48000 / 1024;
        for (std::size_t b = 0; b < total; ++b) {
            for (auto& x : block) {
                x = 0.5f * float(std::sin(phase));
                phase += 2 * std::numbers::pi * 440.0 / 48000.0;
            }
            writer.write(block.data(), block.size());
            pull_stream_block(source, out);
            for (float x : out) ASSERT_TRUE(std::isfinite(x));
            if (b > total / 4) {
                ++blocks;
                double e = 0;
                for (float x : out) e += double(x) * x;
                if (std::sqrt(e / 1024) < 0.05) ++silent_blocks;
                max_level = std::max(max_level, stream_lane_level(source, "0").value_or(0));
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
        const auto st = rx->stats();
        const auto sent = tx->stats().packets;
        const std::string summary = "loss by " + method + ": sent " + std::to_string(sent) + ", received " +
                     std::to_string(st.packets) + ", lost " + std::to_string(st.lost) + ", silent blocks " +
                     std::to_string(silent_blocks) + " of " + std::to_string(blocks) + ", deepest lane " +
                     std::to_string(max_level) + ", target " + std::to_string(source.target());
        std::printf("%s\n", summary.c_str());
        SCOPED_TRACE(summary);
        ASSERT_GT(sent, 0u);
        const double loss = 1.0 - double(st.packets) / double(sent);
        EXPECT_NEAR(loss, c.percent / 100.0, 0.05);
        // Losses are seen in the sequence numbers (a run of over 51 would reset instead; not at these rates).
        EXPECT_GT(st.lost, 0u);
        EXPECT_LE(st.lost, sent - st.packets);
        // Concealed: lost frames do not turn into dropped-out blocks, except a few at 20 %.
        EXPECT_LE(silent_blocks, c.percent == 5 ? blocks / 50 : blocks / 10);
        // Bounded: never beyond the largest target plus a few blocks.
        EXPECT_LE(max_level, LAN_STREAM_JITTER.maximum_target + 4 * 1024);
        EXPECT_LE(source.target(), LAN_STREAM_JITTER.maximum_target);
    }
    run("tc qdisc del dev lo root");
    run("iptables -F INPUT");
}

}  // namespace
}  // namespace tessel::net
