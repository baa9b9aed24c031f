// The WebRTC session registry and the operations on one session. The peer map is guarded by an asynchronous lock;
// the commands that run on the event-loop thread only try it.
#include "rtc/session_registry.h"
#include "rtc/signaling/room_task.h"

#include <chrono>
#include <utility>

#include "async/clock.h"
#include "core/outside_text.h"
#include "rtc/ctrl_message.h"
#include "rtc/peer_connection.h"

namespace tessel::rtc {

namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;

// Keeps one session per node id in a locked map and runs the operations on a session's peers. The
// pipeline enters through get_or_create_session and attach_send_role, which find or make the
// session and then hand out its streams or fill its identity and send rings. Operations that
// change the set of peers, and the state reply, are coroutines that wait for the peer map; muting
// and the ping and statistics replies try it once and give up when it is held. A departing peer is
// taken out of the map first, and its streams are ended afterwards.
constexpr std::chrono::milliseconds BYE_GRACE{100};

}  // namespace

std::shared_ptr<WebRtcSession> WebRtcSessions::find(const std::string& node_id) const {
    std::lock_guard hold(lock_);
    const auto it = sessions_.find(node_id);
    return it == sessions_.end() ? nullptr : it->second;
}

// The lock is held from lookup to creation, so two threads asking for the same new node id get the
// same session. An empty slot means the id is new; for a known id the two Opus arguments are
// ignored.
std::shared_ptr<WebRtcSession> WebRtcSessions::get_or_create(const std::string& node_id, std::uint32_t opus_bitrate,
                                                             OpusApplication opus_application) {
    std::lock_guard hold(lock_);
    auto& slot = sessions_[node_id];
    if (!slot) slot = std::make_shared<WebRtcSession>(node_id, opus_bitrate, opus_application);
    return slot;
}

// Copies the pointers under the lock, so the caller can wait on each session without blocking the
// registry. The order is that of the hash map, which is unspecified.
std::vector<std::shared_ptr<WebRtcSession>> WebRtcSessions::all() const {
    std::lock_guard hold(lock_);
    std::vector<std::shared_ptr<WebRtcSession>> out;
    out.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) out.push_back(session);
    return out;
}

std::shared_ptr<IncomingStreamEntry> WebRtcSessions::get_or_create_session(const std::string& node_id,
                                                                            std::uint32_t opus_bitrate,
                                                                            OpusApplication application) {
    return get_or_create(node_id, opus_bitrate, application)->streams;
}

void WebRtcSessions::attach_send_role(const OutputSink::WebRtc& send_role, std::vector<SampleRingConsumer> rings,
                                      std::uint32_t sample_rate) {
    auto session = get_or_create(send_role.node_id, send_role.opus_bitrate, send_role.opus_application);
    // The profile must come before the codec: set_codec does not remember a codec while the
    // profile is dashboard input. When a node goes back to collaborator, the reverse order would
    // lose the codec given here.
    session->identity->set_profile(send_role.dashboard_input ? WebRtcProfile::DashboardInput
                                                             : WebRtcProfile::Collaborator);
    session->identity->set_codec(send_role.codec);
    session->send_rings.replace(std::move(rings), sample_rate);
}

// Works on the peer object and the stream registry alone, so it can run once the peer is out of
// the map, as in remove_peer.
void remove_peer_streams(WebRtcSession& session, WebRtcPeer& peer) {
    // Each stream keeps the key it was made under, so a peer whose id changed since leaves nothing behind.
    for (const auto& [index, stream] : peer.take_streams()) reset_incoming_stream(*session.streams, stream->key());
}

// The id is copied only when the coroutine starts running, so the viewed text must stay valid
// until then. Closing the returned peer's connection is left to the caller.
awaitable<std::shared_ptr<WebRtcPeer>> remove_peer(WebRtcSession& session, std::string_view peer_id) {
    auto removed = co_await session.peers.remove(std::string(peer_id));
    if (removed) remove_peer_streams(session, *removed);
    co_return removed;
}

