// A peer's events and its departures by connection state. A late failure of a connection whose key now holds a newer
// connection leaves the newer peer alone: no entry, stream or event of it is touched.
#include "rtc/session/peer_context.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "rtc/log_targets.h"

namespace tessel::rtc {

namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;


}  // namespace

void PeerContext::emit(std::string_view event, const std::string& peer_id) const {
    app_.emit(event, ordered_json{{"nodeId", node_id()}, {"peerId", peer_id}});
}

void PeerContext::emit_meta() const {
    app_.emit("audio://webrtc_meta", ordered_json{{"nodeId", node_id()},
                                                  {"peerId", cells_->current_id()},
                                                  {"name", cells_->current_name()},
                                                  {"channels", cells_->channels.load()}});
}

awaitable<void> PeerContext::handle_connection_state(const PeerConnection* connection, PeerConnectionState state) const {
    if (state != PeerConnectionState::Failed && state != PeerConnectionState::Closed) co_return;
    const std::string id = cells_->current_id();
    const auto removed = co_await session_->remove_peer_holding(key_, connection);
    // Gone already (a bye, a closed "ctrl" channel, a leave) or replaced: nothing of the newer peer is touched.
    if (!removed) co_return;
    log::info(CHANNELS_LOG_TARGET, "peer state changed",
              {log::field("node", node_id()), log::field("peer", id),
               log::field("state", state == PeerConnectionState::Failed ? "Failed" : "Closed")});
    emit("audio://webrtc_disconnected", id);
    if (state == PeerConnectionState::Failed) co_await removed->connection->close();
}

void PeerContext::watch_connection(const std::shared_ptr<PeerConnection>& connection) const {
    // The connection owns its handler: the handler keeps only its address, to compare with the peer's entry.
    const PeerConnection* self = connection.get();
    connection->on_connection_state([peer = *this, self](PeerConnectionState state) -> awaitable<void> {
        co_await peer.handle_connection_state(self, state);
    });
}

}  // namespace tessel::rtc
