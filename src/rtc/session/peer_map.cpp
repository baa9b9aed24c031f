// The peer map's steps (see peer_map.h), and the peer ids a remote side may use.
#include "rtc/session/peer_map.h"

#include <array>
#include <cstdint>

#include "core/crypto_random.h"
#include "rtc/session/webrtc_session.h"

namespace tessel::rtc {

using boost::asio::awaitable;

// A moved-from Held has a null map_, so the lock is released once, by the last owner.
PeerMap::Held::~Held() {
    if (map_) map_->lock_.unlock();
}

PeerMap::Held& PeerMap::Held::operator=(Held&& other) noexcept {
    // Without this check a self-assignment would release the lock and still keep map_ set, leaving
    // a handle that claims a lock it no longer has.
    if (this != &other) {
        if (map_) map_->lock_.unlock();
        map_ = std::exchange(other.map_, nullptr);
    }
    return *this;
}

// This and the steps below dereference map_ unchecked, so a Held must not be used after it was
// moved from.
const PeerMap::Entries& PeerMap::Held::entries() const { return map_->entries_; }

bool PeerMap::Held::empty() const { return map_->entries_.empty(); }

std::size_t PeerMap::Held::size() const { return map_->entries_.size(); }

std::shared_ptr<WebRtcPeer> PeerMap::Held::find(std::string_view key) const {
    const auto it = map_->entries_.find(std::string(key));
    return it == map_->entries_.end() ? nullptr : it->second;
}

std::shared_ptr<WebRtcPeer> PeerMap::Held::find_same(std::string_view key, const PeerCells* cells) const {
    auto entry = find(key);
    // Compares the address of the cells, not their contents: a newer peer under the same key has
    // cells of its own and does not match.
    return entry && entry->cells.get() == cells ? entry : nullptr;
}

PeerMap::Entries::iterator PeerMap::Held::named(std::string_view id) const {
    Entries& entries = map_->entries_;
    // A key match wins over a current id; only without one are all peers scanned, since current
    // ids are not indexed.
    if (auto by_key = entries.find(std::string(id)); by_key != entries.end()) return by_key;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->second->cells->current_id() == id) return it;
    return entries.end();
}

std::shared_ptr<WebRtcPeer> PeerMap::Held::find_named(std::string_view id) const {
    const auto it = named(id);
    return it == map_->entries_.end() ? nullptr : it->second;
}

bool PeerMap::Held::id_in_use(std::string_view id, const WebRtcPeer* except) const {
    for (const auto& [key, peer] : map_->entries_) {
        // Skips the peer being renamed, so it may take its own key or repeat its current id.
        // insert passes null, which skips nobody.
        if (peer.get() == except) continue;
        if (key == id || peer->cells->current_id() == id) return true;
    }
    return false;
}

Expected<void, AudioError> PeerMap::Held::insert(std::shared_ptr<WebRtcPeer> peer) {
    // Both names of the new peer are tested against both names of every entry. Otherwise named()
    // could reach two peers by one id, for example when an earlier peer has renamed itself to the
    // new peer's key.
    if (id_in_use(peer->key, nullptr) || id_in_use(peer->cells->current_id(), nullptr))
        return Unexpected(AudioError::validation("peer " + peer->cells->current_id() + " is already connected"));
    const std::string key = peer->key;
    map_->entries_.emplace(key, std::move(peer));
    map_->publish();
    return {};
}

Expected<void, AudioError> PeerMap::Held::rename(WebRtcPeer& peer, std::string id) {
    if (!is_valid_peer_id(id)) return Unexpected(AudioError::stream("invalid peer id from the remote side"));
    if (id_in_use(id, &peer)) return Unexpected(AudioError::validation("peer " + id + " is already connected"));
    // Only the id in the cells changes. The entry stays under its key, and the snapshot shares the
    // same peer object, so nothing is published.
    peer.cells->set_id(std::move(id));
    return {};
}

std::shared_ptr<WebRtcPeer> PeerMap::Held::remove(std::string_view id) {
    const auto it = named(id);
    if (it == map_->entries_.end()) return nullptr;
    auto removed = std::move(it->second);
    map_->entries_.erase(it);
    // Marked before publishing, so a reader still holding an older snapshot can tell from the peer
    // itself that it has left.
    removed->mark_departed();
    map_->publish();
    return removed;
}

std::shared_ptr<WebRtcPeer> PeerMap::Held::remove_holding(std::string_view key, const PeerConnection* connection) {
    const auto it = map_->entries_.find(std::string(key));
    // The connection serves only as an address to compare and is not dereferenced.
    if (it == map_->entries_.end() || it->second->connection.get() != connection) return nullptr;
    auto removed = std::move(it->second);
    map_->entries_.erase(it);
    removed->mark_departed();
    map_->publish();
    return removed;
}