awaitable<void> stop_session(WebRtcSession& session, async::Clock& clock) {
    // The room task is stopped and waited for before anything is taken apart, so it can't go on
    // working on the room while the peers are being taken out.
    if (auto task = session.room.take_task()) co_await task->abort();
    // Their peers are closed below with every other: nothing is left to expire.
    for (const auto& [key, expiry] : session.pending_offers.take_all()) expiry->abort_detached();
    session.room.end();
    // Emptying the map first means readers see no peers during the waits below; the pointers held
    // here keep the peers alive until their connections are closed.
    PeerMap::Entries peers = co_await session.peers.take_all();
    std::vector<std::shared_ptr<DataChannel>> ctrls;
    bool bye_sent = false;
    for (const auto& [key, peer] : peers) {
        auto ctrl = peer->ctrl_channel();
        if (!ctrl) continue;
        auto sent = co_await ctrl->send_text(std::string(CTRL_BYE_MESSAGE));
        // One successful send is enough to earn the waits. A failed send is passed over, and its
        // channel is still closed with the rest.
        bye_sent = bye_sent || sent.has_value();
        ctrls.push_back(std::move(ctrl));
    }
    // The grace is spent twice, before the channels close and again before the connections do, so
    // a leave that sent a bye takes at least 200 ms. With no bye sent, both waits are skipped.
    if (bye_sent) co_await clock.sleep_for(BYE_GRACE);
    for (const auto& ctrl : ctrls) ctrl->close();
    if (bye_sent) co_await clock.sleep_for(BYE_GRACE);
    for (const auto& [key, peer] : peers)
        if (peer->connection) co_await peer->connection->close();
    peers.clear();
    // The streams end with the room; the node's attached sources stay for the rooms to come.
    close_stream_producers(*session.streams);
}

// The hold lasts until return, so the peer can't leave the map between being found and being
// muted.
Expected<void, AudioError> set_peer_muted(WebRtcSession& session, std::string_view peer_id, bool muted) {
    auto held = session.peers.try_hold();
    if (!held) return Unexpected(AudioError::stream("peer list is busy, try again"));
    const auto peer = held->find_named(peer_id);
    if (!peer) return Unexpected(AudioError::validation("no peer " + outside_text(peer_id) + " in session"));
    peer->cells->muted = muted;
    return {};
}

// Keyed by each peer's current id, which may differ from its map key; if two peers share an id,
// the later one in the map replaces the earlier. An empty object can mean either no peers or a
// busy map.
ordered_json collect_peer_pings(WebRtcSession& session) {
    ordered_json pings = ordered_json::object();
    auto held = session.peers.try_hold();
    if (!held) return pings;
    for (const auto& [key, peer] : held->entries()) pings[peer->cells->current_id()] = peer->cells->ping_ms.load();
    return pings;
}

ordered_json collect_peer_stats(WebRtcSession& session) {
    ordered_json stats = ordered_json::object();
    auto held = session.peers.try_hold();
    if (!held) return stats;
    for (const auto& [key, peer] : held->entries()) {
        // The counters are separate atomics read one after another, so figures in one entry may be
        // from slightly different moments.
        const PeerCells& cells = *peer->cells;
        stats[cells.current_id()] = ordered_json{
            {"pingMs", cells.ping_ms.load()}, {"packets", cells.packets.load()}, {"lost", cells.lost.load()},
            {"clamped", cells.clamped.load()}};
    }
    return stats;
}

// The keys stand in the same order as in session_state, and ordered_json preserves it, so both
// replies have one shape.
ordered_json idle_session_state() {
    return ordered_json{{"phase", "idle"}, {"roomCode", nullptr}, {"peers", ordered_json::array()}, {"reconnecting", false}};
}

// The session is a plain pointer used again after a wait, so the caller must keep it alive until
// the reply is ready. The room is copied before waiting for the peer map, so the phase may be
// slightly older than the peer list.
awaitable<ordered_json> session_state(WebRtcSession* session) {
    if (!session) co_return idle_session_state();
    ordered_json state = ordered_json::object();
    const auto room = session->room.snapshot();
    state["phase"] = room_phase_name(room.phase);
    state["roomCode"] = room.code ? ordered_json(*room.code) : ordered_json(nullptr);
    ordered_json peers = ordered_json::array();
    auto held = co_await session->peers.hold();
    for (const auto& [key, peer] : held.entries()) {
        const PeerCells& cells = *peer->cells;
        ordered_json channels = ordered_json::array();
        // The announced count becomes a list of indices, capped to bound the reply: 3 gives
        // [0,1,2] and 0 gives an empty list.
        const std::uint32_t n = std::min(cells.channels.load(), PEER_CHANNELS_MAX);
        for (std::uint32_t i = 0; i < n; ++i) channels.push_back(i);
        peers.push_back(ordered_json{{"peerId", cells.current_id()},
                                     {"muted", cells.muted.load()},
                                     {"name", cells.current_name()},
                                     {"channels", std::move(channels)}});
    }
    state["peers"] = std::move(peers);
    state["reconnecting"] = room.reconnecting;
    co_return state;
}

}  // namespace tessel::rtc
