// The one send step of remote audio: a channel's mono 48 kHz samples framed with the channel's own encoder and
// sequence. The LAN sender's tick (owned datagrams) and the WebRTC send pump (shared messages) call it per channel.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "graph/value_enums.h"
#include "net/net_frame_encoder.h"

namespace tessel::net {

// How a sender encodes: its codec and, for "opus", the bit rate and the libopus application constant.
struct NetSendSettings {
    NetCodec codec = NetCodec::Opus;
    std::uint32_t opus_bitrate = 0;
    int opus_application = 0;
};

// One sent channel. Its sequence counts every frame of its stream index and outlives a change of codec.
struct NetSendChannel {
    explicit NetSendChannel(const NetSendSettings& settings)
        : encoder(new_net_encoder(settings.codec, settings.opus_bitrate, settings.opus_application)) {}
    NetFrameEncoder encoder;
    std::uint16_t sequence = 0;
};

// Frames `samples` as stream `index` in `settings.codec` (a channel last encoded in another codec gets a new
// encoder first, and the samples the old one had not framed are dropped with it) and appends the complete frames to `frames`.
void send_net_frames(NetSendChannel& channel, const NetSendSettings& settings, std::uint8_t index,
                     std::span<const float> samples, std::vector<std::vector<std::uint8_t>>& frames);
void send_net_frames(NetSendChannel& channel, const NetSendSettings& settings, std::uint8_t index,
                     std::span<const float> samples,
                     std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>& frames);

// Keeps `channels` at one per ring of the rings' `generation` (`seen` is the generation they were made for): new
// rings (a pipeline build replaced them) start every stream afresh, with new encoders and sequences from 0.
template <class Channel>
void match_send_channels(std::vector<Channel>& channels, std::uint64_t& seen, std::uint64_t generation,
                         std::size_t rings, const NetSendSettings& settings) {
    if (generation != seen) {
        seen = generation;
        channels.clear();
    }
    while (channels.size() < rings) channels.emplace_back(settings);
    while (channels.size() > rings) channels.pop_back();
}

}  // namespace tessel::net
