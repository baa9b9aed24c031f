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

constexpr std::chrono::milliseconds BYE_GRACE{100};

std::uint8_t codec_index(NetCodec codec) { return static_cast<std::uint8_t>(codec); }

}  // namespace

std::shared_ptr<WebRtcSession> WebRtcSessions::find(const std::string& node_id) const {
    std::lock_guard hold(lock_);
    const auto it = sessions_.find(node_id);
    return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<WebRtcSession> WebRtcSessions::get_or_create(const std::string& node_id, std::uint32_t opus_bitrate,
                                                             std::uint8_t opus_application) {
    std::lock_guard hold(lock_);
    auto& slot = sessions_[node_id];
    if (!slot) slot = std::make_shared<WebRtcSession>(node_id, opus_bitrate, opus_application);
    return slot;
}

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
    return get_or_create(node_id, opus_bitrate, static_cast<std::uint8_t>(application))->streams;
}

void WebRtcSessions::attach_send_role(const OutputSink::WebRtc& send_role, std::vector<SampleRingConsumer> rings,
                                      std::uint32_t sample_rate) {
    auto session = get_or_create(send_role.node_id, send_role.opus_bitrate,
                                 static_cast<std::uint8_t>(send_role.opus_application));
    set_session_profile(*session, send_role.dashboard_input);
    set_session_codec(*session, codec_index(send_role.codec));
    set_session_send_rings(*session, std::move(rings), sample_rate);
}

void set_session_profile(WebRtcSession& session, bool dashboard_input) {
    SessionIdentity& id = *session.identity;
    std::lock_guard hold(id.lock);
    id.dashboard_input = dashboard_input;
    if (dashboard_input) {
        id.channels = 1;
        id.codec = 1;
    } else {
        id.codec = id.configured_codec;
    }
}

void set_session_codec(WebRtcSession& session, std::uint8_t codec) {
    SessionIdentity& id = *session.identity;
    std::lock_guard hold(id.lock);
    if (id.dashboard_input) {
        id.codec = 1;
        return;
    }
    id.configured_codec = codec;
    id.codec = codec;
}

void set_session_identity(WebRtcSession& session, std::string name, std::uint32_t channels, std::uint8_t codec,
                          bool dashboard_input) {
    {
        std::lock_guard hold(session.identity->lock);
        session.identity->name = std::move(name);
    }
    set_session_profile(session, dashboard_input);
    session.identity->channels =
        dashboard_input || channels == 0 ? 1u : std::min<std::uint32_t>(channels, PEER_CHANNELS_MAX);
    set_session_codec(session, codec);
}

void set_session_send_rings(WebRtcSession& session, std::vector<SampleRingConsumer> rings, std::uint32_t rate) {
    // Nobody drains them until a send pump reads them (it says so at every tick), so the pipeline leaves them
    // alone meanwhile instead of filling them and counting every block it cannot put in.
    for (auto& ring : rings) ring.set_reading(false);
    std::vector<SampleRingConsumer> old;
    {
        std::lock_guard hold(session.send_rings_lock);
        old = std::exchange(session.send_rings, std::move(rings));
    }
    session.ring_generation.fetch_add(1);
    session.send_rate = rate;
}

void remove_peer_streams(WebRtcSession& session, WebRtcPeer& peer) {
    // Each stream keeps the key it was made under, so a peer whose id changed since leaves nothing behind.
    for (const auto& [index, stream] : peer.take_streams()) reset_incoming_stream(*session.streams, stream->key());
}

awaitable<std::shared_ptr<WebRtcPeer>> remove_peer(WebRtcSession& session, std::string_view peer_id) {
    auto removed = co_await session.peers.remove(std::string(peer_id));
    if (removed) remove_peer_streams(session, *removed);
    co_return removed;
}

awaitable<void> stop_session(WebRtcSession& session, async::Clock& clock) {
    if (auto task = take_session_task(session)) co_await task->abort();
    // Their peers are closed below with every other: nothing is left to expire.
    std::map<std::string, std::shared_ptr<RoomTask>> expiries;
    {
        std::lock_guard hold(session.pending_offers_lock);
        expiries.swap(session.pending_offers);
    }
    for (const auto& [key, expiry] : expiries) expiry->abort_detached();
    {
        std::lock_guard hold(session.phase_lock);
        session.phase = "idle";
        session.room_code.reset();
    }
    PeerMap::Entries peers = co_await session.peers.take_all();
    std::vector<std::shared_ptr<DataChannel>> ctrls;
    bool bye_sent = false;
    for (const auto& [key, peer] : peers) {
        auto ctrl = peer->ctrl_channel();
        if (!ctrl) continue;
        auto sent = co_await ctrl->send_text(std::string(CTRL_BYE_MESSAGE));
        bye_sent = bye_sent || sent.has_value();
        ctrls.push_back(std::move(ctrl));
    }
    if (bye_sent) co_await clock.sleep_for(BYE_GRACE);
    for (const auto& ctrl : ctrls) ctrl->close();
    if (bye_sent) co_await clock.sleep_for(BYE_GRACE);
    for (const auto& [key, peer] : peers)
        if (peer->connection) co_await peer->connection->close();
    peers.clear();
    // The streams end with the room; the node's attached sources stay for the rooms to come.
    close_stream_producers(*session.streams);
}

Expected<void, AudioError> set_peer_muted(WebRtcSession& session, std::string_view peer_id, bool muted) {
    auto held = session.peers.try_hold();
    if (!held) return Unexpected(AudioError::stream("peer list is busy, try again"));
    const auto peer = held->find_named(peer_id);
    if (!peer) return Unexpected(AudioError::validation("no peer " + outside_text(peer_id) + " in session"));
    peer->cells->muted = muted;
    return {};
}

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
        const PeerCells& cells = *peer->cells;
        stats[cells.current_id()] = ordered_json{
            {"pingMs", cells.ping_ms.load()}, {"packets", cells.packets.load()}, {"lost", cells.lost.load()},
            {"clamped", cells.clamped.load()}};
    }
    return stats;
}

ordered_json idle_session_state() {
    return ordered_json{{"phase", "idle"}, {"roomCode", nullptr}, {"peers", ordered_json::array()}, {"reconnecting", false}};
}

awaitable<ordered_json> session_state(WebRtcSession* session) {
    if (!session) co_return idle_session_state();
    ordered_json state = ordered_json::object();
    bool hosting = false;
    {
        std::lock_guard hold(session->phase_lock);
        state["phase"] = session->phase;
        state["roomCode"] = session->room_code ? ordered_json(*session->room_code) : ordered_json(nullptr);
        hosting = session->phase == "hosting";
    }
    ordered_json peers = ordered_json::array();
    auto held = co_await session->peers.hold();
    for (const auto& [key, peer] : held.entries()) {
        const PeerCells& cells = *peer->cells;
        ordered_json channels = ordered_json::array();
        const std::uint32_t n = std::min(cells.channels.load(), PEER_CHANNELS_MAX);
        for (std::uint32_t i = 0; i < n; ++i) channels.push_back(i);
        peers.push_back(ordered_json{{"peerId", cells.current_id()},
                                     {"muted", cells.muted.load()},
                                     {"name", cells.current_name()},
                                     {"channels", std::move(channels)}});
    }
    state["peers"] = std::move(peers);
    state["reconnecting"] = hosting && session->host_reconnecting.load();
    co_return state;
}

}  // namespace tessel::rtc
