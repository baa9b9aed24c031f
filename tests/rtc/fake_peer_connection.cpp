// The in-memory WebRTC stack of the logic tests (see fake_peer_connection.h).
#include "rtc/fake_peer_connection.h"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::test {

namespace asio = boost::asio;
using rtc::DataChannelState;
using rtc::PeerConnectionState;

namespace {
// Connecting two peers looks at both; one connection forms at a time.
std::mutex connect_mutex;
}  // namespace

// ---- channel

FakeDataChannel::FakeDataChannel(std::shared_ptr<FakeRtcNetwork> network, std::string label, rtc::DataChannelInit init)
    : network_(std::move(network)), label_(std::move(label)), init_(init), events_(network_->executor()) {}

DataChannelState FakeDataChannel::ready_state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// The figure is whatever set_buffered_amount stored last; sending does not change it.
std::size_t FakeDataChannel::buffered_amount() const {
    std::lock_guard lock(mutex_);
    return buffered_;
}

void FakeDataChannel::on_open(OpenHandler handler) { events_.set_open_handler(std::move(handler)); }
void FakeDataChannel::on_close(CloseHandler handler) { events_.set_close_handler(std::move(handler)); }
void FakeDataChannel::on_message(MessageHandler handler) { events_.set_message_handler(std::move(handler)); }

bool FakeDataChannel::on_binary_message_now(BinarySink sink) {
    events_.set_binary_sink(std::move(sink));
    return true;
}

// Not a coroutine itself, so the count rises at the call, before the returned awaitable runs. The
// inner scope frees mutex_ before send_message takes it. Null data is sent as an empty binary
// message.
rtc::Awaitable<Expected<std::size_t, rtc::StackError>> FakeDataChannel::send(rtc::SharedBytes data) {
    {
        std::lock_guard lock(mutex_);
        ++awaited_;
    }
    rtc::DataChannelMessage message{data ? *data : std::vector<std::uint8_t>{}, false};
    return send_message(std::move(message));
}

// Without sends_at_once this returns nullopt and records nothing, which leaves the caller to use
// send. When it does send, hold_sends has no effect on it and awaited_sends does not count it.
std::optional<Expected<std::size_t, rtc::StackError>> FakeDataChannel::send_now(const rtc::SharedBytes& data) {
    rtc::DataChannelMessage message{data ? *data : std::vector<std::uint8_t>{}, false};
    {
        std::lock_guard lock(mutex_);
        if (!at_once_) return std::nullopt;
        // Recorded before delivery, so sent() also lists messages whose delivery then failed.
        sent_.push_back(message);
    }
    return deliver(std::move(message));
}

rtc::Awaitable<Expected<std::size_t, rtc::StackError>> FakeDataChannel::send_text(std::string text) {
    return send_message(rtc::DataChannelMessage{std::vector<std::uint8_t>(text.begin(), text.end()), true});
}

// Takes the message by value because the coroutine may stay suspended for long, and the frame must
// own the bytes until then.
rtc::Awaitable<Expected<std::size_t, rtc::StackError>> FakeDataChannel::send_message(rtc::DataChannelMessage message) {
    std::shared_ptr<async::Wakeup> held;
    {
        std::lock_guard lock(mutex_);
        sent_.push_back(message);
        if (hold_) {
            // With room for one signal, a release that arrives between the push to held_ and the
            // receive below is kept. With no room it would be lost and the send would hang.
            held = std::make_shared<async::Wakeup>(network_->executor(), 1);
            held_.push_back(held);
        }
    }
    if (held) {
        // as_tuple hands over an error as a value instead of throwing; either way the send goes
        // on.
        auto waiting = held->async_receive(asio::as_tuple(asio::use_awaitable));
        co_await std::move(waiting);
    }
    // State and send error are judged after the wait, so a channel closed while the send was held
    // gives "data channel is not open".
    co_return deliver(std::move(message));
}

// An error set by fail_sends wins over the state check. The twin is taken under the lock but
// raised outside it, so that a message handler may use this channel again.
Expected<std::size_t, rtc::StackError> FakeDataChannel::deliver(rtc::DataChannelMessage message) {
    std::shared_ptr<FakeDataChannel> twin;
    {
        std::lock_guard lock(mutex_);
        if (send_error_) return Unexpected(*send_error_);
        if (state_ != DataChannelState::Open) return Unexpected(std::string("data channel is not open"));
        twin = twin_.lock();
    }
    // Read before the message is moved to the twin, which may leave it empty.
    const std::size_t size = message.data.size();
    // If the twin is gone or not open, the message is dropped and the sender still gets its size,
    // as for a successful send. No lock of this channel is held while the twin's is taken, so two
    // sides sending to each other can't block one another.
    if (twin && twin->ready_state() == DataChannelState::Open) twin->events_.raise_message(std::move(message));
    return size;
}

