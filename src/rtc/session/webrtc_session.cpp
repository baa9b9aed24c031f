// A session's identity, send rings, room state and pending offers (see webrtc_session.h).
#include "rtc/session/webrtc_session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "core/outside_text.h"
#include "rtc/session/ctrl_message.h"
#include "rtc/signaling/room_task.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

using boost::asio::awaitable;

namespace {

// leave() waits this long twice, after the byes and after closing the "ctrl" channels, so a leave
// that sent a bye spends 200 ms in these waits.
constexpr std::chrono::milliseconds BYE_GRACE{100};

}  // namespace

SessionIdentity::Snapshot SessionIdentity::snapshot() const {
    std::lock_guard hold(lock_);
    return {name_, channels_, profile_, codec_};
}

WebRtcProfile SessionIdentity::profile() const {
    std::lock_guard hold(lock_);
    return profile_;
}

NetCodec SessionIdentity::codec() const {
    std::lock_guard hold(lock_);
    return codec_;
}

// DashboardInput forces one channel and PcmI16 but leaves configured_codec_ alone, so a later
// change to another profile restores the codec chosen before. The channel count is not restored:
// it stays at 1 until set() gives a new one. The caller holds lock_.
void SessionIdentity::set_profile_locked(WebRtcProfile profile) {
    profile_ = profile;
    if (profile == WebRtcProfile::DashboardInput) {
        channels_ = 1;
        codec_ = NetCodec::PcmI16;
    } else {
        codec_ = configured_codec_;
    }
}

void SessionIdentity::set_codec_locked(NetCodec codec) {
    // Under DashboardInput the requested codec is dropped, not remembered: configured_codec_ keeps
    // its earlier value for the next change of profile. The caller holds lock_.
    if (profile_ == WebRtcProfile::DashboardInput) {
        codec_ = NetCodec::PcmI16;
        return;
    }
    configured_codec_ = codec;
    codec_ = codec;
}

void SessionIdentity::set_profile(WebRtcProfile profile) {
    std::lock_guard hold(lock_);
    set_profile_locked(profile);
}

void SessionIdentity::set_codec(NetCodec codec) {
    std::lock_guard hold(lock_);
    set_codec_locked(codec);
}

void SessionIdentity::set(std::string name, std::uint32_t channels, NetCodec codec, WebRtcProfile profile) {
    std::lock_guard hold(lock_);
    name_ = std::move(name);
    // The profile is applied first because both steps after it depend on it: the codec is judged
    // against the new profile, and the channel count overrides what the profile step left. A count
    // of 0 becomes 1, and one above PEER_CHANNELS_MAX is cut to it.
    set_profile_locked(profile);
    const bool one = profile == WebRtcProfile::DashboardInput || channels == 0;
    channels_ = one ? 1u : std::min<std::uint32_t>(channels, PEER_CHANNELS_MAX);
    set_codec_locked(codec);
}

void SendRings::replace(std::vector<SampleRingConsumer> rings, std::uint32_t rate) {
    // Nobody drains them until a send pump reads them (it says so at every tick), so the pipeline leaves them
    // alone meanwhile instead of filling them and counting every block it cannot put in.
    for (auto& ring : rings) ring.set_reading(false);
    // Declared outside the locked block so that the replaced rings are destroyed after the lock is
    // released.
    std::vector<SampleRingConsumer> old;
    {
        std::lock_guard hold(lock_);
        old = std::exchange(rings_, std::move(rings));
        // Raised under the same lock as the swap, so a reader that compares generations under the
        // lock can tell that the rings it knew have been replaced.
        ++generation_;
    }
    rate_ = rate;
}

void SendRings::stop_reading() {
    // The rings stay in place and the generation is unchanged; just their reading flag is cleared.
    std::lock_guard hold(lock_);
    for (auto& ring : rings_) ring.set_reading(false);
}

std::string_view room_phase_name(RoomPhase phase) {
    // The names are indexed by the enum's numeric value, so their order must follow RoomPhase, and
    // a new phase needs a name here or the index runs past the end.
    constexpr std::array<std::string_view, 3> NAMES = {"idle", "hosting", "joining"};
    return NAMES[static_cast<std::size_t>(phase)];
}

RoomState::Snapshot RoomState::snapshot() const {
    std::lock_guard hold(lock_);
    // end() does not clear the reconnecting flag, so it is reported for a hosting room alone; an
    // idle or joining one shows false whatever the flag holds.
    return {phase_, code_, phase_ == RoomPhase::Hosting && reconnecting_.load()};
}

