// A WebRTC node's session and its remote peers: the records the session registry keeps, the commands read, the
// receive path and the send pump work on. One header so the lock order can be read in one place: the peer map
// (PeerMap, its lock inside) -> a peer's id -> its name; a peer's streams -> its id; every other lock alone, for one
// copy.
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
#include <vector>

#include "core/sample_ring.h"
#include "net/net_frame_decoder.h"
#include "net/net_sequence.h"
#include "rtc/flood_gate.h"
#include "rtc/peer_frame_queue.h"
#include "rtc/peer_map.h"
#include "streams/incoming_stream_registry.h"

namespace tessel::rtc {

class PeerConnection;
class DataChannel;
class RoomTask;

// The cells of one peer that its handlers (the "ctrl" channel, departures, the receive path) keep without keeping
// the peer (and so its connection) alive.
struct PeerCells {
    explicit PeerCells(std::string initial_id) : id(std::move(initial_id)) {}

    std::string current_id() const {
        std::lock_guard hold(id_lock);
        return id;
    }
    void set_id(std::string next) {
        std::lock_guard hold(id_lock);
        id = std::move(next);
    }
    std::string current_name() const {
        std::lock_guard hold(name_lock);
        return name;
    }

    // The id the front-end knows the peer by: the connection id, or on the offering side the answering side's own
    // id once its answer is applied.
    mutable std::mutex id_lock;
    std::string id;
    mutable std::mutex name_lock;
    std::string name;  // as announced, sanitised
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
};

// The receive state of one stream index of one peer.
struct PeerStream {
    std::string key;  // "<peer id>:<stream index>" in the session's incoming streams
    std::shared_ptr<StreamProducer> producer;
    std::mutex sequence_lock;
    net::NetSequenceState sequence;
    std::mutex decoder_lock;
    net::NetFrameDecoder decoder;
};

struct WebRtcPeer {
    WebRtcPeer(std::string map_key, std::shared_ptr<PeerConnection> pc)
        : key(std::move(map_key)), connection(std::move(pc)), cells(std::make_shared<PeerCells>(key)) {}

    const std::string key;  // the connection id; the key in the session's peer map
    const std::shared_ptr<PeerConnection> connection;
    const std::shared_ptr<PeerCells> cells;
    // Set once the connection has the other side's description (the offer applied on the answering side, the
    // answer on the offering side): a second answer for the peer is refused before it can rename it.
    std::atomic<bool> remote_described{false};

    std::mutex channels_lock;
    std::shared_ptr<DataChannel> audio_channel;
    std::shared_ptr<DataChannel> ctrl_channel;
    // The sending end of the peer's bounded queue towards its "audio" channel, set with the channel; the send
    // pump offers frames to it without waiting.
    PeerFrameSender frame_queue;

    std::mutex streams_lock;
    std::map<std::uint8_t, std::shared_ptr<PeerStream>> streams;
};

// What a session announces to its peers; the "ctrl" announcers keep this alone.
struct SessionIdentity {
    struct Snapshot {
        std::string name;
        std::uint32_t channels = 1;
        bool dashboard_input = false;
        std::uint8_t codec = 2;
    };
    Snapshot snapshot() const {
        std::lock_guard hold(lock);
        return {name, channels.load(), dashboard_input, codec.load()};
    }

    mutable std::mutex lock;
    std::string name;
    bool dashboard_input = false;
    std::uint8_t configured_codec = 2;  // the codec last chosen while dashboard input was off
    std::atomic<std::uint32_t> channels{1};
    std::atomic<std::uint8_t> codec{2};  // 0 pcm-f32, 1 pcm-i16, 2 opus (above 2 reads as 2)
};

struct WebRtcSession {
    WebRtcSession(std::string id, std::uint32_t bitrate, std::uint8_t application)
        : node_id(std::move(id)),
          opus_bitrate(bitrate),
          opus_application(application),
          streams(std::make_shared<IncomingStreamRegistry>(LAN_STREAM_JITTER, 48000)),
          identity(std::make_shared<SessionIdentity>()) {}

    const std::string node_id;
    const std::uint32_t opus_bitrate;
    const std::uint8_t opus_application;  // 0 audio, 1 voip, 2 low-delay
    const std::shared_ptr<IncomingStreamRegistry> streams;
    const std::shared_ptr<SessionIdentity> identity;

    // The send role's rings (one per channel) and their rate; the generation moves after every replacement.
    std::mutex send_rings_lock;
    std::vector<SampleRingConsumer> send_rings;
    std::atomic<std::uint64_t> ring_generation{0};
    std::atomic<std::uint32_t> send_rate{48000};

    // The remote peers by connection id.
    PeerMap peers;

    std::mutex phase_lock;
    std::string phase = "idle";
    std::optional<std::string> room_code;

    std::atomic<bool> send_pump_started{false};
    // A hosted room whose signalling connection is lost and being made again (the room task sets it).
    std::atomic<bool> host_reconnecting{false};

    // The room's one task (hosting or joining); leaving the room or starting another aborts it.
    std::mutex task_lock;
    std::shared_ptr<RoomTask> room_task;

    // The manual offers of this node that no answer has completed yet, each with the task that expires it, by
    // connection id; and the places taken by offers still being made. Bounded (manual_handshake.h); leaving the
    // room ends them all.
    std::mutex pending_offers_lock;
    std::map<std::string, std::shared_ptr<RoomTask>> pending_offers;
    std::size_t offers_in_making = 0;
};

}  // namespace tessel::rtc
