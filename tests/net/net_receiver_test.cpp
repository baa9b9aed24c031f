// The network receiver datagram by datagram (sequence rules, concealment, resets, refused datagrams, statistics,
// idle expiry), then on a real UDP socket fed by a Python injector on 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <random>
#include <thread>

#include "net/net_receiver.h"
#include "net_test_support.h"
#include "streams/stream_source.h"

namespace tessel::net {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> pcm_frame(std::uint8_t index, std::uint16_t seq, std::size_t samples = 600,
                                    std::int16_t value = 1000) {
    std::vector<std::uint8_t> d{1, index, std::uint8_t(seq >> 8), std::uint8_t(seq & 0xff)};
    for (std::size_t i = 0; i < samples; ++i) {
        d.push_back(std::uint8_t(std::uint16_t(value) & 0xff));
        d.push_back(std::uint8_t(std::uint16_t(value) >> 8));
    }
    return d;
}

struct ReceiverHarness {
    NetReceiver receiver{5004, 2};
    StreamSource source = receiver.registry()->attach_stream_source(48000, true);
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    void send(std::uint8_t index, std::uint16_t seq) { receiver.handle_datagram(pcm_frame(index, seq), now); }
    std::size_t level(std::uint8_t index = 0) {
        return source.lane_level(std::to_string(index)).value_or(0);
    }
};

TEST(NetReceiverTest, SequenceRules) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> sequences;
        std::uint64_t lost;
        std::size_t level;  // samples in the lane of stream 0 afterwards
    };
    const Case cases[] = {
        {"first and next", {40000, 40001}, 0, 1200},
        {"one missing", {10, 12}, 1, 1800},
        {"gap of 51 is concealed", {10, 61}, 50, 600 + 51 * 600},
        {"gap of 52 resets", {10, 62}, 0, 0},
        {"wrap", {65535, 0}, 0, 1200},
        {"duplicate and old dropped", {100, 100, 10, 101}, 0, 1200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverHarness h;
        for (auto s : c.sequences) h.send(0, s);
        EXPECT_EQ(h.receiver.stats().lost, c.lost);
        EXPECT_EQ(h.receiver.stats().packets, c.sequences.size());
        EXPECT_EQ(h.level(), c.level);
    }
}

TEST(NetReceiverTest, TwentyFiveLateDatagramsInARowResetTheStream) {
    ReceiverHarness h;
    h.send(0, 100);
    for (int i = 0; i < 24; ++i) h.send(0, 50);
    EXPECT_EQ(h.receiver.channel_count(), 1u);
    h.send(0, 101);  // a good one in between starts the count again
    for (int i = 0; i < 24; ++i) h.send(0, 50);
    EXPECT_EQ(h.receiver.channel_count(), 1u);
    h.send(0, 50);  // the 25th in a row
    EXPECT_EQ(h.receiver.channel_count(), 0u);
    EXPECT_FALSE(h.source.lane_level("0"));
    h.send(0, 7);  // a new stream starts from whatever comes next
    EXPECT_EQ(h.receiver.channel_count(), 1u);
    EXPECT_EQ(h.level(), 600u);
}

TEST(NetReceiverTest, RefusedDatagramsChangeNoCounter) {
    ReceiverHarness h;
    const std::vector<std::vector<std::uint8_t>> bad{{}, {1}, {0, 0, 0}, {3, 0, 0, 0, 1, 2}, {255, 1, 2, 3}};
    for (const auto& d : bad) h.receiver.handle_datagram(d, h.now);
    EXPECT_EQ(h.receiver.stats(), (NetReceiverStats{0, 0, 0, 0, 60}));
    EXPECT_EQ(h.receiver.dropped(), bad.size());
}

TEST(NetReceiverTest, StatisticsReportChannelsAndBuffer) {
    NetReceiver r(5004, 4);
    EXPECT_EQ(to_json(r.stats()).dump(), R"({"bytes":0,"packets":0,"lost":0,"channels":0,"bufferMs":0,"clamped":0})");
    r.handle_datagram(pcm_frame(3, 0));
    EXPECT_EQ(r.stats().channels, 4u);
    r.handle_datagram(pcm_frame(0, 0));
    auto source = r.registry()->attach_stream_source(48000, true);
    EXPECT_EQ(to_json(r.stats()).dump(), R"({"bytes":2408,"packets":2,"lost":0,"channels":4,"bufferMs":60,"clamped":0})");
}

TEST(NetReceiverTest, SilentStreamsExpire) {
    ReceiverHarness h;
    h.send(0, 1);
    h.send(1, 1);
    h.now += 6s;
    h.send(1, 2);
    h.now += 5s;
    h.send(1, 3);  // stream 0 has been silent for 11 s
    EXPECT_EQ(h.receiver.channel_count(), 1u);
    EXPECT_FALSE(h.source.lane_level("0"));
    EXPECT_EQ(h.level(1), 1800u);
}