// Calls closed_now on the twin, not close, which would call back here without end. Closing again
// raises no second event, since closed_now stops at a channel already Closed.
void FakeDataChannel::close() {
    auto twin = this->twin();
    closed_now();
    if (twin) twin->closed_now();
}

// Opens from Connecting alone, so a channel closed before the connection formed stays closed. The
// state is written before the event, so a handler that asks for it sees Open.
void FakeDataChannel::open_now() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != DataChannelState::Connecting) return;
        state_ = DataChannelState::Open;
    }
    events_.raise_open();
}

void FakeDataChannel::closed_now() {
    {
        std::lock_guard lock(mutex_);
        if (state_ == DataChannelState::Closed) return;
        state_ = DataChannelState::Closed;
    }
    events_.raise_close();
}

void FakeDataChannel::set_buffered_amount(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    buffered_ = bytes;
}

// The error stays for all later sends, through send_now too, until nullopt clears it.
void FakeDataChannel::fail_sends(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    send_error_ = std::move(error);
}

// Turning the hold off affects new sends; those already waiting need release_sends.
void FakeDataChannel::hold_sends(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

// Takes the whole list under the lock and wakes outside it. hold_ is unchanged, so sends made
// afterwards are held again while it is set.
void FakeDataChannel::release_sends() {
    std::vector<std::shared_ptr<async::Wakeup>> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(held_);
    }
    for (auto& wake : held) wake->try_send(boost::system::error_code{});
}

std::size_t FakeDataChannel::held_sends() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void FakeDataChannel::sends_at_once(bool at_once) {
    std::lock_guard lock(mutex_);
    at_once_ = at_once;
}

// Counts calls of send, not of send_text or send_now.
std::size_t FakeDataChannel::awaited_sends() const {
    std::lock_guard lock(mutex_);
    return awaited_;
}

std::vector<rtc::DataChannelMessage> FakeDataChannel::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

// Null until connect() has paired the channel, and again once the other side's channel is
// destroyed.
std::shared_ptr<FakeDataChannel> FakeDataChannel::twin() const {
    std::lock_guard lock(mutex_);
    return twin_.lock();
}

// ---- peer connection

FakePeerConnection::FakePeerConnection(std::shared_ptr<FakeRtcNetwork> network, int id,
                                       std::vector<rtc::StackIceServer> servers)
    : network_(std::move(network)), id_(id), ice_servers_(std::move(servers)), events_(network_->executor()) {}

rtc::Awaitable<Expected<std::shared_ptr<rtc::DataChannel>, rtc::StackError>> FakePeerConnection::create_data_channel(
    std::string label, rtc::DataChannelInit init) {
    std::lock_guard lock(mutex_);
    // The exchange clears the error as it is returned, so one failure is used up by one call.
    if (data_channel_error_) co_return Unexpected(*std::exchange(data_channel_error_, std::nullopt));
    if (connection_state() == PeerConnectionState::Closed) co_return Unexpected(std::string("peer connection is closed"));
    auto channel = std::make_shared<FakeDataChannel>(network_, std::move(label), init);
    // connect() pairs and opens the channels that are in this list when it runs, so a channel has
    // to be created before the connection forms.
    channels_.push_back(channel);
    co_return std::shared_ptr<rtc::DataChannel>(channel);
}

// The x-fake-peer line carries the id by which set_remote_description finds the other peer in the
// network; without it the two never connect.
rtc::SessionDescription FakePeerConnection::make_description(rtc::SdpType type) const {
    return rtc::SessionDescription{
        type, "v=0\r\no=- " + std::to_string(id_) +
                  " 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
                  "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=setup:" +
                  (type == rtc::SdpType::Offer ? "actpass" : "active") +
                  "\r\na=sctp-port:5000\r\na=x-fake-peer:" + std::to_string(id_) + "\r\n"};
}

rtc::Awaitable<Expected<rtc::SessionDescription, rtc::StackError>> FakePeerConnection::create_offer() {
    if (connection_state() == PeerConnectionState::Closed) co_return Unexpected(std::string("peer connection is closed"));
    co_return make_description(rtc::SdpType::Offer);
}

