// A peer's "ctrl" channel at work: the announcer (identity and ping every 2 s), the handler of received messages
// (bye, ping, pong, identity with the "audio://webrtc_meta" event) and the peer's departure when the channel closes,
// the other side says bye, or the channel has been silent too long. Installed once per peer by the code that
// creates or receives its channels.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rtc/session/ctrl_message.h"
#include "rtc/session/peer_context.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

inline constexpr std::chrono::seconds CTRL_ANNOUNCE_INTERVAL{2};
// The longest an open "ctrl" channel may stay silent before its peer is taken for gone. A live peer sends something
// at least every CTRL_ANNOUNCE_INTERVAL (its own pings, and its pongs to ours); one whose process was killed, whose
// machine sleeps or whose network went says nothing, and its connection may go on claiming to be up. Judged at each
// of the announcer's ticks, so the peer departs at most CTRL_SILENCE_LIMIT + CTRL_ANNOUNCE_INTERVAL after the last
// message it sent.
inline constexpr std::chrono::seconds CTRL_SILENCE_LIMIT{5};

// The object lives in the channel's handlers, which hold it; it holds the channel only weakly (the announcer holds
// it while it runs), and the peer by its context.
//
// Threads: install runs on the run time's workers and waits for nothing. The channel's handlers run on the workers
// one at a time in order (peer_connection.h): a message waits for the channel's send (a pong) or, on a bye, for the
// peer map (taken alone) and the stack's close; the announcer is a task of its own that waits for the channel's
// sends and its clock.
class PeerCtrlChannel {
public:
    // Open: starts the announcer; close and bye: the peer departs; every message: its handler.
    static void install(const std::shared_ptr<DataChannel>& ctrl, const PeerContext& peer);

    PeerCtrlChannel(std::weak_ptr<DataChannel> ctrl, PeerContext peer) : ctrl_(std::move(ctrl)), peer_(std::move(peer)) {}

private:
    // Sends the session's identity then a ping at every interval, the first at once; ends at the first ping that
    // cannot be sent (the channel closed), or once the channel has been silent for CTRL_SILENCE_LIMIT at a tick:
    // then the peer departs. A tick that comes more than an interval late (this process stalled, or the clock
    // jumped) judges no silence: the peer's messages could not be taken meanwhile either.
    static boost::asio::awaitable<void> announce(std::shared_ptr<const PeerCtrlChannel> self,
                                                 std::shared_ptr<DataChannel> ctrl);
    boost::asio::awaitable<void> on_message(const DataChannelMessage& message) const;
    boost::asio::awaitable<void> on_hello(const CtrlHello& hello) const;
    // A bye or a closed "ctrl" channel: the peer (found by its current id) leaves the session and its connection is
    // closed; "audio://webrtc_disconnected" only when it was still there.
    boost::asio::awaitable<void> depart() const;

    std::weak_ptr<DataChannel> ctrl_;
    PeerContext peer_;
    // When the channel last brought a message, or opened, on the peer's clock.
    mutable std::atomic<async::Clock::duration::rep> heard_{0};
};

}  // namespace tessel::rtc
