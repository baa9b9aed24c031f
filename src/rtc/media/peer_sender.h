// The peer sender: the one task per peer that moves its queued audio frames onto its "audio" channel, dropping
// (never delaying) what a slow peer cannot take, and the drop accounting it shares with the send pump. Started by
// the set-up of a peer's "audio" channel; the send pump calls record_peer_drop when a peer's queue is full.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "rtc/media/peer_frame_queue.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

// The largest buffered amount at which a frame is still sent.
inline constexpr std::size_t SEND_HIGH_WATER_MARK = 32767;
inline constexpr std::chrono::milliseconds PEER_SEND_TIMEOUT{250};

// One per peer, shared by the pump and the sender; saturates instead of wrapping.
using PeerDropCounter = std::atomic<std::uint64_t>;

// Counts one dropped frame; at counts that are powers of two logs "dropping live WebRTC audio for slow peer" with
// the peer, the count and the reason. Returns the new count.
std::uint64_t record_peer_drop(std::string_view peer_id, PeerDropCounter& counter, std::string_view reason);

// How one send ended.
enum class SendOutcome { Sent, TimedOut, Failed };
struct SendResult {
    SendOutcome outcome = SendOutcome::Sent;
    std::string error;  // the stack's text when Failed
};

// Sends `frame` on `channel` and waits at most `limit` on `clock`; a send still running then is abandoned (it goes
// on by itself; its result is dropped). A channel that sends at once (DataChannel::send_now) is not waited on.
boost::asio::awaitable<SendResult> send_within(std::shared_ptr<DataChannel> channel, SharedBytes frame,
                                               async::Clock& clock, async::Clock::duration limit);

// The sender task: wakes once for whatever the queue holds (a tick's frames) and sends it frame by frame, in
// order, back to back. It ends when the queue is closed and empty, when a frame is taken while the channel is
// closing or closed, or when a send fails and the channel is no longer open. The peer id is for the log only.
boost::asio::awaitable<void> run_peer_sender(std::string peer_id, std::shared_ptr<DataChannel> channel,
                                             std::shared_ptr<PeerFrameQueue> queue,
                                             std::shared_ptr<PeerDropCounter> drops,
                                             std::shared_ptr<async::Clock> clock);

}  // namespace tessel::rtc
