// The send pump of one session: every 20 ms it drains the send role's rings, converts each channel to 48 kHz,
// encodes it with the channel's own encoder and sequence, and offers each frame to every peer that can take it,
// without waiting for any. Started by the first "audio" channel that opens; it ends when the session has no peers
// left, and the next opened channel starts it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "dsp/resampler.h"
#include "net/net_frame_send.h"
#include "rtc/session/webrtc_session.h"

namespace tessel::rtc {

inline constexpr std::chrono::milliseconds SEND_PUMP_TICK{20};

using SharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

// One tick's conversion and encoding, apart from the timer and the peers.
class SendPumpTick {
public:
    SendPumpTick(std::uint32_t opus_bitrate, int opus_application) : bitrate_(opus_bitrate), application_(opus_application) {}
    // Drains every ring (telling its writer that it is read) and returns this tick's frames, channel by channel,
    // in order.
    std::vector<SharedFrame>& collect(WebRtcSession& session);

private:
    struct Channel {
        explicit Channel(const net::NetSendSettings& settings) : send(settings) {}
        std::vector<float> pending;    // at the ring's rate
        std::vector<float> converted;  // at 48 kHz, waiting to be framed
        net::NetSendChannel send;
        std::optional<ChunkResampler> converter;
        std::uint32_t input_rate = 0;
    };
    static void ensure_rate(Channel& channel, std::uint32_t rate);
    static void convert_pending(Channel& channel);

    const std::uint32_t bitrate_;
    const int application_;
    std::uint64_t generation_ = UINT64_MAX;
    std::vector<Channel> channels_;
    std::vector<SharedFrame> frames_;
};

// Offers one frame to every peer that is not muted and whose "audio" channel is open; a peer that cannot take it
// loses it (record_peer_drop).
boost::asio::awaitable<void> fan_out_frame(WebRtcSession& session, const SharedFrame& frame);

// The pump's task. It ends once the session has no peers (and clears the session's started flag); its rings are
// then left unwritten until the next pump reads them.
boost::asio::awaitable<void> run_send_pump(std::shared_ptr<WebRtcSession> session, std::shared_ptr<async::Clock> clock);

// Starts the session's pump unless one runs: called when a peer's "audio" channel opens.
void ensure_send_pump(const std::shared_ptr<WebRtcSession>& session, const std::shared_ptr<async::Clock>& clock,
                      const boost::asio::any_io_executor& executor);

}  // namespace tessel::rtc
