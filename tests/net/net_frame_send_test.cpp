// The one send step of the LAN sender and the WebRTC send pump: the same frames into either kind of frame list,
// a sequence per channel that outlives a codec change, and channels that start afresh with new rings.
#include <gtest/gtest.h>

#include <tuple>

#include "net/net_audio_frame.h"
#include "net/net_frame_send.h"

namespace tessel::net {
namespace {

using Owned = std::vector<std::vector<std::uint8_t>>;
using Shared = std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>;

// (codec, stream index, sequence) of each frame.
using Header = std::tuple<int, int, int>;

TEST(NetFrameSendTest, EachChannelKeepsItsSequenceAcrossACodecChangeInEitherKindOfList) {
    const NetSendSettings i16{NetCodec::PcmI16, 0, 2049};
    const NetSendSettings f32{NetCodec::PcmF32, 0, 2049};
    const std::vector<float> samples(600, 0.25f);
    struct Step {
        const NetSendSettings* settings;
        std::uint8_t index;
        std::vector<Header> frames;
    };
    const std::vector<Step> steps{
        {&i16, 0, {{1, 0, 0}}},
        {&i16, 1, {{1, 1, 0}}},
        {&i16, 0, {{1, 0, 1}}},
        {&f32, 0, {{0, 0, 2}, {0, 0, 3}}},  // a new encoder, the sequence goes on
        {&i16, 1, {{1, 1, 1}}},
    };
    Owned owned;
    Shared shared;
    std::vector<NetSendChannel> owned_channels, shared_channels;
    for (int c = 0; c < 2; ++c) {
        owned_channels.emplace_back(i16);
        shared_channels.emplace_back(i16);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        owned.clear();
        shared.clear();
        send_net_frames(owned_channels[step.index], *step.settings, step.index, samples, owned);
        send_net_frames(shared_channels[step.index], *step.settings, step.index, samples, shared);
        std::vector<Header> got_owned;
        for (const auto& f : owned) {
            const auto v = read_net_frame(f);
            ASSERT_TRUE(v);
            got_owned.emplace_back(int(v->codec), v->stream_index, v->sequence);
        }
        ASSERT_EQ(shared.size(), owned.size());
        for (std::size_t k = 0; k < shared.size(); ++k) EXPECT_EQ(*shared[k], owned[k]) << "the same bytes";
        EXPECT_EQ(got_owned, step.frames);
    }
}

TEST(NetFrameSendTest, NewRingsStartEveryChannelAfresh) {
    struct Channel {
        explicit Channel(const NetSendSettings& settings) : send(settings) {}
        NetSendChannel send;
    };
    const NetSendSettings settings{NetCodec::PcmI16, 0, 2049};
    std::vector<Channel> channels;
    std::uint64_t seen = UINT64_MAX;
    match_send_channels(channels, seen, 0, 2, settings);
    ASSERT_EQ(channels.size(), 2u);
    channels[1].send.sequence = 7;
    match_send_channels(channels, seen, 0, 3, settings);  // one more ring of the same generation
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[1].send.sequence, 7u);
    match_send_channels(channels, seen, 0, 1, settings);
    EXPECT_EQ(channels.size(), 1u);
    match_send_channels(channels, seen, 1, 2, settings);  // new rings
    ASSERT_EQ(channels.size(), 2u);
    channels[0].send.sequence = 5;
    match_send_channels(channels, seen, 2, 2, settings);
    EXPECT_EQ(channels[0].send.sequence, 0u);
    EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace tessel::net
