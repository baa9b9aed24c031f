// The session's records in JSON (see session_state_json.h).
#include "rtc/session/session_state_json.h"

namespace tessel::rtc {

using nlohmann::ordered_json;

ordered_json to_json(const SessionState& state) {
    ordered_json out = ordered_json::object();
    out["phase"] = room_phase_name(state.room.phase);
    // A missing code is written as an explicit null, so the key is present in every reply.
    out["roomCode"] = state.room.code ? ordered_json(*state.room.code) : ordered_json(nullptr);
    ordered_json peers = ordered_json::array();
    for (const auto& peer : state.peers) {
        ordered_json channels = ordered_json::array();
        // The page gets channel indices where the record holds a count: 3 becomes [0,1,2] and 0
        // becomes an empty array. The loop runs once per channel, so it relies on the count being
        // bounded, as WebRtcSession::state() does.
        for (std::uint32_t i = 0; i < peer.channels; ++i) channels.push_back(i);
        peers.push_back(ordered_json{
            {"peerId", peer.peer_id}, {"muted", peer.muted}, {"name", peer.name}, {"channels", std::move(channels)}});
    }
    out["peers"] = std::move(peers);
    out["reconnecting"] = state.room.reconnecting;
    return out;
}

ordered_json peer_pings_json(const std::optional<std::vector<PeerFigures>>& figures) {
    ordered_json pings = ordered_json::object();
    // A busy peer map and a session without peers both give {}, so the reader cannot tell them
    // apart from this reply.
    if (figures)
        for (const auto& peer : *figures) pings[peer.peer_id] = peer.ping_ms;
    return pings;
}

ordered_json peer_stats_json(const std::optional<std::vector<PeerFigures>>& figures) {
    ordered_json stats = ordered_json::object();
    // Entries are keyed by the peer's current id, not its map key; were two peers to share an id,
    // the later one in the list would overwrite the earlier.
    if (figures)
        for (const auto& peer : *figures)
            stats[peer.peer_id] = ordered_json{
                {"pingMs", peer.ping_ms}, {"packets", peer.packets}, {"lost", peer.lost}, {"clamped", peer.clamped}};
    return stats;
}

}  // namespace tessel::rtc
