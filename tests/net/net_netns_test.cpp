// Sender -> receiver over 127.0.0.1 inside a network namespace of the test's own, with datagrams dropped by the
// kernel (netem where the kernel has it, an iptables random-drop rule otherwise) at 5 % and 20 %, while a block
// thread pulls at real-time pace: losses are counted and concealed, nothing crashes, the buffer stays bounded.
// On a loaded machine the sending side (this loop's writes, the sender's ticks) can fall behind real time; the
// silence that follows is told apart from the receiver's by how far the sender was behind when it was pulled.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "net/net_audio_frame.h"
#include "net/net_receiver.h"
#include "net/net_sender.h"
#include "net_test_support.h"
#include "streams/stream_source.h"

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

// One pulled block: silent or not, and how many samples the sending side was behind real time when it was pulled.
struct Pull {
    bool silent;
    std::uint64_t lag;
};

// The sending side is late when it is further behind real time than its own pace explains: the block just written,
// one 20 ms tick of the sender and one frame waiting in its encoder, and one tick to spare.
constexpr std::uint64_t LATE_SENDER_LAG = 1024 + 3 * 960;

struct SilenceTally {
    std::size_t receivers = 0;    // silent blocks while the sender kept pace: the receiver's
    std::size_t late_sender = 0;  // silent blocks of runs that began while the sender was late
};

// Counts silent blocks run by run. A run of silent blocks (with the two blocks before it, where an underrun fades out)
// during which the sending side fell behind real time is the sender's: the receiver cannot play what was not sent,
// and after such an underrun it primes its buffer again. Every other silent block is the receiver's.
SilenceTally tally_silence(const std::vector<Pull>& pulls, std::uint64_t late_lag) {
    SilenceTally t;
    for (std::size_t i = 0; i < pulls.size();) {
        if (!pulls[i].silent) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < pulls.size() && pulls[end].silent) ++end;
        bool late = false;
        for (std::size_t k = i >= 2 ? i - 2 : 0; k < end; ++k) late = late || pulls[k].lag > late_lag;
        (late ? t.late_sender : t.receivers) += end - i;
        i = end;
    }
    return t;
}

