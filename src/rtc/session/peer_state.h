// A peer connection's state changes: a failed or closed connection takes its peer out of the session (only the
// peer entry that still holds this very connection), with its streams, the "peer state changed" log and
// "audio://webrtc_disconnected". Installed once on every new peer connection, right after its peer is entered.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rtc/session/peer_context.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

void install_peer_state_handler(const std::shared_ptr<PeerConnection>& connection, const PeerContext& peer);

// The handler's body for one new state of `connection`.
boost::asio::awaitable<void> on_peer_state_change(const PeerContext& peer, const PeerConnection* connection,
                                                  PeerConnectionState state);

}  // namespace tessel::rtc
