// The WebRTC stack as the peers use it: one PeerConnection per remote peer, carrying data channels only, and its
// DataChannels. Implemented by the webrtcbin stack (src/platform/gstreamer) and by the in-memory fake of the tests
// (tests/rtc/fake_peer_connection.h); the handshake steps, channel set-up and session registry use it.
//
// Threads: every method may be called from any thread and none waits on a lock of the program. Handlers run on the
// run time's workers (the executor the factory was given), never on a stack thread (a channel's binary sink aside,
// see on_binary_message_now): the connection's handlers
// (local candidate, state, gathering, data channel) one at a time in the order the stack raised them, a channel's
// handlers (open, close, message) one at a time in order, each only after the previous one has finished, awaits
// included. A handler object is kept alive until the awaitable it returned has completed, so handlers may be
// coroutine lambdas with captures. Setting a handler replaces the earlier one; events raised while none is set are
// not kept (except a channel's open, see on_open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "rtc/stack/candidate_init.h"
#include "rtc/stack/session_description.h"

namespace tessel::rtc {

template <typename T>
using Awaitable = boost::asio::awaitable<T>;

// The stack's own error texts; the callers put their step's prefix before them ("create offer: {}").
using StackError = std::string;

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceGatheringState { Unspecified, New, Gathering, Complete };
enum class DataChannelState { Unspecified, Connecting, Open, Closing, Closed };

std::string_view peer_connection_state_name(PeerConnectionState state);  // "connected", ...
std::string_view data_channel_state_name(DataChannelState state);        // "open", ...

// One immutable byte buffer, shared by every peer a frame goes to.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct DataChannelMessage {
    std::vector<std::uint8_t> data;
    bool is_text = false;
};

class DataChannel {
public:
    using OpenHandler = std::function<Awaitable<void>()>;
    using CloseHandler = std::function<Awaitable<void>()>;
    using MessageHandler = std::function<Awaitable<void>(DataChannelMessage)>;
    // Takes one binary message where the stack delivers it; never waits (see on_binary_message_now).
    using BinarySink = std::function<void(std::span<const std::uint8_t>)>;

    virtual ~DataChannel() = default;

    virtual std::string label() const = 0;
    virtual DataChannelState ready_state() const = 0;
    // Bytes handed to the channel and not yet sent; 0 while the channel has no transport.
    virtual std::size_t buffered_amount() const = 0;

    // Runs once, when the channel opens; at once (posted) when it is already open as the handler is set.
    virtual void on_open(OpenHandler handler) = 0;
    // Runs once, when the channel has closed (by either side or with its connection).
    virtual void on_close(CloseHandler handler) = 0;
    // Runs per received message, in arrival order; messages that arrived before the first handler was set (at most
    // 1024) are handed to it first.
    virtual void on_message(MessageHandler handler) = 0;
    // The binary messages straight to `sink` on the stack's own thread as they arrive, one at a time in order, with
    // neither a task nor a copy; true when the stack takes it. For a receiver that only files a frame away, so that
    // a stream of small messages does not wake the run time once each. Text messages, and every message while one
    // raised before is still on its way to the message handler (kept for it included), go to the message handler,
    // so the order holds. A stack that cannot answers false and the caller's message handler takes them all.
    virtual bool on_binary_message_now(BinarySink sink) {
        (void)sink;
        return false;
    }

    // Sends one binary (or text) message. Completes with the bytes accepted, or fails with the stack's error (a
    // channel that is not open fails). A caller may stop waiting for it (the peer sender abandons a send after
    // 250 ms); the message is then sent or not, and the result is dropped.
    virtual Awaitable<Expected<std::size_t, StackError>> send(SharedBytes data) = 0;
    virtual Awaitable<Expected<std::size_t, StackError>> send_text(std::string text) = 0;
    // A stack whose binary send never waits sends here at once, with the result send() would give; one whose send
    // may wait gives none, and the caller awaits send(). The peer sender asks this first, so a send that cannot
    // hang costs it neither a task nor a time limit.
    virtual std::optional<Expected<std::size_t, StackError>> send_now(const SharedBytes& data) {
        (void)data;
        return std::nullopt;
    }

    // Starts closing the channel; on_close follows.
    virtual void close() = 0;
};

struct DataChannelInit {
    bool ordered = true;
    std::optional<std::uint16_t> max_retransmits;
    // Announced in-band (DCEP) unless negotiated; the answering side gets the channel by on_data_channel.
    bool negotiated = false;
};

class PeerConnection {
public:
    using LocalCandidateHandler = std::function<Awaitable<void>(std::optional<CandidateInit>)>;
    using StateHandler = std::function<Awaitable<void>(PeerConnectionState)>;
    using GatheringHandler = std::function<Awaitable<void>(IceGatheringState)>;
    using DataChannelHandler = std::function<Awaitable<void>(std::shared_ptr<DataChannel>)>;

    virtual ~PeerConnection() = default;

    // Before the offer: the offering side's channels.
    virtual Awaitable<Expected<std::shared_ptr<DataChannel>, StackError>> create_data_channel(
        std::string label, DataChannelInit init) = 0;

    virtual Awaitable<Expected<SessionDescription, StackError>> create_offer() = 0;
    virtual Awaitable<Expected<SessionDescription, StackError>> create_answer() = 0;
    virtual Awaitable<Expected<void, StackError>> set_local_description(SessionDescription description) = 0;
    // A remote description passes parse_session_description first (the handshake steps do that). A second answer
    // while the connection is stable is refused.
    virtual Awaitable<Expected<void, StackError>> set_remote_description(SessionDescription description) = 0;
    // The pending local description, else the current one, with every local candidate gathered so far written into
    // it as "a=candidate:" lines; none before set_local_description.
    virtual Awaitable<std::optional<SessionDescription>> local_description() = 0;
    virtual Awaitable<Expected<void, StackError>> add_ice_candidate(CandidateInit candidate) = 0;

    // Each gathered local candidate, then once no candidate (std::nullopt) at the end of gathering.
    virtual void on_local_candidate(LocalCandidateHandler handler) = 0;
    virtual void on_connection_state(StateHandler handler) = 0;
    virtual void on_gathering_state(GatheringHandler handler) = 0;
    // The answering side: each channel the offering side announced, once it arrives.
    virtual void on_data_channel(DataChannelHandler handler) = 0;

    virtual PeerConnectionState connection_state() const = 0;
    virtual IceGatheringState gathering_state() const = 0;

    // Closes the channels and the connection; completes once it is closed. The state handler then sees Closed.
    virtual Awaitable<void> close() = 0;
};

// One ICE server as the stack takes it: the URLs in order, the user name and credential (empty when absent),
// credential type "password".
struct StackIceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;

    bool operator==(const StackIceServer&) const = default;
};

class PeerConnectionFactory {
public:
    virtual ~PeerConnectionFactory() = default;
    // Any thread: a new peer connection with its own settings, sharing nothing with the others; the error is the
    // stack's reason.
    virtual Awaitable<Expected<std::shared_ptr<PeerConnection>, StackError>> create(
        std::vector<StackIceServer> ice_servers) = 0;
};

}  // namespace tessel::rtc
