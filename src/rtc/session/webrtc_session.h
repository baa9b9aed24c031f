// A WebRTC node's session: the record the session registry keeps, the commands read, the receive path and the send
// pump work on. Its peers are in its peer map (peer_map.h), each a WebRtcPeer (webrtc_peer.h), with the lock order
// there; every other lock here is taken alone, for one copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "core/audio_error.h"
#include "core/expected.h"
#include "core/sample_ring.h"
#include "graph/value_enums.h"
#include "rtc/media/send_pump.h"
#include "rtc/session/peer_map.h"
#include "rtc/session/webrtc_peer.h"
#include "streams/incoming_stream_registry.h"
#include "streams/stream_jitter_settings.h"

namespace tessel::rtc {

class PeerConnection;
class RoomTask;

// The jitter-buffer settings of a session's incoming streams (samples at 48 kHz), its own so that they can follow
// what peers over the internet need; today the values of the LAN receiver's streams.
inline const StreamJitterSettings WEBRTC_STREAM_JITTER{std::nullopt, 96000, 2880, 1920, 19200, 480, 4800, 240, 960,
                                                       20480, 240.0, 1440};

// What a session announces to its peers; the "ctrl" announcers keep this alone. The dashboard-input profile
// announces one channel and sends pcm-i16; switching back restores the codec last chosen.
//
// Threads: any thread (the commands, the audio thread while it plans, the announcers, the send pump and the receive
// path); every method takes the identity's lock alone, for one copy, and waits for nothing else.
class SessionIdentity {
public:
    struct Snapshot {
        std::string name;
        std::uint32_t channels = 1;
        WebRtcProfile profile = WebRtcProfile::Collaborator;
        NetCodec codec = NetCodec::Opus;
    };
    Snapshot snapshot() const;
    WebRtcProfile profile() const;
    NetCodec codec() const;

    void set_profile(WebRtcProfile profile);
    // While the profile is dashboard input the codec stays pcm-i16 and the given one is not remembered.
    void set_codec(NetCodec codec);
    // The name, the profile, the channel count (1 for dashboard input or 0, else at most 255), then the codec.
    void set(std::string name, std::uint32_t channels, NetCodec codec, WebRtcProfile profile);

private:
    void set_profile_locked(WebRtcProfile profile);
    void set_codec_locked(NetCodec codec);

    mutable std::mutex lock_;
    std::string name_;
    std::uint32_t channels_ = 1;
    WebRtcProfile profile_ = WebRtcProfile::Collaborator;
    NetCodec codec_ = NetCodec::Opus;
    NetCodec configured_codec_ = NetCodec::Opus;  // the codec last chosen while the profile was collaborator
};

// The send role's rings (one per channel) and their rate, replaced whenever the pipeline is planned again; the send
// pump drains them.
//
// Threads: replace runs on the audio thread while it plans, read and stop_reading on the send pump's task, rate on
// any thread. The lock is taken alone and held for one swap or one drain of the rings, never across a wait.
class SendRings {
public:
    // The new rings replace the old, left unread until a send pump reads them.
    void replace(std::vector<SampleRingConsumer> rings, std::uint32_t rate);
    // The pump no longer drains them: the pipeline leaves them alone until the next pump reads them.
    void stop_reading();
    std::uint32_t rate() const { return rate_.load(); }
    // Runs `read(generation, rings)` with the rings held; the generation moves with every replacement.
    template <class Read>
    void read(Read&& read) {
        std::lock_guard hold(lock_);
        read(generation_, rings_);
    }

private:
    std::mutex lock_;
    std::vector<SampleRingConsumer> rings_;
    std::uint64_t generation_ = 0;
    std::atomic<std::uint32_t> rate_{48000};
};

enum class RoomPhase : std::uint8_t { Idle, Hosting, Joining };
// "idle", "hosting", "joining": the phase as the session state reply names it.
std::string_view room_phase_name(RoomPhase phase);

// The room a session is in: its phase and code, whether a hosted room is making its lost signalling connection
// again, and the room's one task (hosting or joining), which leaving the room or starting another aborts.
//
// Threads: any thread (the commands, the room task, the event-loop thread's state reads); every method takes the
// room's lock alone, for one copy, and waits for nothing (a replaced task is aborted, not waited for).
class RoomState {
public:
    struct Snapshot {
        RoomPhase phase = RoomPhase::Idle;
        std::optional<std::string> code;
        bool reconnecting = false;  // only ever true while hosting
    };
    Snapshot snapshot() const;

