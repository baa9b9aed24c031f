// The handler side of the peer connection interface, shared by both stacks: a stack raises its notifications here
// from any thread and returns at once; each runs the handler set at the time it is delivered, on the run time,
// one at a time in order (see peer_connection.h). ConnectionEvents serves a PeerConnection, ChannelEvents a
// DataChannel.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "rtc/stack/peer_connection.h"
#include "rtc/stack/serial_events.h"

namespace tessel::rtc {

class ConnectionEvents {
public:
    explicit ConnectionEvents(boost::asio::any_io_executor executor);
    ~ConnectionEvents();  // drops what is still queued

    void set_local_candidate_handler(PeerConnection::LocalCandidateHandler handler);
    void set_state_handler(PeerConnection::StateHandler handler);
    void set_gathering_handler(PeerConnection::GatheringHandler handler);
    void set_data_channel_handler(PeerConnection::DataChannelHandler handler);

    void raise_local_candidate(std::optional<CandidateInit> candidate);
    // A state equal to the last one raised is not raised again; nothing is raised after Closed.
    void raise_state(PeerConnectionState state);
    void raise_gathering(IceGatheringState state);
    void raise_data_channel(std::shared_ptr<DataChannel> channel);

    PeerConnectionState state() const;
    IceGatheringState gathering() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<SerialEvents> queue_;
};

// The most messages of one channel, and their bytes, raised by the stack and not yet taken by a handler (those
// kept until the channel has one included); past either, messages are dropped and counted, so a peer cannot queue
// without bound on the stack's thread.
inline constexpr std::size_t MAX_QUEUED_CHANNEL_MESSAGES = 512;
inline constexpr std::size_t MAX_QUEUED_CHANNEL_BYTES = std::size_t(1) << 20;

class ChannelEvents {
public:
    explicit ChannelEvents(boost::asio::any_io_executor executor);
    ~ChannelEvents();

    // Runs once: when the channel opens, or at once when raise_open came before.
    void set_open_handler(DataChannel::OpenHandler handler);
    void set_close_handler(DataChannel::CloseHandler handler);
    // Messages that arrived while no handler was set (at most 1024) are handed to it first, in order.
    void set_message_handler(DataChannel::MessageHandler handler);

    void raise_open();
    // Raised once; later calls (the stack's close after a synthesised one) do nothing.
    void raise_close();
    // Past MAX_QUEUED_CHANNEL_MESSAGES or MAX_QUEUED_CHANNEL_BYTES waiting, the message is dropped and counted
    // ("dropping data-channel messages past the queue bound" at the 1st, 2nd, 4th, ... drop).
    void raise_message(DataChannelMessage message);
    // A binary message the stack holds in its own buffer: to the sink at once when it may take it (see
    // set_binary_sink), else copied and raised as above.
    void raise_binary(std::span<const std::uint8_t> bytes);
    // From now on binary messages go to `sink` on the raising thread, one at a time, whenever no message raised
    // before is still waiting for or running in the message handler; none: all go to the message handler again.
    void set_binary_sink(DataChannel::BinarySink sink);
    std::uint64_t dropped_messages() const;
    // The messages raised and not yet through the message handler (kept ones included).
    std::size_t unfinished_messages() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<SerialEvents> queue_;
};

}  // namespace tessel::rtc