TEST(SilenceTally, RunsNearALateSenderAreTheSendersAndTheRestTheReceivers) {
    struct Case {
        const char* name;
        std::string blocks;  // per block: '.' sound, 's' silent, 'L' sound while the sender was late, 'S' both
        std::size_t receivers, late_sender;
    };
    const Case cases[] = {
        {"no silence", "....L...", 0, 0},
        {"silence with the sender on time", "..ss..s.", 3, 0},
        {"an underrun after the sender fell behind, and the priming after it", "..L.sss..", 0, 3},
        {"late at the run's second block", "..sS..", 0, 2},
        {"late three blocks before the run", "L...ss", 2, 0},
        {"one late run, one on time", ".L.ss....ss", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Pull> pulls;
        for (const char k : c.blocks) pulls.push_back({k == 's' || k == 'S', k == 'L' || k == 'S' ? 5000u : 1000u});
        const SilenceTally t = tally_silence(pulls, LATE_SENDER_LAG);
        EXPECT_EQ(t.receivers, c.receivers);
        EXPECT_EQ(t.late_sender, c.late_sender);
    }
}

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
        auto source = rx->registry()->attach_stream_source(48000, true);
        auto tx = senders.get_or_start("tx", {*parse_socket_address("127.0.0.1", port), c.codec, 64000,
                                              OpusApplication::Audio});
        auto ring = new_sample_ring(96000);
        SampleRingProducer writer = std::move(ring.first);
        std::vector<SampleRingConsumer> rings;
        rings.push_back(std::move(ring.second));
        set_net_sender_rings(*tx, std::move(rings));

        // Eight seconds paced by the test's own deadline clock: block b is written to the sender's ring and one
        // block pulled from the source at start + b periods; a loop that wakes late catches up at once.
        const auto period = std::chrono::nanoseconds(1'000'000'000LL * 1024 / 48000);
        const std::size_t frame = net_codec_frame_samples(c.codec);
        std::vector<float> block(1024), out(1024);
        std::vector<Pull> pulls;
        std::size_t max_level = 0, untrimmed_blocks = 0;
        double phase = 0.0;
        const auto start = std::chrono::steady_clock::now();
        const std::size_t total = 8 * 48000 / 1024;
        for (std::size_t b = 0; b < total; ++b) {
            std::this_thread::sleep_until(start + b * period);
            for (auto& x : block) {
                x = 0.5f * float(std::sin(phase));
                phase += 2 * std::numbers::pi * 440.0 / 48000.0;
            }
            writer.write(block.data(), block.size());
            source.pull_stream_block(out);
            for (float x : out) ASSERT_TRUE(std::isfinite(x));
            // How far the sending side was behind real time at this pull: the samples due by now against those
            // the sender had sent.
            const auto now = std::chrono::steady_clock::now();
            const auto due = std::uint64_t((now - start) / period + 1) * 1024;
            const auto sent = tx->stats().packets * frame;
            const std::uint64_t lag = due > sent ? due - sent : 0;
            if (b > total / 4) {
                double e = 0;
                for (float x : out) e += double(x) * x;
                pulls.push_back({std::sqrt(e / 1024) < 0.05, lag});
                // The lane may hold a burst (the sender catching up after it fell behind) up to the depth where
                // the next pull trims it back to the target.
                const std::size_t level = source.lane_level("0").value_or(0);
                max_level = std::max(max_level, level);
                const std::uint64_t t = source.target();
                const std::uint64_t trim_at = std::max(2 * t, LAN_STREAM_JITTER.trim_headroom + t);
                if (level > trim_at + 4 * 1024) ++untrimmed_blocks;
            }
        }
        const SilenceTally silence = tally_silence(pulls, LATE_SENDER_LAG);
        const std::size_t blocks = pulls.size(), silent_blocks = silence.receivers;
        const auto st = rx->stats();
        const auto sent = tx->stats().packets;
        const std::string summary = "loss by " + method + ": sent " + std::to_string(sent) + ", received " +
                     std::to_string(st.packets) + ", lost " + std::to_string(st.lost) + ", silent blocks " +
                     std::to_string(silent_blocks) + " of " + std::to_string(blocks) + " (" +
                     std::to_string(silence.late_sender) + " more after the sender fell behind)" + ", deepest lane " +
                     std::to_string(max_level) + ", target " + std::to_string(source.target());
        std::printf("%s\n", summary.c_str());
        SCOPED_TRACE(summary);
        ASSERT_GT(sent, 0u);
        // The qdisc drops each datagram on its own with the set chance, so the share lost is a binomial draw over
        // the frames sent: about 400 Opus frames leave 2 points of spread at 20 %, and a fixed 5-point margin
        // failed about one run in a hundred. 4.5 spreads (a false failure in about 150,000 runs), at least 5 points.
        const double loss = 1.0 - double(st.packets) / double(sent);
        const double p = c.percent / 100.0;
        EXPECT_NEAR(loss, p, std::max(0.05, 4.5 * std::sqrt(p * (1 - p) / double(sent))));
        // Losses are seen in the sequence numbers (a run of over 51 would reset instead; not at these rates).
        EXPECT_GT(st.lost, 0u);
        EXPECT_LE(st.lost, sent - st.packets);
        // Concealed: lost frames do not turn into dropped-out blocks, except a few at 20 %.
        EXPECT_LE(silent_blocks, c.percent == 5 ? blocks / 50 : blocks / 10);
        // Bounded: never a few blocks beyond the depth at which the receiver trims, the target stays in range.
        EXPECT_EQ(untrimmed_blocks, 0u);
        EXPECT_LE(source.target(), LAN_STREAM_JITTER.maximum_target);
    }
    run("tc qdisc del dev lo root");
    run("iptables -F INPUT");
}

}  // namespace
}  // namespace tessel::net