    // The phase and code of a room about to start; not reconnecting.
    void begin(RoomPhase phase, std::optional<std::string> code);
    // Idle, without a code.
    void end();
    // The room task says so while its signalling connection is lost and made again.
    void set_reconnecting(bool reconnecting);
    // Stores the room's task; the one it had is aborted (not waited for).
    void set_task(std::shared_ptr<RoomTask> task);
    // Takes the room's task out, for the leave to abort and wait for.
    std::shared_ptr<RoomTask> take_task();

private:
    mutable std::mutex lock_;
    RoomPhase phase_ = RoomPhase::Idle;
    std::optional<std::string> code_;
    std::shared_ptr<RoomTask> task_;
    std::atomic<bool> reconnecting_{false};
};

// The manual offers of a node that no answer has completed yet, each with the task that expires it, by connection
// id; and the places taken by offers still being made. Bounded by `limit` places in all.
//
// Threads: the run time's workers (the manual handshake commands, the expiries, the leave); every method takes the
// offers' lock alone and waits for nothing (an expiry is aborted once the lock is let go, not waited for).
class PendingOffers {
public:
    // False when no place is left.
    bool take_place(std::size_t limit);
    // A place taken for an offer that did not become pending.
    void give_back_place();
    // The offer made in a taken place is pending under `key` until `expiry` ends it.
    void pend(const std::string& key, std::shared_ptr<RoomTask> expiry);
    // The offer under `key` is no longer pending (an answer completed it, or its peer left): its place is free, its
    // expiry, if it was pending, is aborted (not waited for).
    void settle(const std::string& key);
    // The same from the expiry itself, which is not aborted; false when the offer was no longer pending.
    bool forget(const std::string& key);
    std::vector<std::string> keys() const;
    // Every pending offer's expiry, taken out (the room is left).
    std::map<std::string, std::shared_ptr<RoomTask>> take_all();

private:
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<RoomTask>> offers_;
    std::size_t in_making_ = 0;
};

// One peer's figures, as the page's statistics read them.
struct PeerFigures {
    std::string peer_id;  // its current id
    std::uint32_t ping_ms = 0;
    std::uint64_t packets = 0;
    std::uint64_t lost = 0;
    std::uint64_t clamped = 0;
};

// One peer as the page lists it.
struct PeerListing {
    std::string peer_id;  // its current id
    bool muted = false;
    std::string name;
    std::uint32_t channels = 0;  // as announced, at most 255
};

// The session as the page shows it: the room, and its peers in key order.
struct SessionState {
    RoomState::Snapshot room;
    std::vector<PeerListing> peers;
};

// A WebRTC node's session. What never changes (its node id, Opus settings, incoming streams, identity cell) is read
// freely; the rest lives in objects that keep their own locks, each taken alone except as the peer map says.
//
// Threads: the awaitable methods are tasks of the run time's workers (the commands, the peers' handlers, the room
// tasks); each waits for the peer map, and leave also for the stack's closes, its clock and the room task's end.
// The event-loop thread only calls the methods marked for it, which never wait.
class WebRtcSession : public std::enable_shared_from_this<WebRtcSession> {
public:
    WebRtcSession(std::string id, std::uint32_t bitrate, OpusApplication application)
        : node_id(std::move(id)),
          opus_bitrate(bitrate),
          opus_application(application),
          streams(std::make_shared<IncomingStreamRegistry>(WEBRTC_STREAM_JITTER, 48000)),
          identity(std::make_shared<SessionIdentity>()) {}

    const std::string node_id;
    const std::uint32_t opus_bitrate;
    const OpusApplication opus_application;
    const std::shared_ptr<IncomingStreamRegistry> streams;
    const std::shared_ptr<SessionIdentity> identity;

    // The remote peers by connection id.
    PeerMap peers;
    SendRings send_rings;
    RoomState room;
    // Leaving the room ends them all.
    PendingOffers pending_offers;
    // Drains the send rings towards the peers while any is there.
    SendPump send_pump{*this};

    // Takes out the peer whose key, or else whose current id, is `peer_id`, with its incoming streams; the removed
    // peer (its connection untouched) or none.
    boost::asio::awaitable<std::shared_ptr<WebRtcPeer>> remove_peer(std::string_view peer_id);
    // Takes out the peer entered under `key` only while it still holds `connection`, with its streams: a late event
    // of a connection whose key now holds a newer one leaves the newer peer alone.
    boost::asio::awaitable<std::shared_ptr<WebRtcPeer>> remove_peer_holding(const std::string& key,
                                                                            const PeerConnection* connection);
    // The same, then the connection is closed: the peer of a handshake that failed after it was entered.
    boost::asio::awaitable<void> discard_peer(const std::string& key, std::shared_ptr<PeerConnection> connection);
    // Leaves the room: idle, no room code, every peer told "B", its "ctrl" channel and connection closed (with 100 ms
    // for the byes to go out when any was sent), every incoming stream ended. The session stays, and so do the
    // pipeline's sources attached to its streams.
    boost::asio::awaitable<void> leave(async::Clock& clock);
    // Pending offers whose peer has left the session by another way (disconnected, its connection failed, the room
    // left) give their places back.
    boost::asio::awaitable<void> release_departed_offers();

    // Event-loop thread: sets the peer's mute. It never waits for the peer map: when another task holds it the
    // answer is "peer list is busy, try again", and an unknown peer is "no peer {id} in session", so the page never
    // shows a mute that did not happen.
    Expected<void, AudioError> set_peer_muted(std::string_view peer_id, bool muted);
    // Event-loop thread: every peer's figures in key order; none while the peer map is busy (it never waits).
    std::optional<std::vector<PeerFigures>> peer_figures();
    boost::asio::awaitable<SessionState> state();

    // The receive path, after a frame of `peer` that may have opened a stream: a peer that has left meanwhile keeps
    // none (its departure took the streams it had then).
    void end_departed_streams(WebRtcPeer& peer);

private:
    // Ends every stream of the peer in the session's incoming streams.
    void end_peer_streams(WebRtcPeer& peer);
};

}  // namespace tessel::rtc
