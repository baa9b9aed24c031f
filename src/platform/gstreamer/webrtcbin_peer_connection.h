// The WebRTC stack of the product: each peer connection is a webrtcbin element in a pipeline of its own, with the
// program's fixed settings (UDP over IPv4 only, the machine's IPv4 addresses, no TCP candidates, one STUN server,
// TURN servers as libnice takes them, "turns:" relays through a loopback bridge of ours that speaks TLS to them,
// data channels only). Its GLib signals are handed to the run time at once.
// The composition root makes the factory; the handshake steps use it through rtc::PeerConnectionFactory.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "async/blocking_pool.h"
#include "rtc/stack/peer_connection.h"
#include "web/tls_policy.h"

namespace tessel {

// Handlers run on `executor`; closing a connection waits for its pipeline on `blocking`. "turns:" relays are
// reached under `turn_tls` (its time limit does not apply: the TURN stream has its own).
std::shared_ptr<rtc::PeerConnectionFactory> make_webrtcbin_peer_connection_factory(
    boost::asio::any_io_executor executor, async::BlockingPool& blocking, web::TlsPolicy turn_tls = {});

}  // namespace tessel
