// The network receiver: datagram checks, sequence judgement, decoding into the registry, statistics, idle expiry,
// and the receive task on a UDP socket (one coroutine per receiver on a strand of the application's run time).
#include "net/net_receiver.h"

#include <algorithm>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/run_on_strand.h"
#include "core/log.h"
#include "net/net_audio_frame.h"

namespace tessel::net {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
// Turns UDP datagrams into decoded streams in a registry that the pipeline reads. A coroutine per
// socket hands each datagram to handle_datagram(), which parses it, lets receive_net_frame() judge
// it and turns the reported fate into counters; HeardStreams is the adapter through which that
// step finds, opens or restarts channels. The receive strand and callers on other threads share
// the channel map, so channels_lock_ guards it. NetReceivers maps node ids to receivers under its
// own lock, which is taken before any lock of a receiver and never on the receive path, so a stop
// can hold it while waiting for the strand.
constexpr const char* kReceiverTarget = "qova_tessel_lib::audio::netaudio::receiver";
}  // namespace

// ordered_json keeps keys in insertion order, where plain nlohmann::json would sort them, so the
// order of these assignments is the order of the output.
nlohmann::ordered_json to_json(const NetReceiverStats& s) {
    nlohmann::ordered_json j;
    j["bytes"] = s.bytes;
    j["packets"] = s.packets;
    j["lost"] = s.lost;
    j["channels"] = s.channels;
    j["bufferMs"] = s.buffer_ms;
    j["clamped"] = s.clamped;
    return j;
}

// The socket and the coroutine reading it; everything on the socket happens on its strand.
class NetReceiveTask {
public:
    // Members are built in declaration order, and the socket takes the strand as its executor, so
    // the strand has to stay declared before it.
    explicit NetReceiveTask(const asio::any_io_executor& executor)
        : strand(asio::make_strand(executor)), socket(strand) {}
    asio::strand<asio::any_io_executor> strand;
    udp::socket socket;
    // Atomic because the stopping thread sets it while the coroutine reads it on the strand.
    std::atomic<bool> stopped{false};
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(NET_RECEIVE_BUFFER_BYTES);
};

namespace {

// Both shared pointers live in the coroutine frame, so the socket, the buffer and the receiver
// outlast every pending receive, whatever the map of receivers does meanwhile.
asio::awaitable<void> receive_loop(std::shared_ptr<NetReceiveTask> task, std::shared_ptr<NetReceiver> receiver) {
    udp::endpoint from;
    while (!task->stopped.load(std::memory_order_acquire)) {
        boost::system::error_code ec;
        const std::size_t n = co_await task->socket.async_receive_from(
            asio::buffer(task->buffer), from, asio::redirect_error(asio::use_awaitable, ec));
        // A datagram may have completed the receive just before the socket was closed; testing the
        // flag again after the wait keeps it from being decoded into a receiver that is being
        // stopped.
        if (task->stopped.load(std::memory_order_acquire) || ec == asio::error::operation_aborted ||
            ec == asio::error::bad_descriptor)
            break;
        if (ec) continue;  // a receive error (an ICMP echo of an earlier send, for example) is not the end
        receiver->handle_datagram(std::span(task->buffer.data(), n));
    }
}

// Closes the socket on its strand; when this returns the port is free again.
void stop_receive_task(const std::shared_ptr<NetReceiveTask>& task) {
    // A receiver whose bind failed, or that was stopped before, has no task.
    if (!task) return;
    // Set before the close is queued, so a coroutine that resumes in between already sees it and
    // leaves.
    task->stopped.store(true, std::memory_order_release);
    async::run_on_strand_and_wait(task->strand, [task] {
        boost::system::error_code ignored;
        task->socket.close(ignored);
    });
}

}  // namespace

NetReceiver::NetReceiver(std::uint16_t port, std::uint32_t streams)
    : port_(port), streams_(remote_stream_count(streams, LAN_STREAMS_MAX)), registry_(std::make_shared<IncomingStreamRegistry>(LAN_STREAM_JITTER, NET_AUDIO_SAMPLE_RATE)) {}

// Stops nothing. While the receive coroutine runs it shares ownership of the receiver, so only
// stop() ends the two; dropping the other pointers would leave the port bound.
NetReceiver::~NetReceiver() = default;

void NetReceiver::set_stream_count(std::uint32_t streams) {
    const std::uint32_t bounded = remote_stream_count(streams, LAN_STREAMS_MAX);
    // Published before the old channels are collected, so datagrams judged from here on meet the
    // new count.
    streams_.store(bounded, std::memory_order_relaxed);
    // Indexes are gathered first and reset after the lock is released, because reset_channel()
    // takes the same non-recursive mutex and erases from the map being walked. With channels 0, 1
    // and 3 and a new count of 2, only 3 is gathered.
    std::vector<std::uint8_t> beyond;
    {
        std::lock_guard lock(channels_lock_);
        for (auto it = channels_.lower_bound(static_cast<std::uint8_t>(bounded)); it != channels_.end(); ++it)
            beyond.push_back(it->first);
    }
    for (const auto index : beyond) reset_channel(index);
}