// Random and mutated datagrams: never a crash, never a non-finite sample, at most 256 streams.
TEST(NetReceiverTest, HostileDatagramsAreSurvived) {
    ReceiverHarness h;
    std::mt19937 rng(7);
    std::vector<float> block(2048);
    for (int i = 0; i < 4000; ++i) {
        std::vector<std::uint8_t> d(rng() % 1500);
        for (auto& b : d) b = std::uint8_t(rng());
        if (d.size() > 0 && i % 2) d[0] = std::uint8_t(rng() % 3);
        h.receiver.handle_datagram(d, h.now);
        if (i % 200 == 0) {
            h.source.pull_stream_block(block);
            for (float x : block) ASSERT_TRUE(std::isfinite(x));
        }
    }
    EXPECT_LE(h.receiver.channel_count(), 256u);
    EXPECT_GT(h.receiver.dropped(), 0u);
}

// A datagram longer than one frame of its codec is refused (counted as dropped, never decoded); samples beyond the
// magnitude bound are clamped, and the statistics count the frames that needed it.
TEST(NetReceiverTest, OversizedFramesAreRefusedAndLoudOnesClampedAndCounted) {
    ReceiverHarness h;
    h.receiver.handle_datagram(pcm_frame(0, 0, 601), h.now);
    EXPECT_EQ(h.receiver.dropped(), 1u);
    EXPECT_EQ(h.receiver.stats().packets, 0u);
    std::vector<std::uint8_t> loud{0, 0, 0, 0};
    for (int i = 0; i < 300; ++i) {
        const float x = i % 2 ? 3.0f : -56156.0f;
        const auto* b = reinterpret_cast<const std::uint8_t*>(&x);
        loud.insert(loud.end(), b, b + 4);
    }
    h.receiver.handle_datagram(loud, h.now);
    h.send(0, 1);
    EXPECT_EQ(h.receiver.stats().clamped, 1u);
    EXPECT_EQ(to_json(h.receiver.stats())["clamped"], 1u);
}

