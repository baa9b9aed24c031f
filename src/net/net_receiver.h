// The LAN receiver of one network-receiver node: checks and decodes datagrams of every stream index into the
// node's incoming-stream registry, and NetReceivers, the map of receivers by node id with their UDP tasks.
// The pipeline build and the network commands start, release and read them; the receive task feeds them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/net_audio_frame.h"
#include "net/net_frame_decoder.h"
#include "net/net_frame_receive.h"
#include "streams/incoming_stream_registry.h"

namespace boost::asio {
class any_io_executor;
}

namespace tessel::net {

// One stream index that has been heard (its key the index in decimal).
struct NetReceiverChannel : ReceivedNetStream {
    using ReceivedNetStream::ReceivedNetStream;
    std::chrono::steady_clock::time_point last_heard;
};

struct NetReceiverStats {
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    std::uint64_t lost = 0;
    std::uint32_t channels = 0;   // highest stream index heard (opened or not, not yet idle) + 1
    std::uint32_t buffer_ms = 0;  // deepest target of the attached sources, in ms at 48 kHz
    std::uint64_t clamped = 0;    // frames with a sample beyond NET_MAX_SAMPLE_MAGNITUDE (or not finite)
    bool operator==(const NetReceiverStats&) const = default;
};

// {"bytes","packets","lost","channels","bufferMs","clamped"} in that order.
nlohmann::ordered_json to_json(const NetReceiverStats& stats);

// A stream index silent this long is forgotten (its producer and lanes go), so state left behind by a sender that
// went away does not stay for the life of the receiver.
inline constexpr std::chrono::seconds NET_CHANNEL_IDLE_EXPIRY{10};
inline constexpr std::size_t NET_RECEIVE_BUFFER_BYTES = 2048;
// The most stream indexes one receiver keeps at once, whatever its node's channel count says (the rule every
// remote sender meets, remote_stream_count): any host on the network can open them.
inline constexpr std::uint32_t NET_RECEIVER_MAX_STREAMS = LAN_STREAMS_MAX;

class NetReceiveTask;

class NetReceiver {
public:
    // `streams`: the node's channel count; datagrams of stream indexes at or above it are dropped.
    explicit NetReceiver(std::uint16_t port, std::uint32_t streams = 1);
    ~NetReceiver();

    std::uint16_t port() const { return port_; }
    // The node's channel count changed (a rebuild of the same node and port); clamped to NET_RECEIVER_MAX_STREAMS.
    // Streams at or above the new count are forgotten.
    void set_stream_count(std::uint32_t streams);
    const std::shared_ptr<IncomingStreamRegistry>& registry() const { return registry_; }

    // One datagram from the network, checked before anything is used: a short one or an unknown codec is dropped
    // and counted in dropped() only; one of a stream index at or above the stream count is counted, remembered as
    // heard (the statistics' "channels" include it) and dropped; the rest is counted, sequenced, decoded and
    // pushed. Only the receive task (or a test standing in for it) calls this.
    void handle_datagram(std::span<const std::uint8_t> datagram,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    NetReceiverStats stats();
    // Datagrams refused or dropped (malformed, late, duplicate, or ending a stream).
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    std::size_t channel_count();

private:
    friend class NetReceivers;
    class HeardStreams;
    void reset_channel(std::uint8_t index);
    void expire_idle(std::chrono::steady_clock::time_point now);
    void stop();

    const std::uint16_t port_;
    std::atomic<std::uint32_t> streams_;
    // When each stream index that was not opened (at or above streams_) was last heard; cleared as they go idle.
    std::array<std::chrono::steady_clock::time_point, 256> unopened_heard_{};
    std::shared_ptr<IncomingStreamRegistry> registry_;
    std::mutex channels_lock_;
    std::map<std::uint8_t, std::shared_ptr<NetReceiverChannel>> channels_;
    std::mutex task_lock_;
    std::shared_ptr<NetReceiveTask> task_;
    std::atomic<std::uint64_t> bytes_{0}, packets_{0}, lost_{0}, dropped_{0}, clamped_{0};
    // Whoever sends to the port is one sender: its decode failures are logged by one count.
    const std::shared_ptr<NetDecodeFailures> decode_failures_ = std::make_shared<NetDecodeFailures>(0);
    std::chrono::steady_clock::time_point last_sweep_{};
    bool released_ = false;  // its node left the document while the running pipeline read it (the registry's lock)
};

class NetReceivers {
public:
    // Receive tasks run on `executor` (the application's asynchronous run time).
    explicit NetReceivers(const boost::asio::any_io_executor& executor);
    ~NetReceivers();
    NetReceivers(const NetReceivers&) = delete;
    NetReceivers& operator=(const NetReceivers&) = delete;

    // The node's receiver on `port`: the existing one when its port matches, else a new one (a receiver of the
    // node on another port is stopped first) whose task binds 0.0.0.0:port, so any host that reaches the port can
    // send to it. A bind failure is logged; the receiver stays, silent. `streams` is the node's channel count (the
    // pipeline build knows it); without it an existing receiver keeps its count and a new one takes 1.
    std::shared_ptr<NetReceiver> start(const std::string& node_id, std::uint16_t port,
                                       std::optional<std::uint32_t> streams = std::nullopt);
    // The node's receiver as its node binds it when shown: start(), and a release still waiting for the running
    // pipeline is called off (the node is back in the document).
    std::shared_ptr<NetReceiver> listen(const std::string& node_id, std::uint16_t port);
    // The node left the document: its receiver stops, unless the running pipeline reads it; then it stops when
    // the pipeline is rebuilt without the node, or ends (retain).
    void release(const std::string& node_id);
    // The nodes whose receivers the running pipeline reads, after each of its builds (none once it ended): a
    // receiver released while it was read and no longer among them stops.
    void retain(const std::set<std::string>& read_by_pipeline);
    std::optional<NetReceiverStats> stats(const std::string& node_id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::net