// The receiver's channel map as the receive step reads it: a channel is keyed by its index and marked heard at
// every frame of an opened index.
class NetReceiver::HeardStreams final : public ReceivedNetStreams {
public:
    HeardStreams(NetReceiver& receiver, std::chrono::steady_clock::time_point now) : receiver_(receiver), now_(now) {}

    // Finds or opens the channel under the lock, but returns shared ownership, so the caller can
    // go on using the stream unlocked even if set_stream_count() erases the entry meanwhile. The
    // first sequence matters only when the channel is opened.
    std::shared_ptr<ReceivedNetStream> stream_for(std::uint8_t index, std::uint16_t first_sequence) override {
        std::lock_guard lock(receiver_.channels_lock_);
        auto& slot = receiver_.channels_[index];
        if (!slot)
            slot = open_received_stream<NetReceiverChannel>(*receiver_.registry_, std::to_string(index), first_sequence,
                                                            receiver_.decode_failures_);
        // Also needed for a channel just opened: its default time is the clock's epoch, which the
        // next sweep could take for long silence.
        slot->last_heard = now_;
        return slot;
    }
    // Forgets the channel, so the next frame of this index finds an empty slot and opens a stream
    // from its own sequence.
    void restart(std::uint8_t index, const std::shared_ptr<ReceivedNetStream>&) override {
        receiver_.reset_channel(index);
    }

private:
    NetReceiver& receiver_;
    const std::chrono::steady_clock::time_point now_;
};

// Removes both halves of a stream: the map entry with its decoding state, and the registry's
// stream under the same decimal key it was opened with. The registry is called after
// channels_lock_ is released.
void NetReceiver::reset_channel(std::uint8_t index) {
    {
        std::lock_guard lock(channels_lock_);
        channels_.erase(index);
    }
    registry_->reset_incoming_stream(std::to_string(index));
}

// Driven by arriving datagrams rather than a timer, and limited to one sweep a second so that the
// map is not walked for every packet. The comparison is strict: a channel last heard exactly 10 s
// ago stays until a later sweep.
void NetReceiver::expire_idle(std::chrono::steady_clock::time_point now) {
    if (now - last_sweep_ < std::chrono::seconds(1)) return;
    last_sweep_ = now;
    std::vector<std::uint8_t> idle;
    {
        std::lock_guard lock(channels_lock_);
        // The zero time point marks an index as not heard; stats() relies on the same convention.
        for (auto& heard : unopened_heard_)
            if (heard != std::chrono::steady_clock::time_point{} && now - heard > NET_CHANNEL_IDLE_EXPIRY) heard = {};
        for (const auto& [index, ch] : channels_)
            if (now - ch->last_heard > NET_CHANNEL_IDLE_EXPIRY) idle.push_back(index);
    }
    for (const auto index : idle) reset_channel(index);
}

