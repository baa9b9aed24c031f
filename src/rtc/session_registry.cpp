// The WebRTC session registry and the operations on one session. The peer map is guarded by an asynchronous lock;
// the commands that run on the event-loop thread only try it.
#include "rtc/session_registry.h"
#include "rtc/signaling/room_task.h"

#include <array>
#include <chrono>
#include <utility>

#include "async/clock.h"
#include "core/crypto_random.h"
#include "core/outside_text.h"
#include "rtc/ctrl_message.h"
#include "rtc/peer_connection.h"

namespace tessel::rtc {

namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;

constexpr std::chrono::milliseconds BYE_GRACE{100};

std::uint8_t codec_index(NetCodec codec) { return static_cast<std::uint8_t>(codec); }

// The first peer, in map order, whose key or else whose current id is `id`; the map's lock is held by the caller.
std::map<std::string, std::shared_ptr<WebRtcPeer>>::iterator find_peer_locked(WebRtcSession& session,
                                                                              std::string_view id) {
    if (auto by_key = session.peers.find(std::string(id)); by_key != session.peers.end()) return by_key;
    for (auto it = session.peers.begin(); it != session.peers.end(); ++it)
        if (it->second->cells->current_id() == id) return it;
    return session.peers.end();
}

// Whether `id` names a peer of the session other than `except`, by key or current id; the map's lock is held.
bool id_in_use_locked(WebRtcSession& session, std::string_view id, const WebRtcPeer* except) {
    for (const auto& [key, peer] : session.peers) {
        if (peer.get() == except) continue;
        if (key == id || peer->cells->current_id() == id) return true;
    }
    return false;
}

// The event-loop thread's try of the peer map; unlocks when it goes.
class TriedPeersLock {
public:
    explicit TriedPeersLock(WebRtcSession& session) : session_(session), held_(session.peers_lock.try_lock()) {}
    ~TriedPeersLock() {
        if (held_) session_.peers_lock.unlock();
    }
    TriedPeersLock(const TriedPeersLock&) = delete;
    TriedPeersLock& operator=(const TriedPeersLock&) = delete;
    explicit operator bool() const { return held_; }

private:
    WebRtcSession& session_;
    bool held_;
};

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

bool is_valid_peer_id(std::string_view id) {
    if (id.size() != 24 || id[0] < 'a' || id[0] > 'z') return false;
    for (const char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

Expected<std::string, AudioError> new_peer_id() {
    constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string id;
    while (id.size() < 24) {
        std::array<std::uint8_t, 32> bytes{};
        if (!crypto_random_bytes(bytes)) return Unexpected(AudioError::stream(std::string(CRYPTO_RANDOM_FAILED_TEXT)));
        for (const std::uint8_t b : bytes) {
            const std::size_t range = id.empty() ? 26 : 36;
            // Bytes at or above the largest multiple of the range are drawn again, so every symbol is as likely.
            if (b >= 256 - 256 % range) continue;
            id.push_back(ALPHABET[b % range]);
            if (id.size() == 24) break;
        }
    }
    return id;
}

awaitable<Expected<void, AudioError>> insert_peer(WebRtcSession& session, std::shared_ptr<WebRtcPeer> peer) {
    co_await session.peers_lock.lock();
    async::AsyncLockGuard hold(session.peers_lock);
    if (id_in_use_locked(session, peer->key, nullptr) || id_in_use_locked(session, peer->cells->current_id(), nullptr))
        co_return Unexpected(AudioError::validation("peer " + peer->cells->current_id() + " is already connected"));
    session.peers.emplace(peer->key, std::move(peer));
    co_return Expected<void, AudioError>{};
}

Expected<void, AudioError> assign_remote_peer_id_locked(WebRtcSession& session, WebRtcPeer& peer, std::string id) {
    if (!is_valid_peer_id(id)) return Unexpected(AudioError::stream("invalid peer id from the remote side"));
    if (id_in_use_locked(session, id, &peer))
        return Unexpected(AudioError::validation("peer " + id + " is already connected"));
    peer.cells->set_id(std::move(id));
    return {};
}

awaitable<Expected<void, AudioError>> assign_remote_peer_id(WebRtcSession& session,
                                                            const std::shared_ptr<WebRtcPeer>& peer, std::string id) {
    if (!is_valid_peer_id(id)) co_return Unexpected(AudioError::stream("invalid peer id from the remote side"));
    co_await session.peers_lock.lock();
    async::AsyncLockGuard hold(session.peers_lock);
    co_return assign_remote_peer_id_locked(session, *peer, std::move(id));
}

void remove_peer_streams(WebRtcSession& session, WebRtcPeer& peer) {
    std::map<std::uint8_t, std::shared_ptr<PeerStream>> streams;
    {
        std::lock_guard hold(peer.streams_lock);
        streams.swap(peer.streams);
    }
    // Each stream keeps the key it was made under, so a peer whose id changed since leaves nothing behind.
    for (const auto& [index, stream] : streams) reset_incoming_stream(*session.streams, stream->key);
}

awaitable<std::shared_ptr<WebRtcPeer>> remove_peer(WebRtcSession& session, std::string_view peer_id) {
    std::shared_ptr<WebRtcPeer> removed;
    {
        co_await session.peers_lock.lock();
        async::AsyncLockGuard hold(session.peers_lock);
        if (auto it = find_peer_locked(session, peer_id); it != session.peers.end()) {
            removed = std::move(it->second);
            session.peers.erase(it);
        }
    }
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
    std::map<std::string, std::shared_ptr<WebRtcPeer>> peers;
    {
        co_await session.peers_lock.lock();
        async::AsyncLockGuard hold(session.peers_lock);
        peers.swap(session.peers);
    }
    std::vector<std::shared_ptr<DataChannel>> ctrls;
    bool bye_sent = false;
    for (const auto& [key, peer] : peers) {
        std::shared_ptr<DataChannel> ctrl;
        {
            std::lock_guard hold(peer->channels_lock);
            ctrl = peer->ctrl_channel;
        }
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
    TriedPeersLock held(session);
    if (!held) return Unexpected(AudioError::stream("peer list is busy, try again"));
    const auto it = find_peer_locked(session, peer_id);
    if (it == session.peers.end())
        return Unexpected(AudioError::validation("no peer " + outside_text(peer_id) + " in session"));
    it->second->cells->muted = muted;
    return {};
}

ordered_json collect_peer_pings(WebRtcSession& session) {
    ordered_json pings = ordered_json::object();
    TriedPeersLock held(session);
    if (!held) return pings;
    for (const auto& [key, peer] : session.peers) pings[peer->cells->current_id()] = peer->cells->ping_ms.load();
    return pings;
}

ordered_json collect_peer_stats(WebRtcSession& session) {
    ordered_json stats = ordered_json::object();
    TriedPeersLock held(session);
    if (!held) return stats;
    for (const auto& [key, peer] : session.peers) {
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
    co_await session->peers_lock.lock();
    async::AsyncLockGuard hold(session->peers_lock);
    for (const auto& [key, peer] : session->peers) {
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
