// The network sender: the per-tick drain and framing of every channel ring, and the send task (a coroutine with a
// 20 ms timer on a strand of the application's run time) that sends each frame as one datagram.
#include "net/net_sender.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <nlohmann/json.hpp>

#include "async/run_on_strand.h"
#include "core/failure_streak.h"
#include "core/log.h"

namespace tessel::net {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
// Takes samples from a node's rings and sends them as UDP frames on a steady schedule. The
// pipeline swaps rings in with set_net_sender_rings(); on each tick the send coroutine calls
// NetSenderTick::collect(), which copies samples out under the rings' lock and encodes them after
// releasing it, then sends the frames one after another. A generation number changed along with
// the rings tells the tick when to discard its encoders and sequences. NetSenders owns the senders
// by node id and must stop one before forgetting it, because the running coroutine shares
// ownership of it.
constexpr const char* kSenderTarget = "qova_tessel_lib::audio::netaudio::sender";

// The octets array serves both families: IPv6 uses all of it, IPv4 only the first four bytes.
udp::endpoint endpoint_of(const SocketAddress& a) {
    if (a.is_v6) {
        asio::ip::address_v6::bytes_type b;
        std::copy(a.octets.begin(), a.octets.end(), b.begin());
        return {asio::ip::address_v6(b), a.port};
    }
    asio::ip::address_v4::bytes_type b;
    std::copy(a.octets.begin(), a.octets.begin() + 4, b.begin());
    return {asio::ip::address_v4(b), a.port};
}
}  // namespace

nlohmann::ordered_json to_json(const NetSenderStats& s) {
    nlohmann::ordered_json j;
    j["bytes"] = s.bytes;
    j["packets"] = s.packets;
    return j;
}

void set_net_sender_rings(NetSender& sender, std::vector<SampleRingConsumer> rings) {
    // Declared outside the locked block so that the replaced rings are destroyed after the lock is
    // released, which keeps the wait of a concurrent collect() short.
    std::vector<SampleRingConsumer> old;
    {
        std::lock_guard lock(sender.rings_lock_);
        old = std::exchange(sender.rings_, std::move(rings));
        // Raised under the same lock as the swap, so a tick can't pair new rings with the old
        // generation and carry on the old streams.
        sender.generation_.fetch_add(1, std::memory_order_acq_rel);
    }
}

// The returned vector belongs to the tick and is overwritten by the next call, so the caller has
// to finish with its frames first.
std::vector<std::vector<std::uint8_t>>& NetSenderTick::collect(NetSender& sender) {
    frames_.clear();
    const NetSenderConfig& cfg = sender.config_;
    const NetSendSettings settings{cfg.codec, cfg.opus_bitrate, opus_application_constant(cfg.opus_application)};
    {
        std::lock_guard lock(sender.rings_lock_);
        // Done under the lock so that there are exactly as many channels as rings, which makes the
        // indexing below valid. The tick's generation starts at UINT64_MAX and the sender's at 0,
        // so the first call always counts as a change.
        match_send_channels(channels_, generation_, sender.generation_.load(std::memory_order_acquire),
                            sender.rings_.size(), settings);
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            auto& ring = sender.rings_[i];
            auto& samples = channels_[i].samples;
            samples.resize(ring.available());
            // Shrinks the buffer to what was actually read. If 960 samples were available but 900
            // came back, the 60 zeros left by the first resize would otherwise be sent as silence.
            samples.resize(ring.read(samples.data(), samples.size()));
        }
    }
    // Encoding needs only the copied samples, so a pipeline build swapping rings does not wait for
    // it.
    for (std::size_t i = 0; i < channels_.size(); ++i)
        send_net_frames(channels_[i].send, settings, static_cast<std::uint8_t>(i & 0xff), channels_[i].samples, frames_);
    return frames_;
}

void NetSenderTick::count_sent(NetSender& sender, std::size_t bytes) {
    sender.bytes_.fetch_add(bytes, std::memory_order_relaxed);
    sender.packets_.fetch_add(1, std::memory_order_relaxed);
}

class NetSendTask {
public:
    explicit NetSendTask(const asio::any_io_executor& executor)
        : strand(asio::make_strand(executor)), socket(strand), timer(strand) {}
    // Has to stay declared before the socket and the timer, which are both constructed on it.
    asio::strand<asio::any_io_executor> strand;
    udp::socket socket;
    asio::steady_timer timer;
    std::atomic<bool> stopped{false};
};