void RoomState::begin(RoomPhase phase, std::optional<std::string> code) {
    std::lock_guard hold(lock_);
    phase_ = phase;
    code_ = std::move(code);
    reconnecting_ = false;
}

void RoomState::end() {
    std::lock_guard hold(lock_);
    phase_ = RoomPhase::Idle;
    code_.reset();
}

void RoomState::set_reconnecting(bool reconnecting) { reconnecting_ = reconnecting; }

void RoomState::set_task(std::shared_ptr<RoomTask> task) {
    std::shared_ptr<RoomTask> old;
    {
        std::lock_guard hold(lock_);
        // The old task is swapped out under the lock but aborted after it, so the abort cannot
        // block on, or re-enter, this lock. The abort is not awaited: the old task may still be
        // winding down when this returns.
        old = std::exchange(task_, std::move(task));
    }
    if (old) old->abort_detached();
}

std::shared_ptr<RoomTask> RoomState::take_task() {
    std::lock_guard hold(lock_);
    // Ownership passes to the caller, who must do the aborting; a second caller gets null.
    return std::exchange(task_, nullptr);
}

bool PendingOffers::take_place(std::size_t limit) {
    std::lock_guard hold(lock_);
    // Offers still being made count too, so concurrent commands cannot pass the limit together:
    // with a limit of 4, three pending and one in the making refuse a fifth caller. Each place
    // taken must be ended once, by pend() or give_back_place().
    if (offers_.size() + in_making_ >= limit) return false;
    ++in_making_;
    return true;
}

void PendingOffers::give_back_place() {
    std::lock_guard hold(lock_);
    --in_making_;
}

void PendingOffers::pend(const std::string& key, std::shared_ptr<RoomTask> expiry) {
    std::lock_guard hold(lock_);
    // The place turns into a pending offer under one lock, so for a new key the total that
    // take_place() checks does not dip in between.
    --in_making_;
    offers_[key] = std::move(expiry);
}

void PendingOffers::settle(const std::string& key) {
    std::shared_ptr<RoomTask> expiry;
    {
        std::lock_guard hold(lock_);
        const auto it = offers_.find(key);
        if (it == offers_.end()) return;
        // The expiry is moved out and its offer erased before the abort, which then runs without
        // the lock. A key that is already settled or forgotten returns above, so settling twice is
        // harmless.
        expiry = std::move(it->second);
        offers_.erase(it);
    }
    if (expiry) expiry->abort_detached();
}

bool PendingOffers::forget(const std::string& key) {
    std::lock_guard hold(lock_);
    // Unlike settle(), this does not abort the expiry. The result tells the caller whether it was
    // the one to remove the offer, which decides a race with settle() or take_all().
    return offers_.erase(key) > 0;
}

std::vector<std::string> PendingOffers::keys() const {
    std::lock_guard hold(lock_);
    std::vector<std::string> out;
    out.reserve(offers_.size());
    for (const auto& [key, expiry] : offers_) out.push_back(key);
    return out;
}

std::map<std::string, std::shared_ptr<RoomTask>> PendingOffers::take_all() {
    std::lock_guard hold(lock_);
    return std::exchange(offers_, {});
}

awaitable<void> WebRtcSession::release_departed_offers() {
    const std::vector<std::string> pending = pending_offers.keys();
    if (pending.empty()) co_return;
    std::vector<std::string> departed;
    {
        // The peer map is held just for the lookups; the offers are settled after it is released.
        // Offers added since the keys were copied wait for the next call.
        const auto peers_held = co_await peers.hold();
        for (const auto& key : pending)
            if (!peers_held.find(key)) departed.push_back(key);
    }
    for (const auto& key : departed) pending_offers.settle(key);
}

void WebRtcSession::end_peer_streams(WebRtcPeer& peer) {
    // Each stream keeps the key it was made under, so a peer whose id changed since leaves nothing behind.
    for (const auto& [index, stream] : peer.take_streams()) streams->reset_incoming_stream(stream->key());
}

void WebRtcSession::end_departed_streams(WebRtcPeer& peer) {
    // Covers a frame that makes a stream after the peer's removal has already emptied its streams.
    // The departed flag is never cleared, so checking it after making the stream is enough to
    // catch that case.
    if (peer.departed()) end_peer_streams(peer);
}

