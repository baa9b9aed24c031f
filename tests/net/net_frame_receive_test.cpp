// The one receive step that LAN and WebRTC frames share, run for both kinds of sender: the sequence judgement, the
// concealment bound, the stream-index and frame-length refusals at their bounds, clamping, and a decode into the
// reused buffer that allocates nothing per frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include "net/net_frame_encoder.h"
#include "net/net_frame_receive.h"
#include "streams/stream_source.h"
#include "support/alloc_counter.h"

namespace tessel::net {
namespace {

std::vector<std::uint8_t> frame(NetCodec codec, std::uint8_t index, std::uint16_t sequence,
                                std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(codec), index, static_cast<std::uint8_t>(sequence >> 8),
                                    static_cast<std::uint8_t>(sequence & 0xff)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}
// One pcm-i16 frame of silence (600 samples).
std::vector<std::uint8_t> pcm(std::uint8_t index, std::uint16_t sequence) {
    return frame(NetCodec::PcmI16, index, sequence, std::vector<std::uint8_t>(600 * 2));
}
std::vector<std::uint8_t> f32(std::uint16_t sequence, float value) {
    std::vector<std::uint8_t> payload(300 * 4);
    for (std::size_t i = 0; i < 300; ++i) std::memcpy(payload.data() + i * 4, &value, 4);
    return frame(NetCodec::PcmF32, 0, sequence, payload);
}

// The two kinds of sender the step serves, as their receivers describe them.
struct SenderKind {
    const char* name;
    std::uint32_t most;
};
const SenderKind KINDS[] = {{"a LAN receiver node's sender", LAN_STREAMS_MAX}, {"a WebRTC peer", PEER_STREAMS_MAX}};

// A sender's stream map, keyed by index, as the LAN receiver and a WebRTC peer keep theirs.
class Streams final : public ReceivedNetStreams {
public:
    std::shared_ptr<ReceivedNetStream> stream_for(std::uint8_t index, std::uint16_t first_sequence) override {
        auto& slot = map[index];
        if (!slot) slot = open_received_stream(*registry, "s:" + std::to_string(index), first_sequence, failures);
        return slot;
    }
    void restart(std::uint8_t index, const std::shared_ptr<ReceivedNetStream>& stream) override {
        if (auto it = map.find(index); it != map.end() && it->second == stream) map.erase(it);
        registry->reset_incoming_stream(stream->key());
    }

    std::shared_ptr<IncomingStreamRegistry> registry =
        std::make_shared<IncomingStreamRegistry>(LAN_STREAM_JITTER, NET_AUDIO_SAMPLE_RATE);
    std::shared_ptr<NetDecodeFailures> failures = std::make_shared<NetDecodeFailures>(0);
    std::map<std::uint8_t, std::shared_ptr<ReceivedNetStream>> map;
};

struct Harness {
    explicit Harness(const SenderKind& kind, std::uint32_t channels = 1) : kind(kind), channels(channels) {}
    // None when the codec's reader refused the bytes before the step.
    std::optional<NetFrameFate> receive(const std::vector<std::uint8_t>& bytes) {
        const auto view = read_net_frame(bytes);
        if (!view) return std::nullopt;
        return receive_net_frame(*view, streams, NetFrameSender{channels, kind.most, muted, lost, clamped});
    }
    std::size_t level(std::uint8_t index = 0) {
        return source.lane_level("s:" + std::to_string(index)).value_or(0);
    }