namespace {

asio::awaitable<void> send_loop(std::shared_ptr<NetSendTask> task, std::shared_ptr<NetSender> sender) {
    const udp::endpoint target = endpoint_of(sender->config().target);
    // Local to the coroutine, so encoders and sequences last as long as the task and need no lock
    // of their own.
    NetSenderTick tick;
    // An unreachable target fails every datagram (50 a second per channel): the first failure is logged, then
    // the count at powers of two, and one line when a datagram goes out again.
    FailureStreak failures;
    // The first tick runs at once; the schedule is counted from this moment.
    auto next = std::chrono::steady_clock::now();
    while (!task->stopped.load(std::memory_order_acquire)) {
        // The loop holds references into the tick's vector across each wait, which works because
        // collect() is not called again until the loop is done.
        for (const auto& frame : tick.collect(*sender)) {
            boost::system::error_code ec;
            const std::size_t n = co_await task->socket.async_send_to(asio::buffer(frame), target,
                                                                      asio::redirect_error(asio::use_awaitable, ec));
            // Stopping closes the socket during a send; leaving here avoids logging that as a
            // failure of the target.
            if (task->stopped.load(std::memory_order_acquire)) co_return;
            if (ec) {
                if (failures.fail())
                    log::warn(kSenderTarget, "net sender send failed",
                              {log::display("target", sender->config().target.to_string()),
                               log::display("error", ec.message()), log::field("failures", failures.count())});
                // The frame is not sent again and not counted, and the rest of the tick still goes
                // out.
                continue;
            }
            // Holds a value only when this success ends a run of failures, so normal sending logs
            // nothing.
            if (const auto failed = failures.succeed())
                log::info(kSenderTarget, "net sender sending again",
                          {log::display("target", sender->config().target.to_string()),
                           log::field("failures", *failed)});
            NetSenderTick::count_sent(*sender, n);
        }
        // Missed ticks fire back to back: the schedule keeps its 20 ms grid.
        next += NET_SENDER_TICK;
        // An absolute time avoids drift. If the tick due at 100 ms ends at 145 ms, the waits for
        // 120 and 140 ms finish at once and the one for 160 ms is the first to sleep.
        task->timer.expires_at(next);
        boost::system::error_code ec;
        co_await task->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Cancelling the timer ends the wait early. If it had already expired, the flag tested by
        // the loop ends the task instead.
        if (ec == asio::error::operation_aborted) break;
    }
}

void stop_send_task(const std::shared_ptr<NetSendTask>& task) {
    if (!task) return;
    task->stopped.store(true, std::memory_order_release);
    // On the strand the coroutine is suspended in either a send or a timer wait, so cancelling the
    // timer and closing the socket together reach it in both places.
    async::run_on_strand_and_wait(task->strand, [task] {
        boost::system::error_code ignored;
        task->timer.cancel();
        task->socket.close(ignored);
    });
}

}  // namespace

struct NetSenders::Impl {
    asio::any_io_executor executor;
    std::mutex lock;
    std::map<std::string, std::shared_ptr<NetSender>> senders;
};

NetSenders::NetSenders(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>()) {
    impl_->executor = executor;
}

NetSenders::~NetSenders() {
    std::lock_guard lock(impl_->lock);
    for (auto& [id, s] : impl_->senders) stop_sender(*s);
    impl_->senders.clear();
}

// Moving the task out makes a second stop do nothing, and task_lock_ is not held while waiting for
// the strand.
void NetSenders::stop_sender(NetSender& sender) {
    std::shared_ptr<NetSendTask> old;
    {
        std::lock_guard task_lock(sender.task_lock_);
        old = std::move(sender.task_);
    }
    stop_send_task(old);
}

std::shared_ptr<NetSender> NetSenders::get_or_start(const std::string& node_id, const NetSenderConfig& config) {
    std::lock_guard lock(impl_->lock);
    if (auto it = impl_->senders.find(node_id); it != impl_->senders.end()) {
        // Any difference in target, codec, bit rate or application replaces the sender. The new
        // one has no rings until set_net_sender_rings() is called, so its ticks send nothing
        // before that.
        if (it->second->config() == config) return it->second;
        stop_sender(*it->second);
        impl_->senders.erase(it);
    }
    auto sender = std::make_shared<NetSender>(config);
    auto task = std::make_shared<NetSendTask>(impl_->executor);
    // The unspecified address of the target's family: an IPv4 socket cannot reach an IPv6 target.
    const udp protocol = config.target.is_v6 ? udp::v6() : udp::v4();
    boost::system::error_code ec;
    task->socket.open(protocol, ec);
    // Port 0 lets the system choose a free local port.
    if (!ec) task->socket.bind(udp::endpoint(protocol, 0), ec);
    if (ec) {
        log::warn(kSenderTarget, "net sender bind failed", {log::display("error", ec.message())});
    } else {
        log::info(kSenderTarget, "net sender started", {log::display("target", config.target.to_string())});
        {
            std::lock_guard task_lock(sender->task_lock_);
            // Stored before the coroutine starts, so stop_sender() can reach it from then on.
            sender->task_ = task;
        }
        asio::co_spawn(task->strand, send_loop(task, sender), asio::detached);
    }
    // A sender whose bind failed is kept too: it has no task, and its statistics stay at zero.
    impl_->senders.emplace(node_id, sender);
    return sender;
}

void NetSenders::retain(const std::set<std::string>& node_ids) {
    std::lock_guard lock(impl_->lock);
    for (auto it = impl_->senders.begin(); it != impl_->senders.end();) {
        if (node_ids.contains(it->first)) {
            ++it;
            continue;
        }
        // Stopped before the entry is erased, since erasing alone would leave the coroutine
        // sending.
        stop_sender(*it->second);
        it = impl_->senders.erase(it);
    }
}

std::optional<NetSenderStats> NetSenders::stats(const std::string& node_id) {
    std::lock_guard lock(impl_->lock);
    auto it = impl_->senders.find(node_id);
    if (it == impl_->senders.end()) return std::nullopt;
    // The counters live in the sender, so they begin again at zero when a changed configuration
    // replaces it.
    return it->second->stats();
}

}  // namespace tessel::net
