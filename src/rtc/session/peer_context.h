// One peer as its handlers hold it: its session, its key and cells, the front-end's event handle and the clock timers
// run on. Handlers keep this, never the peer itself, so a peer that leaves the map is released.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "core/app_handle.h"
#include "rtc/session/webrtc_session.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

// A small value, copied into each handler; it never changes after it is made.
//
// Threads: the accessors and emits may be called on any thread and wait for nothing. The connection-state handler
// runs on the run time's workers (the connection's state handler, one state at a time) and waits for the peer map
// (taken alone) and, for a failed connection, for the stack to close it.
class PeerContext {
public:
    PeerContext(std::shared_ptr<WebRtcSession> session, const WebRtcPeer& peer, AppHandle app,
                std::shared_ptr<async::Clock> clock)
        : session_(std::move(session)),
          key_(peer.key),
          cells_(peer.cells),
          peer_(std::const_pointer_cast<WebRtcPeer>(peer.weak_from_this().lock())),
          app_(std::move(app)),
          clock_(std::move(clock)) {}

    const std::shared_ptr<WebRtcSession>& session() const { return session_; }
    const std::string& node_id() const { return session_->node_id; }
    // The peer's key in the session's map (its connection id); its current id is in its cells.
    const std::string& key() const { return key_; }
    const std::shared_ptr<PeerCells>& cells() const { return cells_; }
    // The peer itself, weakly: for the handlers of the media path, which reach it without the session's peer map.
    const std::weak_ptr<WebRtcPeer>& peer() const { return peer_; }
    const std::shared_ptr<async::Clock>& clock() const { return clock_; }

    // `event` ("audio://webrtc_connected", "audio://webrtc_disconnected") for the peer under `peer_id`.
    void emit(std::string_view event, const std::string& peer_id) const;
    // "audio://webrtc_meta" with the name and channel count the peer last announced.
    void emit_meta() const;

    // Installed once on every new peer connection, right after its peer is entered: a failed or closed connection
    // takes its peer out of the session (only the peer entry that still holds this very connection), with its
    // streams, the "peer state changed" log and "audio://webrtc_disconnected".
    void watch_connection(const std::shared_ptr<PeerConnection>& connection) const;
    // The watch's step for one new state of `connection`.
    boost::asio::awaitable<void> handle_connection_state(const PeerConnection* connection, PeerConnectionState state) const;

private:
    std::shared_ptr<WebRtcSession> session_;
    std::string key_;
    std::shared_ptr<PeerCells> cells_;
    std::weak_ptr<WebRtcPeer> peer_;
    AppHandle app_;
    std::shared_ptr<async::Clock> clock_;
};

}  // namespace tessel::rtc