    SenderKind kind;
    std::uint32_t channels;
    bool muted = false;
    std::atomic<std::uint64_t> lost{0}, clamped{0};
    Streams streams;
    StreamSource source = streams.registry->attach_stream_source(48000, false);
};

using Fate = NetFrameFate;

TEST(NetFrameReceiveTest, JudgesEachStreamsSequenceAndBoundsTheConcealment) {
    struct Step {
        std::uint16_t sequence;
        Fate fate;
        std::uint64_t lost;  // the sender's lost counter afterwards
        std::size_t level;   // samples of stream 0 in the source afterwards (0: no stream)
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"any first sequence starts the stream", {{40000, Fate::Played, 0, 600}, {40001, Fate::Played, 0, 1200}}},
        {"in order across the wrap", {{65535, Fate::Played, 0, 600}, {0, Fate::Played, 0, 1200}}},
        {"fifty missing are concealed", {{10, Fate::Played, 0, 600}, {61, Fate::Played, 50, 600 + 51 * 600}}},
        {"fifty-one missing restart the stream unplayed",
         {{10, Fate::Played, 0, 600}, {62, Fate::Restarted, 0, 0}, {63, Fate::Played, 0, 600}}},
        {"duplicates and late frames are dropped",
         {{100, Fate::Played, 0, 600}, {100, Fate::Stale, 0, 600}, {99, Fate::Stale, 0, 600},
          {101, Fate::Played, 0, 1200}}},
    };
    for (const auto& kind : KINDS)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.what);
            Harness h(kind);
            for (const auto& step : c.steps) {
                SCOPED_TRACE(step.sequence);
                EXPECT_EQ(h.receive(pcm(0, step.sequence)), step.fate);
                EXPECT_EQ(h.lost.load(), step.lost);
                EXPECT_EQ(h.level(), step.level);
            }
        }
}

TEST(NetFrameReceiveTest, TheTwentyFifthStaleFrameInARowRestartsTheStream) {
    for (const auto& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        Harness h(kind);
        ASSERT_EQ(h.receive(pcm(0, 1000)), Fate::Played);
        for (std::uint16_t s = 0; s < 24; ++s) EXPECT_EQ(h.receive(pcm(0, s)), Fate::Stale);
        EXPECT_EQ(h.receive(pcm(0, 24)), Fate::Restarted);
        EXPECT_FALSE(h.streams.map.contains(0));
        EXPECT_EQ(h.receive(pcm(0, 25)), Fate::Played);
        EXPECT_EQ(h.level(), 600u);
    }
}

// The stream indexes a sender may open: below its channel count, at least stream 0, never more than its kind's cap.
TEST(NetFrameReceiveTest, StreamIndexesAreOpenedBelowTheSendersCountUpToItsKindsCap) {
    struct Case {
        const char* what;
        std::uint32_t channels;
        std::uint32_t opened;  // at least 1, before the cap of the sender's kind
    };
    const Case cases[] = {{"no channel count yet", 0, 1}, {"one", 1, 1}, {"two", 2, 2}, {"more than any cap", 255, 255}};
    for (const auto& kind : KINDS)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.what);
            Harness h(kind, c.channels);
            const std::uint32_t bound = std::min(c.opened, kind.most);
            EXPECT_EQ(h.receive(pcm(static_cast<std::uint8_t>(bound - 1), 0)), Fate::Played);
            EXPECT_EQ(h.receive(pcm(static_cast<std::uint8_t>(bound), 0)), Fate::Unopened);
            EXPECT_EQ(h.receive(pcm(255, 0)), Fate::Unopened);
            EXPECT_EQ(h.streams.map.size(), 1u) << "no state for a refused index";
        }
}

// A frame longer than one frame of its codec never reaches the step; one exactly that long is played.
TEST(NetFrameReceiveTest, FramesLongerThanTheirCodecsFrameAreRefusedAtTheBound) {
    struct Case {
        NetCodec codec;
        std::size_t longest;
    };
    const Case cases[] = {{NetCodec::PcmF32, 1200}, {NetCodec::PcmI16, 1200}, {NetCodec::Opus, 4096}};
    for (const auto& kind : KINDS)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": codec " + std::to_string(int(c.codec)));
            Harness h(kind);
            EXPECT_EQ(h.receive(frame(c.codec, 0, 0, std::vector<std::uint8_t>(c.longest + 1))), std::nullopt);
            EXPECT_TRUE(h.streams.map.empty());
            EXPECT_EQ(h.receive(frame(c.codec, 0, 0, std::vector<std::uint8_t>(c.longest))), Fate::Played);
        }
}

