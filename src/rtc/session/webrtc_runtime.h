// The WebRTC side of the application as the commands and the pipeline build reach it: the sessions, the WebRTC
// stack's peer-connection factory, the run time and clock the peers' tasks use, the front-end's event handle and the rooms' signalling service.
// Owned by the application context; tests make one over the in-memory stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "async/clock.h"
#include "core/app_handle.h"
#include "core/descriptor_limit.h"
#include "rtc/session/peer_context.h"
#include "rtc/session/session_registry.h"
#include "rtc/signaling/signaling_socket.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

// Where the rooms' signalling service is and how its sockets are opened.
struct SignalingSettings {
    std::string base;  // "wss://" and the service's host (and port), no trailing slash
    std::shared_ptr<SignalingConnector> connector;
};

struct WebRtcRuntime {
    WebRtcSessions sessions;
    // None in a build or run without a WebRTC stack: the handshake commands then answer that peers cannot be made.
    std::shared_ptr<PeerConnectionFactory> factory;
    boost::asio::any_io_executor executor;
    std::shared_ptr<async::Clock> clock;
    AppHandle app;
    SignalingSettings signaling;
    // The descriptors the process may still open; every peer connection is refused while too few are left.
    std::function<std::optional<std::uint64_t>()> free_descriptors = tessel::free_descriptors;

    // The handlers' view of one peer of `session`.
    PeerContext context(const std::shared_ptr<WebRtcSession>& session, const std::shared_ptr<WebRtcPeer>& peer) const {
        return PeerContext(session, *peer, app, clock);
    }
};

}  // namespace tessel::rtc