rtc::Awaitable<Expected<rtc::SessionDescription, rtc::StackError>> FakePeerConnection::create_answer() {
    {
        std::lock_guard lock(mutex_);
        // An answer needs a waiting remote offer. The signaling state moves on when the answer is
        // set as local description, not here.
        if (signaling_ != Signaling::HaveRemoteOffer) co_return Unexpected(std::string("no remote offer to answer"));
    }
    co_return make_description(rtc::SdpType::Answer);
}

// The offering side goes from Stable to HaveLocalOffer and back with the remote answer; the
// answering side goes through HaveRemoteOffer and back here. A description that doesn't fit the
// current state is refused and changes nothing.
rtc::Awaitable<Expected<void, rtc::StackError>> FakePeerConnection::set_local_description(
    rtc::SessionDescription description) {
    {
        std::lock_guard lock(mutex_);
        if (description.type == rtc::SdpType::Offer) {
            if (signaling_ != Signaling::Stable) co_return Unexpected(std::string("cannot set a local offer now"));
            signaling_ = Signaling::HaveLocalOffer;
        } else {
            if (signaling_ != Signaling::HaveRemoteOffer) co_return Unexpected(std::string("cannot set a local answer now"));
            signaling_ = Signaling::Stable;
        }
        local_ = std::move(description);
    }
    // Called after the lock is released, because start_gathering and connect take mutex_
    // themselves.
    start_gathering();
    if (network_->automatic()) connect();
    co_return Expected<void, rtc::StackError>{};
}

rtc::Awaitable<Expected<void, rtc::StackError>> FakePeerConnection::set_remote_description(
    rtc::SessionDescription description) {
    std::shared_ptr<async::Wakeup> held;
    {
        std::lock_guard lock(mutex_);
        // The flag is used up by this call, so the next description is not held. held_remote_ is
        // set under the same lock, which lets held_remote_descriptions see the wait.
        if (std::exchange(hold_remote_, false)) held = held_remote_ = std::make_shared<async::Wakeup>(network_->executor(), 1);
    }
    if (held) {
        auto waiting = held->async_receive(asio::as_tuple(asio::use_awaitable));
        co_await std::move(waiting);
    }
    const std::string marker = "a=x-fake-peer:";
    std::shared_ptr<FakePeerConnection> remote;
    // atoi stops at the line end after the id. Text that is no number gives 0, for which peer()
    // returns null. A description without a known peer is still accepted, but connect() then finds
    // no remote and does nothing.
    if (const auto at = description.sdp.find(marker); at != std::string::npos)
        remote = network_->peer(std::atoi(description.sdp.c_str() + at + marker.size()));
    {
        std::lock_guard lock(mutex_);
        // Checked after the wait, so a failure can still be set while the call is held. It strikes
        // once and leaves the signaling state alone, so the same description can be tried again.
        if (remote_description_error_) co_return Unexpected(*std::exchange(remote_description_error_, std::nullopt));
        if (description.type == rtc::SdpType::Offer) {
            if (signaling_ != Signaling::Stable) co_return Unexpected(std::string("cannot set a remote offer now"));
            signaling_ = Signaling::HaveRemoteOffer;
        } else {
            if (signaling_ != Signaling::HaveLocalOffer)
                co_return Unexpected(std::string("cannot set a remote answer in state stable"));
            signaling_ = Signaling::Stable;
        }
        remote_description_ = std::move(description);
        remote_ = remote;
    }
    if (network_->automatic()) connect();
    co_return Expected<void, rtc::StackError>{};
}

void FakePeerConnection::hold_next_remote_description() {
    std::lock_guard lock(mutex_);
    hold_remote_ = true;
}

void FakePeerConnection::release_remote_description() {
    std::shared_ptr<async::Wakeup> held;
    {
        std::lock_guard lock(mutex_);
        // Emptied by the exchange, so releasing twice, or with nothing held, does nothing.
        held = std::exchange(held_remote_, nullptr);
    }
    if (held) held->try_send(boost::system::error_code{});
}

std::size_t FakePeerConnection::held_remote_descriptions() const {
    std::lock_guard lock(mutex_);
    return held_remote_ ? 1 : 0;
}

