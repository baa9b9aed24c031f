// The remote peers of one WebRTC session by connection id, with the lock that guards them inside: the session, the
// handshake steps, the handlers, the receive path, the send pump and the commands reach the map only through it.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/fifo_async_mutex.h"
#include "core/audio_error.h"
#include "core/expected.h"

namespace tessel::rtc {

class PeerCells;
class PeerConnection;
class WebRtcPeer;

// Lock order: the map first, then a peer's own locks (its id, name, channels and streams); nothing that holds a
// peer's lock takes the map. Held across the work it guards only, never across an awaited stack call. The
// event-loop thread only tries it; the media path (the send pump) reads its snapshot instead.
class PeerMap {
public:
    using Entries = std::map<std::string, std::shared_ptr<WebRtcPeer>>;
    using Snapshot = std::shared_ptr<const std::vector<std::shared_ptr<WebRtcPeer>>>;

    // The map with its lock taken, for steps that must see and change it at once; unlocks when it goes.
    class Held {
    public:
        Held(Held&& other) noexcept : map_(std::exchange(other.map_, nullptr)) {}
        Held& operator=(Held&& other) noexcept;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held();

        const Entries& entries() const;
        bool empty() const;
        std::size_t size() const;
        // The peer entered under `key`, or none.
        std::shared_ptr<WebRtcPeer> find(std::string_view key) const;
        // The peer entered under `key` while it is still the one with these cells, or none: a handler of a peer
        // that left finds nothing under its key, even once a newer peer is entered there.
        std::shared_ptr<WebRtcPeer> find_same(std::string_view key, const PeerCells* cells) const;
        // The peer whose key, or else whose current id, is `id` (the first in key order), or none.
        std::shared_ptr<WebRtcPeer> find_named(std::string_view id) const;
        // Enters a new peer under its key. A peer whose key, or whose current id, is already used by another peer
        // is refused ("peer {id} is already connected"), never replacing it.
        Expected<void, AudioError> insert(std::shared_ptr<WebRtcPeer> peer);
        // Gives a peer the id its remote side chose. Refused when the id is not of the form of is_valid_peer_id
        // ("invalid peer id from the remote side") or already names another peer of the session.
        Expected<void, AudioError> rename(WebRtcPeer& peer, std::string id);
        // Takes out the peer find_named gives, if any.
        std::shared_ptr<WebRtcPeer> remove(std::string_view id);
        // Takes out the peer entered under `key` only while it still holds `connection`: a late event of a
        // connection whose key now holds a newer one leaves the newer peer alone.
        std::shared_ptr<WebRtcPeer> remove_holding(std::string_view key, const PeerConnection* connection);
        // Takes out every peer. Every peer taken out by a step here is marked departed.
        Entries take_all();

    private:
        friend class PeerMap;
        explicit Held(PeerMap& map) : map_(&map) {}
        Entries::iterator named(std::string_view id) const;
        bool id_in_use(std::string_view id, const WebRtcPeer* except) const;

        PeerMap* map_;
    };

    // Waits for the lock (any task but the event-loop thread's commands).
    boost::asio::awaitable<Held> hold();
    // The lock only when it is free at once (the event-loop thread, which must not wait).
    std::optional<Held> try_hold();

    // Single steps, each with the lock held for the step alone.
    boost::asio::awaitable<Expected<void, AudioError>> insert(std::shared_ptr<WebRtcPeer> peer);
    boost::asio::awaitable<Expected<void, AudioError>> rename(std::shared_ptr<WebRtcPeer> peer, std::string id);
    boost::asio::awaitable<std::shared_ptr<WebRtcPeer>> find(std::string key);
    boost::asio::awaitable<std::shared_ptr<WebRtcPeer>> remove(std::string id);
    boost::asio::awaitable<std::shared_ptr<WebRtcPeer>> remove_holding(std::string key,
                                                                       const PeerConnection* connection);
    boost::asio::awaitable<Entries> take_all();
    // The peers as they are now, in key order.
    boost::asio::awaitable<std::vector<std::shared_ptr<WebRtcPeer>>> list();
    // Any thread, without the map's lock (the snapshot's own is held for one pointer copy): the peers in key
    // order as the last change under the map's lock left them (never null). A peer that left since may still be in
    // it until it is read again; so may one entered since be missing.
    Snapshot snapshot() const;

private:
    // Under the lock, after each change of the entries.
    void publish();

    async::FifoAsyncMutex lock_;
    Entries entries_;
    // Taken alone, for one copy or replacement of the pointer.
    mutable std::mutex snapshot_lock_;
    Snapshot snapshot_ = std::make_shared<const std::vector<std::shared_ptr<WebRtcPeer>>>();
};

// A peer id a remote side may give itself: 24 characters, a lower-case letter then lower-case letters or digits.
bool is_valid_peer_id(std::string_view id);
// A new random id of that form (connection ids, and this side's own id as an answering peer); fails only when the
// system's random generator does.
Expected<std::string, AudioError> new_peer_id();

}  // namespace tessel::rtc