void NetReceiver::handle_datagram(std::span<const std::uint8_t> datagram, std::chrono::steady_clock::time_point now) {
    // Runs before the frame is judged, so when a sweep is due, a sender returning after a long
    // silence gets a new stream instead of being compared with its old sequence.
    expire_idle(now);
    const auto frame = read_net_frame(datagram);
    if (!frame) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Counted only once the header has parsed, and with the full datagram size. A late frame
    // therefore adds to packets_ and dropped_ alike, a malformed one to dropped_ alone.
    bytes_.fetch_add(datagram.size(), std::memory_order_relaxed);
    packets_.fetch_add(1, std::memory_order_relaxed);
    HeardStreams heard(*this, now);
    // The stream count is read once per frame, so a concurrent change applies from the next frame.
    const NetFrameSender sender{streams_.load(std::memory_order_relaxed), LAN_STREAMS_MAX, false, lost_, clamped_};
    switch (receive_net_frame(*frame, heard, sender)) {
    case NetFrameFate::Unopened: {
        // Not opened, only remembered as heard, so the statistics still tell the node how many channels arrive.
        std::lock_guard lock(channels_lock_);
        unopened_heard_[frame->stream_index] = now;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    case NetFrameFate::Stale:
    case NetFrameFate::Restarted: dropped_.fetch_add(1, std::memory_order_relaxed); return;
    case NetFrameFate::Silenced:
    case NetFrameFate::Played: return;
    }
}

NetReceiverStats NetReceiver::stats() {
    // Each counter is loaded on its own with relaxed order, so the values may be a few datagrams
    // apart from each other.
    NetReceiverStats s;
    s.bytes = bytes_.load(std::memory_order_relaxed);
    s.packets = packets_.load(std::memory_order_relaxed);
    s.lost = lost_.load(std::memory_order_relaxed);
    s.clamped = clamped_.load(std::memory_order_relaxed);
    {
        std::lock_guard lock(channels_lock_);
        s.channels = channels_.empty() ? 0 : std::uint32_t(channels_.rbegin()->first) + 1;
        // Searches from the top for an unopened index above the highest opened one. With channels
        // 0 and 1 open the count starts at 2; if index 5 was heard too, the search stops at 6 and
        // reports 6.
        for (std::uint32_t index = unopened_heard_.size(); index > s.channels; --index)
            if (unopened_heard_[index - 1] != std::chrono::steady_clock::time_point{}) {
                s.channels = index;
                break;
            }
    }
    // Integer division rounds down: at 48 kHz a depth of 960 gives 20 ms, and so does 1000.
    // Without a depth the value stays 0.
    if (const auto depth = registry_->stream_buffer_depth()) s.buffer_ms = *depth * 1000u / NET_AUDIO_SAMPLE_RATE;
    return s;
}

std::size_t NetReceiver::channel_count() {
    std::lock_guard lock(channels_lock_);
    return channels_.size();
}

// The task is taken out under its lock and waited for outside it. The registry is cleared last,
// since a datagram still being handled could otherwise open a stream in it again.
void NetReceiver::stop() {
    std::shared_ptr<NetReceiveTask> task;
    {
        std::lock_guard lock(task_lock_);
        task = std::move(task_);
    }
    stop_receive_task(task);
    registry_->clear_stream_registry();
}

struct NetReceivers::Impl {
    asio::any_io_executor executor;
    std::mutex lock;
    std::map<std::string, std::shared_ptr<NetReceiver>> receivers;
    // The set last passed to retain(); release() consults it to choose between stopping and
    // marking.
    std::set<std::string> read_by_pipeline;
};

NetReceivers::NetReceivers(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>()) {
    impl_->executor = executor;
}

NetReceivers::~NetReceivers() {
    std::lock_guard lock(impl_->lock);
    for (auto& [id, r] : impl_->receivers) r->stop();
    impl_->receivers.clear();
}

std::shared_ptr<NetReceiver> NetReceivers::start(const std::string& node_id, std::uint16_t port,
                                                std::optional<std::uint32_t> streams) {
    std::lock_guard lock(impl_->lock);
    if (auto it = impl_->receivers.find(node_id); it != impl_->receivers.end()) {
        // The same port keeps the same object, so sources already reading its registry stay
        // connected.
        if (it->second->port() == port) {
            if (streams) it->second->set_stream_count(*streams);
            return it->second;
        }
        it->second->stop();
        impl_->receivers.erase(it);
    }
    auto receiver = std::make_shared<NetReceiver>(port, streams.value_or(1));
    auto task = std::make_shared<NetReceiveTask>(impl_->executor);
    boost::system::error_code ec;
    task->socket.open(udp::v4(), ec);
    // Binding is tried only after a successful open, so ec keeps the first error.
    if (!ec) task->socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) {
        log::warn(kReceiverTarget, "net receiver bind failed",
                  {log::field("port", port), log::display("error", ec.message())});
    } else {
        log::info(kReceiverTarget, "net receiver listening", {log::field("port", port)});
        {
            // Stored before the coroutine is spawned, so stop() can find every task that runs.
            std::lock_guard task_lock(receiver->task_lock_);
            receiver->task_ = task;
        }
        asio::co_spawn(task->strand, receive_loop(task, receiver), asio::detached);
    }
    // Entered even after a failed bind, so the caller still gets a usable registry, just one that
    // nothing feeds.
    impl_->receivers.emplace(node_id, receiver);
    return receiver;
}

std::shared_ptr<NetReceiver> NetReceivers::listen(const std::string& node_id, std::uint16_t port) {
    // start() locks the same non-recursive mutex, so it has to return before the lock is taken
    // here.
    auto receiver = start(node_id, port);
    std::lock_guard lock(impl_->lock);
    receiver->released_ = false;
    return receiver;
}

void NetReceivers::release(const std::string& node_id) {
    std::lock_guard lock(impl_->lock);
    auto it = impl_->receivers.find(node_id);
    if (it == impl_->receivers.end()) return;
    // Stopping it would silence the running pipeline until its next start: the sources it planned read this
    // receiver's streams, and a new receiver of the node would feed none of them.
    if (impl_->read_by_pipeline.contains(node_id)) {
        it->second->released_ = true;
        return;
    }
    it->second->stop();
    impl_->receivers.erase(it);
}

void NetReceivers::retain(const std::set<std::string>& read_by_pipeline) {
    std::lock_guard lock(impl_->lock);
    impl_->read_by_pipeline = read_by_pipeline;
    for (auto it = impl_->receivers.begin(); it != impl_->receivers.end();) {
        // Being absent from the set is not enough: a receiver whose node was not released stays.
        // If "a" was released while read, retain({"b"}) stops it.
        if (!it->second->released_ || read_by_pipeline.contains(it->first)) {
            ++it;
            continue;
        }
        it->second->stop();
        it = impl_->receivers.erase(it);
    }
}

std::optional<NetReceiverStats> NetReceivers::stats(const std::string& node_id) {
    std::lock_guard lock(impl_->lock);
    auto it = impl_->receivers.find(node_id);
    if (it == impl_->receivers.end()) return std::nullopt;
    return it->second->stats();
}

}  // namespace tessel::net
