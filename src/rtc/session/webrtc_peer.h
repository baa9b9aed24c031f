// One remote peer of a node's WebRTC session: its cells (what its handlers keep), the receive state of each of its
// streams, and its entry in the session's peer map with its channels. Each object holds its state behind its own
// lock. Lock order: the peer map -> a peer's channels (-> a channel's state) or its streams (-> its id, the
// session's incoming streams, while a stream is made); its id and its name alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/net_frame_decoder.h"
#include "net/net_frame_receive.h"
#include "rtc/media/peer_frame_queue.h"
#include "rtc/session/flood_gate.h"
#include "streams/incoming_stream_registry.h"

namespace tessel::rtc {

class PeerConnection;
class DataChannel;

// The cells of one peer that its handlers (the "ctrl" channel, departures, the receive path) keep without keeping
// the peer (and so its connection) alive. The counters and flags are lock-free cells any thread reads and writes.
//
// Threads: any thread; the id and name take the cells' own lock alone, for one copy, and wait for nothing else.
class PeerCells {
public:
    explicit PeerCells(std::string initial_id) : id_(std::move(initial_id)) {}

    // The id the front-end knows the peer by: the connection id, or on the offering side the answering side's own
    // id once its answer is applied.
    std::string current_id() const;
    void set_id(std::string next);
    // As announced, sanitised.
    std::string current_name() const;
    // Takes the announced name; true when it differs from the one before.
    bool set_name(std::string next);

    std::atomic<std::uint32_t> channels{0};  // as announced, 0..255
    std::atomic<bool> announced{false};      // an identity has arrived on "ctrl"
    std::atomic<std::uint32_t> ping_ms{0};
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<bool> muted{false};  // neither sent to nor played
    std::atomic<std::uint64_t> clamped{0};  // audio frames with samples out of range, clamped on the way in
    FloodGate meta_changes{std::chrono::seconds(1)};  // identities that changed; each passed is told the page
    // The Opus frames of all its streams that did not decode, for the log's growing intervals.
    const std::shared_ptr<net::NetDecodeFailures> decode_failures = std::make_shared<net::NetDecodeFailures>(0);

private:
    mutable std::mutex id_lock_;
    std::string id_;
    mutable std::mutex name_lock_;
    std::string name_;
};

// The receive state of one stream index of one peer, as every remote sender's streams keep it; its key is
// "<peer id>:<stream index>" in the session's incoming streams.
using PeerStream = net::ReceivedNetStream;

// A peer as the session's peer map holds it: what never changes (its key, connection and cells) is read freely;
// its channels, its frame queue and its streams only through its methods.
//
// Threads: any thread (the handshakes, the handlers, the send pump, the receive path). The channel methods take the
// channels' lock and the stream methods the streams' lock, each alone or inside the peer map (never the map inside
// them), and wait for nothing else; `make` runs under the streams' lock, and may take the incoming streams' own.
class WebRtcPeer : public std::enable_shared_from_this<WebRtcPeer> {
public:
    using Streams = std::map<std::uint8_t, std::shared_ptr<PeerStream>>;

    WebRtcPeer(std::string map_key, std::shared_ptr<PeerConnection> pc)
        : key(std::move(map_key)), connection(std::move(pc)), cells(std::make_shared<PeerCells>(key)) {}

    const std::string key;  // the connection id; the key in the session's peer map
    const std::shared_ptr<PeerConnection> connection;
    const std::shared_ptr<PeerCells> cells;

    // Set once the connection has the other side's description (the offer applied on the answering side, the
    // answer on the offering side): a second answer for the peer is refused before it can rename it.
    bool remote_described() const { return remote_description_.load() == RemoteDescription::Set; }
    void mark_remote_described() { remote_description_.store(RemoteDescription::Set); }
    // An answer takes the peer for itself while the stack applies it, so that no other answer is applied (or renames
    // the peer) meanwhile; false when the peer has a remote description or another answer is being applied. One
    // that fails gives the peer back.
    bool claim_remote_description() {
        auto none = RemoteDescription::None;
        return remote_description_.compare_exchange_strong(none, RemoteDescription::Applying);
    }
    void release_remote_description() {
        auto applying = RemoteDescription::Applying;
        remote_description_.compare_exchange_strong(applying, RemoteDescription::None);
    }

    // Set as the peer leaves the session's map, for good: its handlers that still hold it (the receive path) make
    // nothing for it from then on.
    bool departed() const { return departed_.load(); }
    void mark_departed() { departed_.store(true); }

    // The offering side's two channels, made with the peer; `frames` is the sending end of its bounded queue
    // towards "audio".
    void set_channels(std::shared_ptr<DataChannel> audio, std::shared_ptr<DataChannel> ctrl, PeerFrameSender frames);
    // An "audio" channel (with its queue's sending end) or a "ctrl" one the other side announced; the channel it
    // replaces, if any.
    std::shared_ptr<DataChannel> set_audio_channel(std::shared_ptr<DataChannel> audio, PeerFrameSender frames);
    std::shared_ptr<DataChannel> set_ctrl_channel(std::shared_ptr<DataChannel> ctrl);
    std::shared_ptr<DataChannel> audio_channel() const;
    std::shared_ptr<DataChannel> ctrl_channel() const;
    // The sending end of the queue towards "audio" while that channel is open; none otherwise.
    PeerFrameSender open_frame_queue() const;

    // The receive state of stream `index`, made by `make` when the peer has none.
    template <class Make>
    std::shared_ptr<PeerStream> stream(std::uint8_t index, Make&& make) {
        std::lock_guard hold(streams_lock_);
        auto& slot = streams_[index];
        if (!slot) slot = make();
        return slot;
    }
    // Forgets stream `index` when it is still `stream` (a restart made by another frame meanwhile stays).
    void forget_stream(std::uint8_t index, const std::shared_ptr<PeerStream>& stream);
    std::shared_ptr<PeerStream> find_stream(std::uint8_t index) const;
    std::size_t stream_count() const;
    // Every stream, taken out (the peer leaves; a stream made by a frame after that is taken by the next call).
    Streams take_streams();

private:
    enum class RemoteDescription : std::uint8_t { None, Applying, Set };
    std::atomic<RemoteDescription> remote_description_{RemoteDescription::None};
    std::atomic<bool> departed_{false};

    mutable std::mutex channels_lock_;
    std::shared_ptr<DataChannel> audio_channel_;
    std::shared_ptr<DataChannel> ctrl_channel_;
    PeerFrameSender frame_queue_;

    mutable std::mutex streams_lock_;
    Streams streams_;
};

}  // namespace tessel::rtc
