// The send step: the codec check and the frame sink of one encode call, for either kind of frame list.
#include "net/net_frame_send.h"

namespace tessel::net {

namespace {

// A codec change replaces the whole encoder, including samples still waiting for a full frame,
// while the channel's sequence runs on. The bit rate and application are read only when an encoder
// is made.
NetFrameSink sink_of(NetSendChannel& channel, const NetSendSettings& settings, std::uint8_t index) {
    if (channel.encoder.codec != settings.codec)
        channel.encoder = new_net_encoder(settings.codec, settings.opus_bitrate, settings.opus_application);
    // The sink points into `channel`, so it must not outlive it. Both lists start null and the
    // caller sets one.
    return NetFrameSink{static_cast<std::uint8_t>(settings.codec), index, &channel.sequence, nullptr, nullptr};
}

}  // namespace

void send_net_frames(NetSendChannel& channel, const NetSendSettings& settings, std::uint8_t index,
                     std::span<const float> samples, std::vector<std::vector<std::uint8_t>>& frames) {
    NetFrameSink sink = sink_of(channel, settings, index);
    sink.frames = &frames;
    encode_net_frames(channel.encoder, samples, sink);
}

// Differs from the overload above only in the list: each frame arrives as a shared read-only
// buffer.
void send_net_frames(NetSendChannel& channel, const NetSendSettings& settings, std::uint8_t index,
                     std::span<const float> samples,
                     std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>& frames) {
    NetFrameSink sink = sink_of(channel, settings, index);
    sink.shared_frames = &frames;
    encode_net_frames(channel.encoder, samples, sink);
}

}  // namespace tessel::net
