// The network sender: frames per tick from the channel rings (independent sequences, restart on new rings,
// nothing for empty rings), reuse and replacement by configuration, and real datagrams checked by a Python
// receiver on 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/failure_streak.h"
#include "core/log.h"
#include "net/net_sender.h"
#include "net_test_support.h"

namespace tessel::net {
namespace {

using namespace std::chrono_literals;

NetSenderConfig config(NetCodec codec, std::uint16_t port = 5004, std::uint32_t bitrate = 64000) {
    return NetSenderConfig{*parse_socket_address("127.0.0.1", port), codec, bitrate, OpusApplication::Audio};
}

struct Rings {
    std::vector<SampleRingProducer> writers;
    std::vector<SampleRingConsumer> readers;
    explicit Rings(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            auto [w, r] = new_sample_ring(96000);
            writers.push_back(std::move(w));
            readers.push_back(std::move(r));
        }
    }
    void write(std::size_t channel, std::size_t n, float value) {
        std::vector<float> x(n, value);
        writers[channel].write(x.data(), n);
    }
};

int seq(const std::vector<std::uint8_t>& f) { return (f[2] << 8) | f[3]; }

TEST(NetSenderTest, EachTickFramesEveryChannelWithItsOwnSequence) {
    NetSender sender(config(NetCodec::PcmI16));
    Rings rings(2);
    set_net_sender_rings(sender, std::move(rings.readers));
    NetSenderTick tick;
    EXPECT_TRUE(tick.collect(sender).empty());  // nothing buffered: nothing sent, no silence made up

    rings.write(0, 1024, 0.5f);
    rings.write(1, 1024, -0.5f);
    auto& frames = tick.collect(sender);
    ASSERT_EQ(frames.size(), 2u);  // floor(1024 / 600) per channel
    EXPECT_EQ(frames[0][1], 0);
    EXPECT_EQ(frames[1][1], 1);
    EXPECT_EQ(seq(frames[0]), 0);
    EXPECT_EQ(seq(frames[1]), 0);
    EXPECT_EQ(frames[0].size(), 1204u);
    rings.write(0, 1024, 0.5f);
    rings.write(1, 1024, -0.5f);
    auto& more = tick.collect(sender);  // 424 pending + 1024 = 2 frames each
    ASSERT_EQ(more.size(), 4u);
    EXPECT_EQ(seq(more[0]), 1);
    EXPECT_EQ(seq(more[1]), 2);
    EXPECT_EQ(more[2][1], 1);
    EXPECT_EQ(seq(more[3]), 2);

    // New rings (a pipeline rebuild): every stream starts again at 0 with nothing pending.
    Rings fresh(1);
    set_net_sender_rings(sender, std::move(fresh.readers));
    fresh.write(0, 600, 0.1f);
    auto& after = tick.collect(sender);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(seq(after[0]), 0);
}

TEST(NetSenderTest, SameConfigurationKeepsTheSenderAndAChangeReplacesIt) {
    test::IoThread io;
    NetSenders senders(io.executor());
    auto a = senders.get_or_start("tx", config(NetCodec::Opus, 5004, 64000));
    EXPECT_EQ(senders.get_or_start("tx", config(NetCodec::Opus, 5004, 64000)), a);
    auto b = senders.get_or_start("tx", config(NetCodec::Opus, 5004, 96000));
    EXPECT_NE(b, a);
    EXPECT_EQ(senders.stats("tx"), (NetSenderStats{0, 0}));
    EXPECT_FALSE(senders.stats("nobody"));
    EXPECT_EQ(to_json(NetSenderStats{1204, 1}).dump(), R"({"bytes":1204,"packets":1})");
}

TEST(NetSenderTest, SendersOfNodesLeftOutOfTheGraphStopAndGo) {
    test::IoThread io;
    NetSenders senders(io.executor());
    auto kept = senders.get_or_start("kept", config(NetCodec::Opus, 5004, 64000));
    std::weak_ptr<NetSender> deleted = senders.get_or_start("deleted", config(NetCodec::Opus, 5005, 64000));
    senders.retain({"kept"});
    EXPECT_TRUE(senders.stats("kept"));
    EXPECT_FALSE(senders.stats("deleted"));
    // Its task ended and released it (with the socket): nothing holds the sender any more.
    EXPECT_TRUE(test::wait_until([&] { return deleted.expired(); }, std::chrono::seconds(10)));
    EXPECT_EQ(senders.get_or_start("kept", config(NetCodec::Opus, 5004, 64000)), kept);
}

TEST(NetSenderTest, PythonReceiverChecksTheDatagrams) {
    for (const char* codec_name : {"pcm-f32", "pcm-i16", "opus"}) {
        SCOPED_TRACE(codec_name);
        const NetCodec codec = std::string(codec_name) == "pcm-f32"   ? NetCodec::PcmF32
                               : std::string(codec_name) == "pcm-i16" ? NetCodec::PcmI16
                                                                      : NetCodec::Opus;
        const std::uint16_t port = test::free_udp_port();
        const std::size_t frame = codec == NetCodec::PcmF32 ? 300 : codec == NetCodec::PcmI16 ? 600 : 960;
        const std::size_t per_channel = 20;  // frames
        test::PythonScript listener(test::tests_dir() + "/net/net_frame_listener.py",
                                    {std::to_string(port), codec_name, "2", std::to_string(per_channel)});
        ASSERT_EQ(listener.line(), "listening");  // bound: nothing sent from here on can miss it
        test::IoThread io;
        NetSenders senders(io.executor());
        auto sender = senders.get_or_start("tx", config(codec, port));
        Rings rings(2);
        set_net_sender_rings(*sender, std::move(rings.readers));
        // A ramp per channel so the listener can check order and content.
        for (std::size_t ch = 0; ch < 2; ++ch) {
            std::vector<float> x(frame * per_channel);
            for (std::size_t i = 0; i < x.size(); ++i)
                x[i] = float(0.5 * std::sin(2 * 3.14159265358979 * (440.0 + 220.0 * double(ch)) * double(i) / 48000.0));
            rings.writers[ch].write(x.data(), x.size());
        }
        const auto out = listener.finish();
        ASSERT_TRUE(out) << "listener failed";
        const auto r = nlohmann::json::parse(*out);
        EXPECT_EQ(r["frames"], 2 * per_channel);
        EXPECT_EQ(r["errors"], nlohmann::json::array());
        ASSERT_TRUE(test::wait_until([&] { return sender->stats().packets == 2 * per_channel; }, 10s));
        EXPECT_EQ(sender->stats().bytes, r["bytes"].get<std::uint64_t>());
    }
}

// A target every datagram fails for (the limited broadcast address without SO_BROADCAST is refused with EACCES,
// as an unreachable network is): the log gets the first failure and then only powers of two, not a line per
// datagram that would wipe the log ring within seconds.
TEST(NetSenderTest, AFailingTargetIsLoggedAtPowersOfTwoNotPerDatagram) {
    tessel::log::clear_logs();
    test::IoThread io;
    NetSenders senders(io.executor());
    NetSenderConfig failing = config(NetCodec::PcmI16);
    failing.target = *parse_socket_address("255.255.255.255", 5004);
    auto sender = senders.get_or_start("tx", failing);
    Rings rings(1);
    set_net_sender_rings(*sender, std::move(rings.readers));
    rings.write(0, 600 * 100, 0.25f);  // 100 datagrams in one tick

    const auto failure_lines = [] {
        std::vector<std::string> lines;
        for (const auto& entry : tessel::log::get_logs())
            if (entry.message.rfind("net sender send failed", 0) == 0) lines.push_back(entry.message);
        return lines;
    };
    ASSERT_TRUE(test::wait_until(
        [&] {
            const auto lines = failure_lines();
            return !lines.empty() && lines.back().find("failures=64") != std::string::npos;
        },
        10s))
        << failure_lines().size() << " lines";
    const auto lines = failure_lines();
    ASSERT_EQ(lines.size(), 7u);  // 1, 2, 4, ..., 64
    EXPECT_NE(lines.front().find("failures=1"), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find("error="), std::string::npos) << lines.front();
    EXPECT_EQ(sender->stats().packets, 0u);
}

TEST(NetSenderTest, AFailureStreakCountsAtPowersOfTwoAndEndsOnce) {
    FailureStreak streak;
    EXPECT_FALSE(streak.succeed());  // no run, no "working again" line
    std::vector<std::uint64_t> logged;
    for (int i = 0; i < 100; ++i)
        if (streak.fail()) logged.push_back(streak.count());
    EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 64}));
    EXPECT_EQ(streak.succeed(), 100u);
    EXPECT_FALSE(streak.succeed());
    EXPECT_TRUE(streak.fail());  // a new run starts from one
    EXPECT_EQ(streak.count(), 1u);
}

}  // namespace
}  // namespace tessel::net