PeerMap::Entries PeerMap::Held::take_all() {
    Entries taken = std::exchange(map_->entries_, {});
    for (const auto& [key, peer] : taken) peer->mark_departed();
    map_->publish();
    return taken;
}

void PeerMap::publish() {
    auto peers = std::make_shared<std::vector<std::shared_ptr<WebRtcPeer>>>();
    peers->reserve(entries_.size());
    for (const auto& [key, peer] : entries_) peers->push_back(peer);
    // Declared outside the block so that the replaced list, and any peer it was the last to hold,
    // is released after snapshot_lock_ is free. The new list is also built before locking, so
    // readers wait for a pointer swap at most.
    Snapshot old;
    {
        std::lock_guard hold(snapshot_lock_);
        old = std::exchange(snapshot_, std::move(peers));
    }
}

PeerMap::Snapshot PeerMap::snapshot() const {
    std::lock_guard hold(snapshot_lock_);
    return snapshot_;
}

awaitable<PeerMap::Held> PeerMap::hold() {
    co_await lock_.lock();
    // Held only adopts a lock that is already taken, so locking must come first, here and in
    // try_hold.
    co_return Held(*this);
}

std::optional<PeerMap::Held> PeerMap::try_hold() {
    if (!lock_.try_lock()) return std::nullopt;
    return Held(*this);
}

awaitable<Expected<void, AudioError>> PeerMap::insert(std::shared_ptr<WebRtcPeer> peer) {
    auto held = co_await hold();
    co_return held.insert(std::move(peer));
}

awaitable<Expected<void, AudioError>> PeerMap::rename(std::shared_ptr<WebRtcPeer> peer, std::string id) {
    // A malformed id is refused without waiting for the map.
    if (!is_valid_peer_id(id)) co_return Unexpected(AudioError::stream("invalid peer id from the remote side"));
    auto held = co_await hold();
    co_return held.rename(*peer, std::move(id));
}

// The key is taken by value because the coroutine may still be waiting for the lock when the
// caller's string is gone.
awaitable<std::shared_ptr<WebRtcPeer>> PeerMap::find(std::string key) {
    auto held = co_await hold();
    co_return held.find(key);
}

awaitable<std::shared_ptr<WebRtcPeer>> PeerMap::remove(std::string id) {
    auto held = co_await hold();
    co_return held.remove(id);
}

awaitable<std::shared_ptr<WebRtcPeer>> PeerMap::remove_holding(std::string key, const PeerConnection* connection) {
    auto held = co_await hold();
    co_return held.remove_holding(key, connection);
}

awaitable<PeerMap::Entries> PeerMap::take_all() {
    auto held = co_await hold();
    co_return held.take_all();
}

awaitable<std::vector<std::shared_ptr<WebRtcPeer>>> PeerMap::list() {
    auto held = co_await hold();
    std::vector<std::shared_ptr<WebRtcPeer>> out;
    out.reserve(held.size());
    // Copies the pointers, so the peers stay alive for the caller after the lock is released, even
    // if they leave the map.
    for (const auto& [key, peer] : held.entries()) out.push_back(peer);
    co_return out;
}

bool is_valid_peer_id(std::string_view id) {
    // The length is tested first, which also keeps id[0] within bounds for an empty id.
    if (id.size() != 24 || id[0] < 'a' || id[0] > 'z') return false;
    for (const char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

Expected<std::string, AudioError> new_peer_id() {
    // Letters come first, so limiting the first draw to 26 symbols yields a letter.
    constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string id;
    while (id.size() < 24) {
        std::array<std::uint8_t, 32> bytes{};
        if (!crypto_random_bytes(bytes)) return Unexpected(AudioError::stream(std::string(CRYPTO_RANDOM_FAILED_TEXT)));
        for (const std::uint8_t b : bytes) {
            // For the first character 256 % 26 is 22, so bytes from 234 up are skipped and 233
            // gives index 25, 'z'. Afterwards 256 % 36 is 4, so the cut is at 252 and 251 gives
            // index 35, '9'. If skipped bytes leave the id short, the outer loop draws another 32.
            const std::size_t range = id.empty() ? 26 : 36;
            // Bytes at or above the largest multiple of the range are drawn again, so every symbol is as likely.
            if (b >= 256 - 256 % range) continue;
            id.push_back(ALPHABET[b % range]);
            if (id.size() == 24) break;
        }
    }
    return id;
}

}  // namespace tessel::rtc
