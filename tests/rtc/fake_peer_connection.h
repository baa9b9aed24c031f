// An in-memory WebRTC stack for logic tests: peer connections made by FakePeerConnectionFactory find each other
// through the "a=x-fake-peer:" line of their descriptions, connect once both descriptions are set on both sides,
// and carry data-channel messages between twin channels in order. Time and faults are the test's: gathering and
// connecting happen at once (auto) or when the test steps them; a channel's buffered amount is set by hand; sends
// can fail or be held until released. Handlers run on the given executor, as with the real stack.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "async/wakeup.h"
#include "rtc/stack/peer_connection.h"
#include "rtc/stack/stack_events.h"

namespace tessel::test {

class FakeRtcNetwork;
class FakePeerConnection;

class FakeDataChannel final : public rtc::DataChannel, public std::enable_shared_from_this<FakeDataChannel> {
public:
    FakeDataChannel(std::shared_ptr<FakeRtcNetwork> network, std::string label, rtc::DataChannelInit init);

    std::string label() const override { return label_; }
    rtc::DataChannelState ready_state() const override;
    std::size_t buffered_amount() const override;
    void on_open(OpenHandler handler) override;
    void on_close(CloseHandler handler) override;
    void on_message(MessageHandler handler) override;
    // On the sending side's thread, as its send hands the message over.
    bool on_binary_message_now(BinarySink sink) override;
    rtc::Awaitable<Expected<std::size_t, rtc::StackError>> send(rtc::SharedBytes data) override;
    rtc::Awaitable<Expected<std::size_t, rtc::StackError>> send_text(std::string text) override;
    // None unless sends_at_once(true); then the send, held or not, as send() would end it.
    std::optional<Expected<std::size_t, rtc::StackError>> send_now(const rtc::SharedBytes& data) override;
    void close() override;

    // Test controls.
    const rtc::DataChannelInit& init() const { return init_; }
    void set_buffered_amount(std::size_t bytes);
    // Every later send fails with `error` (std::nullopt: sends work again).
    void fail_sends(std::optional<std::string> error);
    // Held sends wait until release_sends() (or until the caller stops waiting).
    void hold_sends(bool hold);
    void release_sends();
    std::size_t held_sends() const;
    // As a stack whose sends never wait: binary sends are answered by send_now.
    void sends_at_once(bool at_once);
    // The binary sends awaited through send().
    std::size_t awaited_sends() const;
    // Every message sent on this channel so far, delivered or not.
    std::vector<rtc::DataChannelMessage> sent() const;
    std::shared_ptr<FakeDataChannel> twin() const;

private:
    friend class FakePeerConnection;
    rtc::Awaitable<Expected<std::size_t, rtc::StackError>> send_message(rtc::DataChannelMessage message);
    // The end of a send once it is no longer held: the error, or the message handed to the twin.
    Expected<std::size_t, rtc::StackError> deliver(rtc::DataChannelMessage message);
    void open_now();
    void closed_now();

    std::shared_ptr<FakeRtcNetwork> network_;
    const std::string label_;
    const rtc::DataChannelInit init_;
    rtc::ChannelEvents events_;
    mutable std::mutex mutex_;
    rtc::DataChannelState state_ = rtc::DataChannelState::Connecting;
    std::size_t buffered_ = 0;
    std::optional<std::string> send_error_;
    bool hold_ = false;
    bool at_once_ = false;
    std::size_t awaited_ = 0;
    std::vector<std::shared_ptr<async::Wakeup>> held_;
    std::vector<rtc::DataChannelMessage> sent_;
    std::weak_ptr<FakeDataChannel> twin_;
};

class FakePeerConnection final : public rtc::PeerConnection, public std::enable_shared_from_this<FakePeerConnection> {
public:
    FakePeerConnection(std::shared_ptr<FakeRtcNetwork> network, int id, std::vector<rtc::StackIceServer> servers);

    rtc::Awaitable<Expected<std::shared_ptr<rtc::DataChannel>, rtc::StackError>> create_data_channel(
        std::string label, rtc::DataChannelInit init) override;
    rtc::Awaitable<Expected<rtc::SessionDescription, rtc::StackError>> create_offer() override;
    rtc::Awaitable<Expected<rtc::SessionDescription, rtc::StackError>> create_answer() override;
    rtc::Awaitable<Expected<void, rtc::StackError>> set_local_description(rtc::SessionDescription description) override;
    rtc::Awaitable<Expected<void, rtc::StackError>> set_remote_description(rtc::SessionDescription description) override;
    rtc::Awaitable<std::optional<rtc::SessionDescription>> local_description() override;
    rtc::Awaitable<Expected<void, rtc::StackError>> add_ice_candidate(rtc::CandidateInit candidate) override;
    void on_local_candidate(LocalCandidateHandler handler) override;
    void on_connection_state(StateHandler handler) override;
    void on_gathering_state(GatheringHandler handler) override;
    void on_data_channel(DataChannelHandler handler) override;
    rtc::PeerConnectionState connection_state() const override;
    rtc::IceGatheringState gathering_state() const override;
    rtc::Awaitable<void> close() override;