// Any host can send to the port: a stream index the node has no channel for is never opened (nor more than
// NET_RECEIVER_MAX_STREAMS of them), yet it is reported as heard, so the node learns how many channels arrive.
TEST(NetReceiverTest, StreamIndexesBeyondTheNodesChannelsAreHeardButNotOpened) {
    struct Case {
        const char* name;
        std::uint32_t channels;
        std::vector<std::uint8_t> indexes;
        std::size_t opened;
        std::uint32_t reported;
    };
    const Case cases[] = {
        {"one channel", 1, {0, 1}, 1, 2},
        {"two channels", 2, {0, 1, 2, 255}, 2, 256},
        {"more channels than any node may open", 1000, {0, 63, 64, 200}, 2, 201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetReceiver r(5004, c.channels);
        for (const auto index : c.indexes) r.handle_datagram(pcm_frame(index, 0));
        EXPECT_EQ(r.channel_count(), c.opened);
        EXPECT_EQ(r.dropped(), c.indexes.size() - c.opened);
        EXPECT_EQ(r.stats().packets, c.indexes.size());
        EXPECT_EQ(r.stats().channels, c.reported);
    }
    // The node grows to what it heard: the next datagram of the new channel opens it. Fewer channels after a
    // rebuild: the streams beyond them go at once.
    ReceiverHarness h;  // two channels
    h.send(2, 0);
    EXPECT_EQ(h.receiver.stats().channels, 3u);
    EXPECT_EQ(h.receiver.channel_count(), 0u);
    h.receiver.set_stream_count(3);
    h.send(2, 1);
    EXPECT_EQ(h.level(2), 600u);
    h.receiver.set_stream_count(1);
    EXPECT_EQ(h.receiver.channel_count(), 0u);
    // A stream heard but not opened is forgotten when it goes quiet, as an opened one is.
    h.now += NET_CHANNEL_IDLE_EXPIRY + 2s;
    h.send(0, 0);
    EXPECT_EQ(h.receiver.stats().channels, 1u);
}

TEST(NetReceiverTest, PythonInjectorOverLoopback) {
    test::IoThread io;
    NetReceivers receivers(io.executor());
    const std::uint16_t port = test::free_udp_port();
    auto r = receivers.start("rx", port, 3);
    ASSERT_EQ(receivers.start("rx", port), r);  // same node and port: the same receiver, its stream count kept
    auto source = r->registry()->attach_stream_source(48000, true);

    // Stream 0: 0..4, gap (6 missing... 5 lost), late 3, duplicate 6; stream 2: 65534, 65535, 0, 1 (wrap);
    // stream 1: 10, then 70 (gap of 60: reset, dropped), 71 (a new stream); and three refused datagrams.
    const auto out = test::run_python(test::tests_dir() + "/net/net_injector.py",
                                      {"127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(out) << "injector failed";
    const auto sent = nlohmann::json::parse(*out);
    const std::uint64_t accepted = sent["accepted"];
    // The last datagram is counted before it is pushed: wait for the push of stream 1's last frame too.
    const std::size_t stream1 = 6600u + 60 * 600u + 600u;
    ASSERT_TRUE(test::wait_until(
        [&] { return r->stats().packets >= accepted && source.lane_level("1") == stream1; }, 10s));
    const auto s = r->stats();
    EXPECT_EQ(s.packets, accepted);
    EXPECT_EQ(s.bytes, sent["bytes"].get<std::uint64_t>());
    EXPECT_EQ(s.lost, 5u);
    EXPECT_EQ(s.channels, 3u);
    EXPECT_EQ(s.buffer_ms, 60u);
    EXPECT_EQ(source.lane_level("0"), (6 + 5) * 600u);
    EXPECT_EQ(source.lane_level("2"), 4 * 600u);
    // Stream 1's new producer (first sequence 71) lines up with stream 0, the most advanced of the group: stream 0's
    // 6600 waiting samples plus 60 frames of 600 ahead of its expected 11, then its own 600.
    EXPECT_EQ(source.lane_level("1"), stream1);

    // Another port for the node: a new receiver with fresh counters; the old port is free again.
    const std::uint16_t other = test::free_udp_port();
    auto r2 = receivers.start("rx", other);
    EXPECT_NE(r2, r);
    EXPECT_EQ(receivers.stats("rx")->packets, 0u);
    receivers.release("rx");
    EXPECT_FALSE(receivers.stats("rx"));
    receivers.release("unknown");
    auto r3 = receivers.start("rx2", port);  // the first port was closed when its receiver stopped
    ASSERT_TRUE(test::run_python(test::tests_dir() + "/net/net_injector.py", {"127.0.0.1", std::to_string(port)}));
    EXPECT_TRUE(test::wait_until([&] { return r3->stats().packets >= accepted; }, 10s));
}

// A receiver the running pipeline reads outlives its node's release (leaving the editor, or deleting the node
// while a pipeline plays it) until a build without the node or the pipeline's end; a listen in between calls the
// release off. The pipeline's sources keep hearing it meanwhile, and a stopped one frees its port.
TEST(NetReceiverTest, AReleasedReceiverStaysWhileThePipelineReadsIt) {
    struct Case {
        const char* name;
        bool read;            // the running pipeline reads the node's receiver when it is released
        bool listen_again;    // the node is shown again before the pipeline moves on
        bool kept_by_release;
        bool kept_after_rebuild;  // after a build without the node
    };
    const Case cases[] = {
        {"not read: released at once", false, false, false, false},
        {"read: kept until the rebuild", true, false, true, false},
        {"read, then shown again: kept", true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::IoThread io;
        NetReceivers receivers(io.executor());
        const std::uint16_t port = test::free_udp_port();
        auto r = receivers.listen("rx", port);
        auto source = r->registry()->attach_stream_source(48000, true);
        if (c.read) receivers.retain({"rx"});
        receivers.release("rx");
        ASSERT_EQ(receivers.stats("rx").has_value(), c.kept_by_release);
        if (c.kept_by_release) {
            // Still bound and feeding what the pipeline attached.
            boost::asio::io_context sender_io;
            boost::asio::ip::udp::socket sender(sender_io, boost::asio::ip::udp::v4());
            const boost::asio::ip::udp::endpoint to(boost::asio::ip::address_v4::loopback(), port);
            for (std::uint16_t seq = 0; seq < 3; ++seq) sender.send_to(boost::asio::buffer(pcm_frame(0, seq)), to);
            EXPECT_TRUE(test::wait_until([&] { return source.lane_level("0").value_or(0) >= 3 * 600u; }, 10s));
        }
        if (c.listen_again) receivers.listen("rx", port);
        receivers.retain({});
        EXPECT_EQ(receivers.stats("rx").has_value(), c.kept_after_rebuild);
        // The port of a stopped receiver is free for another node.
        if (!c.kept_after_rebuild) {
            auto other = receivers.listen("rx2", port);
            boost::asio::io_context sender_io;
            boost::asio::ip::udp::socket sender(sender_io, boost::asio::ip::udp::v4());
            sender.send_to(boost::asio::buffer(pcm_frame(0, 0)), {boost::asio::ip::address_v4::loopback(), port});
            EXPECT_TRUE(test::wait_until([&] { return other->stats().packets >= 1; }, 10s));
        }
    }
}

}  // namespace
}  // namespace tessel::net
