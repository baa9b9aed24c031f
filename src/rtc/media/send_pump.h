// The send pump of one session: every 20 ms it drains the send role's rings, converts each channel to 48 kHz,
// encodes it with the channel's own encoder and sequence, and offers each frame to every peer that can take it,
// without waiting for any. The session owns it; the first "audio" channel that opens starts it, it ends when the
// session has no peers left, and the next opened channel starts it again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "async/clock.h"
#include "dsp/resampler.h"
#include "net/net_frame_send.h"
#include "rtc/session/peer_map.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

class WebRtcSession;

inline constexpr std::chrono::milliseconds SEND_PUMP_TICK{20};

// One tick's conversion and encoding, apart from the timer and the peers.
class SendPumpTick {
public:
    SendPumpTick(std::uint32_t opus_bitrate, int opus_application) : bitrate_(opus_bitrate), application_(opus_application) {}
    // Drains every ring (telling its writer that it is read) and returns this tick's frames, channel by channel,
    // in order.
    std::vector<SharedBytes>& collect(WebRtcSession& session);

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
    std::vector<SharedBytes> frames_;
};

// The session's one pump. Its task holds the session (and so the pump) while it runs.
//
// Threads: start runs on the run time's workers (an "audio" channel's open handler) and running on any thread;
// neither waits. The task itself runs on the sending strand (sending_strand, made on the executor `start` was
// given), with the peers' sender tasks; it reads the peer map's snapshot at each tick and waits for its clock, never
// for a peer or a handshake: a peer whose queue is full loses the frame. It waits for the peer map's lock only once
// the snapshot holds no peer, to end.
class SendPump {
public:
    explicit SendPump(WebRtcSession& session) : session_(session) {}
    SendPump(const SendPump&) = delete;
    SendPump& operator=(const SendPump&) = delete;

    // Starts the pump unless one runs.
    void start(std::shared_ptr<async::Clock> clock, const boost::asio::any_io_executor& executor);
    // True from a start until the pump has ended.
    bool running() const { return started_.load(); }
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    // The strand the pump and the peers' sender tasks run on: a tick's frames then reach every sender on the pump's
    // own thread, after it, instead of waking a worker per peer. Made on `executor` when no task holds one; each
    // task keeps it while it lives (and no longer, so it never outlives the run time).
    std::shared_ptr<Strand> sending_strand(const boost::asio::any_io_executor& executor);

private:
    // The task: it ends once the session has no peers and clears the started flag under the peer map's lock; the
    // rings are then left unwritten until the next pump reads them.
    boost::asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<WebRtcSession> keep,
                                     [[maybe_unused]] std::shared_ptr<Strand> strand,
                                     std::shared_ptr<async::Clock> clock);
    // Offers a tick's frames, in order, to every peer of `peers` that is not muted, has not departed and whose
    // "audio" channel is open, all of them at once so that each peer's sender wakes once for them; a peer loses
    // (record_peer_drop) each frame its queue has no room for.
    static void fan_out(std::span<const SharedBytes> frames, const PeerMap::Snapshot& peers);

    WebRtcSession& session_;
    std::atomic<bool> started_{false};
    std::mutex strand_mutex_;
    std::weak_ptr<Strand> strand_;
};

}  // namespace tessel::rtc