    // Test controls.
    int id() const { return id_; }
    const std::vector<rtc::StackIceServer>& ice_servers() const { return ice_servers_; }
    // Ends gathering (the host candidate, then no candidate) when the local description is set; at once in auto.
    void complete_gathering();
    // Connects this peer and its remote one when both have both descriptions; at once in auto.
    void connect();
    // Raises a state as the stack would (a failed or disconnected transport).
    void set_state(rtc::PeerConnectionState state);
    void fail_next_remote_description(std::string error);
    // The next remote description waits, before it is applied, until release_remote_description() (as a stack
    // that takes its time); held_remote_descriptions() counts those waiting.
    void hold_next_remote_description();
    void release_remote_description();
    std::size_t held_remote_descriptions() const;
    void fail_add_candidate(std::optional<std::string> error);
    void fail_next_data_channel(std::string error);
    std::vector<rtc::CandidateInit> added_candidates() const;
    std::vector<std::shared_ptr<FakeDataChannel>> channels() const;
    std::shared_ptr<FakePeerConnection> remote() const;
    // The host candidate this peer gathers ("candidate:1 1 udp 2122260223 10.0.0.<id> <port> typ host").
    std::string host_candidate() const;

private:
    enum class Signaling { Stable, HaveLocalOffer, HaveRemoteOffer };
    rtc::SessionDescription make_description(rtc::SdpType type) const;
    void start_gathering();
    bool ready_to_connect() const;  // under mutex_

    std::shared_ptr<FakeRtcNetwork> network_;
    const int id_;
    const std::vector<rtc::StackIceServer> ice_servers_;
    rtc::ConnectionEvents events_;
    mutable std::mutex mutex_;
    Signaling signaling_ = Signaling::Stable;
    std::optional<rtc::SessionDescription> local_;
    std::optional<rtc::SessionDescription> remote_description_;
    bool gathering_started_ = false;
    bool gathered_ = false;
    bool connected_ = false;
    std::weak_ptr<FakePeerConnection> remote_;
    std::vector<std::shared_ptr<FakeDataChannel>> channels_;
    std::vector<rtc::CandidateInit> added_;
    std::optional<std::string> remote_description_error_;
    bool hold_remote_ = false;
    std::shared_ptr<async::Wakeup> held_remote_;
    std::optional<std::string> add_candidate_error_;
    std::optional<std::string> data_channel_error_;
};

// The shared medium: every peer made by its factory, and whether gathering and connecting happen by themselves.
class FakeRtcNetwork : public std::enable_shared_from_this<FakeRtcNetwork> {
public:
    explicit FakeRtcNetwork(boost::asio::any_io_executor executor, bool automatic = true)
        : executor_(std::move(executor)), automatic_(automatic) {}

    const boost::asio::any_io_executor& executor() const { return executor_; }
    bool automatic() const { return automatic_; }
    std::shared_ptr<FakePeerConnection> peer(int id) const;
    std::vector<std::shared_ptr<FakePeerConnection>> peers() const;

    std::shared_ptr<FakePeerConnection> make_peer(std::vector<rtc::StackIceServer> servers);

private:
    boost::asio::any_io_executor executor_;
    const bool automatic_;
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<FakePeerConnection>> peers_;
};

class FakePeerConnectionFactory final : public rtc::PeerConnectionFactory {
public:
    explicit FakePeerConnectionFactory(std::shared_ptr<FakeRtcNetwork> network) : network_(std::move(network)) {}
    rtc::Awaitable<Expected<std::shared_ptr<rtc::PeerConnection>, rtc::StackError>> create(
        std::vector<rtc::StackIceServer> ice_servers) override;

    // The next create fails with `error`.
    void fail_next_create(std::string error);
    // The ICE servers of every create, in order.
    std::vector<std::vector<rtc::StackIceServer>> requests() const;

private:
    std::shared_ptr<FakeRtcNetwork> network_;
    mutable std::mutex mutex_;
    std::optional<std::string> create_error_;
    std::vector<std::vector<rtc::StackIceServer>> requests_;
};

}  // namespace tessel::test
