// The LAN sender of one network-sender node: drains the plan's channel rings every 20 ms, frames each channel with
// its own encoder and sequence, and sends the frames as UDP datagrams to the node's target. NetSenders is the map
// of senders by node id; the pipeline build starts them and hands them rings, the statistics command reads them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/sample_ring.h"
#include "graph/socket_address.h"
#include "graph/value_enums.h"
#include "net/net_frame_send.h"

namespace boost::asio {
class any_io_executor;
}

namespace tessel::net {

inline constexpr std::chrono::milliseconds NET_SENDER_TICK{20};

struct NetSenderStats {
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    bool operator==(const NetSenderStats&) const = default;
};

// {"bytes","packets"} in that order.
nlohmann::ordered_json to_json(const NetSenderStats& stats);

struct NetSenderConfig {
    SocketAddress target;
    NetCodec codec = NetCodec::Opus;
    std::uint32_t opus_bitrate = 0;
    OpusApplication opus_application = OpusApplication::Audio;
    bool operator==(const NetSenderConfig&) const = default;
};

class NetSendTask;

class NetSender {
public:
    explicit NetSender(NetSenderConfig config) : config_(std::move(config)) {}
    const NetSenderConfig& config() const { return config_; }
    NetSenderStats stats() const {
        return {bytes_.load(std::memory_order_relaxed), packets_.load(std::memory_order_relaxed)};
    }

private:
    friend class NetSenders;
    friend class NetSenderTick;
    friend void set_net_sender_rings(NetSender&, std::vector<SampleRingConsumer>);

    const NetSenderConfig config_;
    std::mutex rings_lock_;
    std::vector<SampleRingConsumer> rings_;  // channel i of the node's output is ring i
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> bytes_{0}, packets_{0};
    std::mutex task_lock_;
    std::shared_ptr<NetSendTask> task_;
};

// Replaces the channel rings (audio thread, at every pipeline build); the next tick restarts every stream.
void set_net_sender_rings(NetSender& sender, std::vector<SampleRingConsumer> rings);

// One tick of a sender without the socket: its encoders, pending samples and sequences live here.
class NetSenderTick {
public:
    // Drains every ring and returns the frames of this tick, channel by channel, in order.
    std::vector<std::vector<std::uint8_t>>& collect(NetSender& sender);
    // Counts one datagram that was sent.
    static void count_sent(NetSender& sender, std::size_t bytes);

private:
    struct Channel {
        explicit Channel(const NetSendSettings& settings) : send(settings) {}
        NetSendChannel send;
        std::vector<float> samples;
    };
    std::uint64_t generation_ = UINT64_MAX;
    std::vector<Channel> channels_;
    std::vector<std::vector<std::uint8_t>> frames_;
};

class NetSenders {
public:
    // Send tasks run on `executor` (the application's asynchronous run time).
    explicit NetSenders(const boost::asio::any_io_executor& executor);
    ~NetSenders();
    NetSenders(const NetSenders&) = delete;
    NetSenders& operator=(const NetSenders&) = delete;

    // The node's sender when its configuration is unchanged (socket and sequences kept), else a new one whose task
    // binds the unspecified address of the target's family on any port (the old sender is stopped first).
    std::shared_ptr<NetSender> get_or_start(const std::string& node_id, const NetSenderConfig& config);
    std::optional<NetSenderStats> stats(const std::string& node_id);
    // Stops and forgets the senders of every node not in `node_ids` (nodes deleted from the graph): their tasks and
    // sockets end with them.
    void retain(const std::set<std::string>& node_ids);

private:
    static void stop_sender(NetSender& sender);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::net