awaitable<std::shared_ptr<WebRtcPeer>> WebRtcSession::remove_peer(std::string_view peer_id) {
    auto removed = co_await peers.remove(std::string(peer_id));
    // Streams are ended by whoever took the peer out of the map; a call that finds no such peer
    // gets null and ends nothing.
    if (removed) end_peer_streams(*removed);
    co_return removed;
}

awaitable<std::shared_ptr<WebRtcPeer>> WebRtcSession::remove_peer_holding(const std::string& key,
                                                                         const PeerConnection* connection) {
    auto removed = co_await peers.remove_holding(key, connection);
    if (removed) end_peer_streams(*removed);
    co_return removed;
}

awaitable<void> WebRtcSession::discard_peer(const std::string& key, std::shared_ptr<PeerConnection> connection) {
    // The entry goes before the connection closes, so the Closed state this may raise finds no
    // peer and emits no disconnect event. The connection is closed even when the key holds another
    // one by now, and the by-value pointer keeps it alive across both awaits.
    auto removing = remove_peer_holding(key, connection.get());
    (void)co_await std::move(removing);
    if (connection) co_await connection->close();
}

awaitable<void> WebRtcSession::leave(async::Clock& clock) {
    // The room's task is stopped, and its end awaited, before the peers are taken out, so it is
    // not still working on the room while the session is emptied.
    if (auto task = room.take_task()) co_await task->abort();
    // Their peers are closed below with every other: nothing is left to expire.
    for (const auto& [key, expiry] : pending_offers.take_all()) expiry->abort_detached();
    room.end();
    // Once the map is empty, state changes from the closes below find no entry, so they neither
    // emit a disconnect event nor close a connection a second time.
    PeerMap::Entries left = co_await peers.take_all();
    std::vector<std::shared_ptr<DataChannel>> ctrls;
    bool bye_sent = false;
    for (const auto& [key, peer] : left) {
        auto ctrl = peer->ctrl_channel();
        if (!ctrl) continue;
        auto sent = co_await ctrl->send_text(std::string(CTRL_BYE_MESSAGE));
        // One successful bye is enough to make both waits worthwhile. Channels whose send failed
        // are still collected, to be closed with the others.
        bye_sent = bye_sent || sent.has_value();
        ctrls.push_back(std::move(ctrl));
    }
    // The first wait gives the byes time to go out before their channels close, the second gives
    // the channel closes time before the connections go. With no bye sent, both are skipped.
    if (bye_sent) co_await clock.sleep_for(BYE_GRACE);
    for (const auto& ctrl : ctrls) ctrl->close();
    if (bye_sent) co_await clock.sleep_for(BYE_GRACE);
    for (const auto& [key, peer] : left)
        if (peer->connection) co_await peer->connection->close();
    left.clear();
    // The streams end with the room; the node's attached sources stay for the rooms to come.
    streams->close_stream_producers();
}

Expected<void, AudioError> WebRtcSession::set_peer_muted(std::string_view peer_id, bool muted) {
    // Tries the map once instead of waiting, so a busy map is an error the caller can retry,
    // distinct from the validation error for an unknown peer.
    auto held = peers.try_hold();
    if (!held) return Unexpected(AudioError::stream("peer list is busy, try again"));
    const auto peer = held->find_named(peer_id);
    if (!peer) return Unexpected(AudioError::validation("no peer " + outside_text(peer_id) + " in session"));
    peer->cells->muted = muted;
    return {};
}

std::optional<std::vector<PeerFigures>> WebRtcSession::peer_figures() {
    auto held = peers.try_hold();
    // No value means the map was busy; a session without peers gives an empty list instead.
    if (!held) return std::nullopt;
    std::vector<PeerFigures> figures;
    figures.reserve(held->size());
    for (const auto& [key, peer] : held->entries()) {
        const PeerCells& cells = *peer->cells;
        figures.push_back(PeerFigures{cells.current_id(), cells.ping_ms.load(), cells.packets.load(),
                                      cells.lost.load(), cells.clamped.load()});
    }
    return figures;
}

awaitable<SessionState> WebRtcSession::state() {
    // The room is read before the peer map is awaited, so the two parts can be from slightly
    // different moments.
    SessionState state{room.snapshot(), {}};
    auto held = co_await peers.hold();
    state.peers.reserve(held.size());
    for (const auto& [key, peer] : held.entries()) {
        const PeerCells& cells = *peer->cells;
        state.peers.push_back(PeerListing{cells.current_id(), cells.muted.load(), cells.current_name(),
                                          std::min(cells.channels.load(), PEER_CHANNELS_MAX)});
    }
    co_return state;
}

}  // namespace tessel::rtc