rtc::Awaitable<std::optional<rtc::SessionDescription>> FakePeerConnection::local_description() {
    std::lock_guard lock(mutex_);
    if (!local_) co_return std::nullopt;
    auto description = *local_;
    // Added to the copy once gathering is complete; the stored description stays as it was set.
    if (gathered_) description.sdp += "a=" + host_candidate() + "\r\n";
    co_return description;
}

rtc::Awaitable<Expected<void, rtc::StackError>> FakePeerConnection::add_ice_candidate(rtc::CandidateInit candidate) {
    std::lock_guard lock(mutex_);
    // Unlike the one-time failures, this error is not used up and meets each candidate until it is
    // cleared.
    if (add_candidate_error_) co_return Unexpected(*add_candidate_error_);
    // A candidate that arrives before the remote description is refused, not kept for later.
    if (!remote_description_) co_return Unexpected(std::string("no remote description"));
    added_.push_back(std::move(candidate));
    co_return Expected<void, rtc::StackError>{};
}

void FakePeerConnection::on_local_candidate(LocalCandidateHandler handler) {
    events_.set_local_candidate_handler(std::move(handler));
}
void FakePeerConnection::on_connection_state(StateHandler handler) { events_.set_state_handler(std::move(handler)); }
void FakePeerConnection::on_gathering_state(GatheringHandler handler) { events_.set_gathering_handler(std::move(handler)); }
void FakePeerConnection::on_data_channel(DataChannelHandler handler) { events_.set_data_channel_handler(std::move(handler)); }
// The state is kept in events_, so this takes no mutex_ and can be called by create_data_channel
// while it holds the lock.
PeerConnectionState FakePeerConnection::connection_state() const { return events_.state(); }
rtc::IceGatheringState FakePeerConnection::gathering_state() const { return events_.gathering(); }

// Channels close before the state changes. Their twins close with them, but the other peer's
// connection state is not touched.
rtc::Awaitable<void> FakePeerConnection::close() {
    for (auto& channel : channels()) channel->close();
    events_.raise_state(PeerConnectionState::Closed);
    co_return;
}

void FakePeerConnection::start_gathering() {
    {
        std::lock_guard lock(mutex_);
        // Gathering starts once, with the first local description. On a network that isn't
        // automatic it then waits for complete_gathering.
        if (gathering_started_) return;
        gathering_started_ = true;
    }
    events_.raise_gathering(rtc::IceGatheringState::Gathering);
    if (network_->automatic()) complete_gathering();
}

void FakePeerConnection::complete_gathering() {
    {
        std::lock_guard lock(mutex_);
        if (!gathering_started_ || gathered_) return;
        // Set before the events, so a handler that reads local_description already finds the
        // candidate line in it. The empty candidate marks the end of the list and comes before
        // Complete.
        gathered_ = true;
    }
    events_.raise_local_candidate(rtc::CandidateInit{host_candidate(), std::string("0"), 0, std::nullopt});
    events_.raise_local_candidate(std::nullopt);
    events_.raise_gathering(rtc::IceGatheringState::Complete);
}

// Reads the fields without locking; the caller must hold this peer's mutex_.
bool FakePeerConnection::ready_to_connect() const {
    return !connected_ && local_ && remote_description_ && signaling_ == Signaling::Stable &&
           events_.state() != PeerConnectionState::Closed;
}

// Harmless to call too early: it returns until both sides have both descriptions and are Stable.
// In the usual exchange that is when the offering side sets the answer. The connect_mutex covers
// the checks and the pairing, as each peer is locked in turn and two peers finishing together
// could otherwise both pass and pair twice.
void FakePeerConnection::connect() {
    std::lock_guard connecting(connect_mutex);
    auto remote = this->remote();
    if (!remote) return;
    bool offering = false;
    {
        std::lock_guard lock(mutex_);
        if (!ready_to_connect()) return;
        offering = local_->type == rtc::SdpType::Offer;
    }
    {
        std::lock_guard lock(remote->mutex_);
        // The other side must have taken this very peer's description, not that of a third one.
        if (!remote->ready_to_connect() || remote->remote_.lock().get() != this) return;
        remote->connected_ = true;
    }
    {
        std::lock_guard lock(mutex_);
        connected_ = true;
    }
    for (auto* peer : {this, remote.get()}) {
        peer->events_.raise_state(PeerConnectionState::Connecting);
        peer->events_.raise_state(PeerConnectionState::Connected);
    }
    // The offering side's channels are announced to the answering side, already open there.
    auto* offerer = offering ? this : remote.get();
    auto* answerer = offering ? remote.get() : this;
    for (auto& channel : offerer->channels()) {
        auto twin = std::make_shared<FakeDataChannel>(network_, channel->label(), channel->init());
        {
            // scoped_lock takes both mutexes without risk of deadlock, whatever order another
            // thread uses.
            std::scoped_lock lock(channel->mutex_, twin->mutex_);
            channel->twin_ = twin;
            twin->twin_ = channel;
        }
        {
            std::lock_guard lock(answerer->mutex_);
            answerer->channels_.push_back(twin);
        }
        // The twin opens first, is then announced, and the offering side's channel opens last. If
        // that one opened earlier, a message sent from its open handler could meet a twin that
        // isn't open and be dropped.
        twin->open_now();
        answerer->events_.raise_data_channel(twin);
        channel->open_now();
    }
}