TEST(NetFrameReceiveTest, OutOfRangeSamplesAreClampedAndTheirFramesCounted) {
    struct Case {
        const char* what;
        float value;
        std::uint64_t clamped;
    };
    const Case cases[] = {{"at the bound", NET_MAX_SAMPLE_MAGNITUDE, 0},
                          {"above it", std::nextafter(NET_MAX_SAMPLE_MAGNITUDE, 3.0f), 1},
                          {"far below it", -56156.0f, 1},
                          {"not a number", std::nanf(""), 1},
                          {"infinite", INFINITY, 1}};
    for (const auto& kind : KINDS)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.what);
            Harness h(kind);
            EXPECT_EQ(h.receive(f32(0, c.value)), Fate::Played);
            EXPECT_EQ(h.clamped.load(), c.clamped);
        }
}

// A muted sender's frames move its sequences on and are neither decoded, played nor counted as lost.
TEST(NetFrameReceiveTest, AMutedSendersFramesMoveTheSequenceOnly) {
    for (const auto& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        Harness h(kind);
        ASSERT_EQ(h.receive(pcm(0, 10)), Fate::Played);
        h.muted = true;
        EXPECT_EQ(h.receive(f32(20, 9.0f)), Fate::Silenced);
        EXPECT_EQ(h.lost.load(), 0u);
        EXPECT_EQ(h.clamped.load(), 0u);
        EXPECT_EQ(h.level(), 600u);
        h.muted = false;
        EXPECT_EQ(h.receive(pcm(0, 21)), Fate::Played);
        EXPECT_EQ(h.lost.load(), 0u);
        EXPECT_EQ(h.level(), 1200u);
    }
}

// Every stream a sender opens counts its Opus failures in the sender's one count (the log's growing intervals).
TEST(NetFrameReceiveTest, OpusFailuresOfAllOfASendersStreamsAreCountedTogether) {
    for (const auto& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        Harness h(kind, 2);
        const std::vector<std::uint8_t> broken(5, 0xff);  // no Opus packet
        for (std::uint16_t s = 0; s < 3; ++s) {
            EXPECT_EQ(h.receive(frame(NetCodec::Opus, 0, s, broken)), Fate::Played);
            EXPECT_EQ(h.receive(frame(NetCodec::Opus, 1, s, broken)), Fate::Played);
        }
        EXPECT_EQ(h.streams.failures->load(), 6u);
    }
}

// Once a stream is open and the thread has handled a frame, a frame allocates nothing: not its decode, not the
// longest concealment, not its push into the lanes.
TEST(NetFrameReceiveTest, DecodingIntoTheReusedBufferAllocatesNothingPerFrame) {
    // Nine frames of a steady tone, as a sender's encoder cuts them.
    auto encoder = new_net_encoder(NetCodec::Opus, 64000, 2049);
    std::vector<float> tone(9 * 960);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(float(i) * 0.05f);
    std::uint16_t sequence = 0;
    std::vector<std::vector<std::uint8_t>> encoded;
    NetFrameSink sink{static_cast<std::uint8_t>(NetCodec::Opus), 0, &sequence, &encoded, nullptr};
    encode_net_frames(encoder, tone, sink);
    ASSERT_EQ(encoded.size(), 9u);

    for (const auto& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        Harness h(kind);
        std::vector<std::vector<std::uint8_t>> frames(encoded.begin(), encoded.begin() + 8);
        frames.push_back(encoded[8]);
        frames.back()[3] = 8 + 50;  // after the longest concealment
        frames.push_back(pcm(0, 59));
        frames.push_back(f32(60, 7.0f));  // clamped
        ASSERT_EQ(h.receive(frames[0]), Fate::Played);
        std::vector<float> block(1024);
        std::uint64_t allocations = 0;
        for (std::size_t i = 1; i < frames.size(); ++i) {
            const auto view = read_net_frame(frames[i]);
            ASSERT_TRUE(view);
            const NetFrameSender sender{h.channels, kind.most, false, h.lost, h.clamped};
            test::AllocationScope scope;
            const auto fate = receive_net_frame(*view, h.streams, sender);
            allocations += scope.count();
            EXPECT_EQ(fate, Fate::Played);
            h.source.pull_stream_block(block);  // as the sink thread reads them
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(h.lost.load(), 50u);
        EXPECT_GE(h.clamped.load(), 1u);
    }
}

}  // namespace
}  // namespace tessel::net
