// A peer's "ctrl" channel at work: the announcer (identity and ping every 2 s), the handler of received messages
// (bye, ping, pong, identity with the "audio://webrtc_meta" event) and the channel's close. Installed once per peer
// by the code that creates or receives its channels.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rtc/session/peer_context.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

inline constexpr std::chrono::seconds CTRL_ANNOUNCE_INTERVAL{2};

// Open: starts the announcer; close and bye: the peer departs; every message: on_ctrl_message.
void setup_ctrl_channel(const std::shared_ptr<DataChannel>& ctrl, const PeerContext& peer);

// Sends the session's identity then a ping at every interval, the first at once; ends at the first ping that
// cannot be sent (the channel closed).
boost::asio::awaitable<void> run_ctrl_announcer(std::shared_ptr<SessionIdentity> identity,
                                                std::shared_ptr<DataChannel> ctrl,
                                                std::shared_ptr<async::Clock> clock);

boost::asio::awaitable<void> on_ctrl_message(const PeerContext& peer, DataChannel& ctrl,
                                             const DataChannelMessage& message);

// A bye or a closed "ctrl" channel: the peer (found by its current id) leaves the session and its connection is
// closed; "audio://webrtc_disconnected" only when it was still there.
boost::asio::awaitable<void> depart_peer(const PeerContext& peer);

void emit_peer_event(const AppHandle& app, std::string_view event, const std::string& node_id,
                     const std::string& peer_id);

// "audio://webrtc_meta" with the name and channel count the peer last announced.
void emit_peer_meta(const PeerContext& peer);

}  // namespace tessel::rtc
