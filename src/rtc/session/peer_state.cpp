// Departures by connection state. A late failure of a connection whose key now holds a newer connection leaves the
// newer peer alone: no entry, stream or event of it is touched.
#include "rtc/session/peer_state.h"

#include "core/log.h"
#include "rtc/session/ctrl_channel.h"
#include "rtc/session/session_registry.h"

namespace tessel::rtc {

namespace {

using boost::asio::awaitable;

constexpr std::string_view TARGET = "qova_tessel_lib::audio::webrtc::channels";

}  // namespace

awaitable<void> on_peer_state_change(const PeerContext& peer, const PeerConnection* connection,
                                     PeerConnectionState state) {
    if (state != PeerConnectionState::Failed && state != PeerConnectionState::Closed) co_return;
    const std::string id = peer.cells->current_id();
    const auto removed = co_await peer.session->remove_peer_holding(peer.key, connection);
    // Gone already (a bye, a closed "ctrl" channel, a leave) or replaced: nothing of the newer peer is touched.
    if (!removed) co_return;
    log::info(TARGET, "peer state changed",
              {log::field("node", peer.node_id), log::field("peer", id),
               log::field("state", state == PeerConnectionState::Failed ? "Failed" : "Closed")});
    emit_peer_event(peer.app, "audio://webrtc_disconnected", peer.node_id, id);
    if (state == PeerConnectionState::Failed) co_await removed->connection->close();
}

void install_peer_state_handler(const std::shared_ptr<PeerConnection>& connection, const PeerContext& peer) {
    // The connection owns its handler: the handler keeps only its address, to compare with the peer's entry.
    const PeerConnection* self = connection.get();
    connection->on_connection_state(
        [peer, self](PeerConnectionState state) -> awaitable<void> { co_await on_peer_state_change(peer, self, state); });
}

}  // namespace tessel::rtc