void FakePeerConnection::set_state(PeerConnectionState state) {
    // Closed and Failed take the channels down before the state is raised; other states leave them
    // open.
    if (state == PeerConnectionState::Closed || state == PeerConnectionState::Failed)
        for (auto& channel : channels()) channel->close();
    events_.raise_state(state);
}

void FakePeerConnection::fail_next_remote_description(std::string error) {
    std::lock_guard lock(mutex_);
    remote_description_error_ = std::move(error);
}

void FakePeerConnection::fail_add_candidate(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    add_candidate_error_ = std::move(error);
}

void FakePeerConnection::fail_next_data_channel(std::string error) {
    std::lock_guard lock(mutex_);
    data_channel_error_ = std::move(error);
}

std::vector<rtc::CandidateInit> FakePeerConnection::added_candidates() const {
    std::lock_guard lock(mutex_);
    return added_;
}

std::vector<std::shared_ptr<FakeDataChannel>> FakePeerConnection::channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
}

std::shared_ptr<FakePeerConnection> FakePeerConnection::remote() const {
    std::lock_guard lock(mutex_);
    return remote_.lock();
}

std::string FakePeerConnection::host_candidate() const {
    // Peer 1 gets last octet 2 and port 50001. The modulo keeps the octet within 1 to 250, so peer
    // 251 shares the octet of peer 1 but not its port, 50251.
    return "candidate:1 1 udp 2122260223 10.0.0." + std::to_string(id_ % 250 + 1) + " " + std::to_string(50000 + id_) + " typ host";
}

// ---- network and factory

std::shared_ptr<FakePeerConnection> FakeRtcNetwork::peer(int id) const {
    std::lock_guard lock(mutex_);
    // Ids start at 1, so id n sits at index n - 1. Entries are weak, so a peer already destroyed
    // gives null as well.
    if (id < 1 || static_cast<std::size_t>(id) > peers_.size()) return nullptr;
    return peers_[static_cast<std::size_t>(id) - 1].lock();
}

std::vector<std::shared_ptr<FakePeerConnection>> FakeRtcNetwork::peers() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<FakePeerConnection>> alive;
    for (const auto& weak : peers_)
        if (auto peer = weak.lock()) alive.push_back(std::move(peer));
    return alive;
}

// The id is the list size plus one, and number and slot are taken under one lock, so they can't
// drift apart. Dead entries stay in place, which keeps later ids right. The network must itself be
// owned by a shared_ptr for shared_from_this.
std::shared_ptr<FakePeerConnection> FakeRtcNetwork::make_peer(std::vector<rtc::StackIceServer> servers) {
    std::lock_guard lock(mutex_);
    auto peer = std::make_shared<FakePeerConnection>(shared_from_this(), static_cast<int>(peers_.size()) + 1,
                                                     std::move(servers));
    peers_.push_back(peer);
    return peer;
}

rtc::Awaitable<Expected<std::shared_ptr<rtc::PeerConnection>, rtc::StackError>> FakePeerConnectionFactory::create(
    std::vector<rtc::StackIceServer> ice_servers) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before the failure check, so requests() also shows the servers of a creation
        // that failed.
        requests_.push_back(ice_servers);
        if (create_error_) co_return Unexpected(*std::exchange(create_error_, std::nullopt));
    }
    co_return std::shared_ptr<rtc::PeerConnection>(network_->make_peer(std::move(ice_servers)));
}

void FakePeerConnectionFactory::fail_next_create(std::string error) {
    std::lock_guard lock(mutex_);
    create_error_ = std::move(error);
}

std::vector<std::vector<rtc::StackIceServer>> FakePeerConnectionFactory::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace tessel::test
