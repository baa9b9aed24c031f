// A peer's "ctrl" channel at work: the announcer (identity and ping every 2 s), the handler of received messages
// (bye, ping, pong, identity with the "audio://webrtc_meta" event) and the peer's departure when the channel closes or
// the other side says bye. Installed once per peer by the code that creates or receives its channels.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rtc/session/ctrl_message.h"
#include "rtc/session/peer_context.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

inline constexpr std::chrono::seconds CTRL_ANNOUNCE_INTERVAL{2};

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
    // cannot be sent (the channel closed).
    static boost::asio::awaitable<void> announce(std::shared_ptr<SessionIdentity> identity,
                                                 std::shared_ptr<DataChannel> ctrl,
                                                 std::shared_ptr<async::Clock> clock);
    boost::asio::awaitable<void> on_message(const DataChannelMessage& message) const;
    boost::asio::awaitable<void> on_hello(const CtrlHello& hello) const;
    // A bye or a closed "ctrl" channel: the peer (found by its current id) leaves the session and its connection is
    // closed; "audio://webrtc_disconnected" only when it was still there.
    boost::asio::awaitable<void> depart() const;

    std::weak_ptr<DataChannel> ctrl_;
    PeerContext peer_;
};

}  // namespace tessel::rtc
