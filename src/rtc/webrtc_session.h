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
#include <vector>

#include "core/sample_ring.h"
#include "rtc/peer_map.h"
#include "rtc/webrtc_peer.h"
#include "streams/incoming_stream_registry.h"

namespace tessel::rtc {

class RoomTask;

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
