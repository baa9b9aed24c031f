// The serial delivery of the stacks' notifications to the handlers (see stack_events.h).
#include "rtc/stack/stack_events.h"

#include <bit>
#include <utility>

#include "core/log.h"
#include "rtc/log_targets.h"

namespace tessel::rtc {

namespace asio = boost::asio;

namespace {
// Messages kept for a channel that has no message handler yet; more are dropped.
constexpr std::size_t MAX_WAITING_MESSAGES = 1024;
}  // namespace

struct ConnectionEvents::Shared {
    std::mutex mutex;
    PeerConnection::LocalCandidateHandler local_candidate;
    PeerConnection::StateHandler state_handler;
    PeerConnection::GatheringHandler gathering_handler;
    PeerConnection::DataChannelHandler data_channel;
    PeerConnectionState state = PeerConnectionState::New;
    IceGatheringState gathering = IceGatheringState::New;

    // Runs the handler held in `member` when the event's turn comes (none set: nothing).
    template <typename Handler, typename Arg>
    static SerialEvents::Event deliver(std::shared_ptr<Shared> shared, Handler Shared::*member, Arg arg) {
        return [shared = std::move(shared), member, arg = std::move(arg)]() -> asio::awaitable<void> {
            auto handler = [&] {
                std::lock_guard lock(shared->mutex);
                return (*shared).*member;
            }();
            if (!handler) co_return;
            auto handling = handler(arg);
            co_await std::move(handling);
        };
    }
};

ConnectionEvents::ConnectionEvents(asio::any_io_executor executor)
    : shared_(std::make_shared<Shared>()), queue_(SerialEvents::create(std::move(executor))) {}

ConnectionEvents::~ConnectionEvents() { queue_->stop(); }

void ConnectionEvents::set_local_candidate_handler(PeerConnection::LocalCandidateHandler handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->local_candidate = std::move(handler);
}

void ConnectionEvents::set_state_handler(PeerConnection::StateHandler handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->state_handler = std::move(handler);
}

void ConnectionEvents::set_gathering_handler(PeerConnection::GatheringHandler handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->gathering_handler = std::move(handler);
}

void ConnectionEvents::set_data_channel_handler(PeerConnection::DataChannelHandler handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->data_channel = std::move(handler);
}

void ConnectionEvents::raise_local_candidate(std::optional<CandidateInit> candidate) {
    queue_->post(Shared::deliver(shared_, &Shared::local_candidate, std::move(candidate)));
}

void ConnectionEvents::raise_state(PeerConnectionState state) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->state == state || shared_->state == PeerConnectionState::Closed) return;
        shared_->state = state;
    }
    queue_->post(Shared::deliver(shared_, &Shared::state_handler, state));
}

void ConnectionEvents::raise_gathering(IceGatheringState state) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->gathering == state) return;
        shared_->gathering = state;
    }
    queue_->post(Shared::deliver(shared_, &Shared::gathering_handler, state));
}

void ConnectionEvents::raise_data_channel(std::shared_ptr<DataChannel> channel) {
    queue_->post(Shared::deliver(shared_, &Shared::data_channel, std::move(channel)));
}

PeerConnectionState ConnectionEvents::state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

IceGatheringState ConnectionEvents::gathering() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->gathering;
}

struct ChannelEvents::Shared {
    std::mutex mutex;
    DataChannel::OpenHandler open;
    DataChannel::CloseHandler close;
    // Shared, not copied, by each message's delivery: the handler stays alive until its awaitable has completed.
    std::shared_ptr<const DataChannel::MessageHandler> message;
    std::deque<DataChannelMessage> waiting;
    bool opened = false;
    bool closed = false;
    // Messages the stack has raised and no handler has taken yet (kept ones included), and their bytes.
    std::size_t queued = 0;
    std::size_t queued_bytes = 0;
    std::uint64_t dropped = 0;
    // Where binary messages go at once while `unfinished` is 0: the messages raised (within the bound) whose
    // handler has not finished, kept ones included. `sink_mutex` makes the sink's calls one at a time; it is taken
    // before `mutex`.
    std::shared_ptr<const DataChannel::BinarySink> sink;
    std::size_t unfinished = 0;
    std::mutex sink_mutex;

    // A message of `bytes` leaves the queue (handed to the handler, or dropped); `mutex` held.
    void release(std::size_t bytes) {
        --queued;
        queued_bytes -= bytes;
    }

    // Held while a message's handler runs: its end lets the sink take the next ones.
    struct Unfinished {
        Shared& shared;
        ~Unfinished() {
            std::lock_guard lock(shared.mutex);
            --shared.unfinished;
        }
    };

    // True when the sink took `bytes`.
    bool to_sink(std::span<const std::uint8_t> bytes) {
        std::lock_guard serial(sink_mutex);
        std::shared_ptr<const DataChannel::BinarySink> taker;
        {
            std::lock_guard lock(mutex);
            if (!sink || unfinished != 0) return false;
            taker = sink;
        }
        (*taker)(bytes);
        return true;
    }

    // The open handler runs once: whichever delivery comes first takes it out of its slot.
    asio::awaitable<void> run_open() {
        auto handler = [&] {
            std::lock_guard lock(mutex);
            return std::exchange(open, {});
        }();
        if (!handler) co_return;
        auto handling = handler();
        co_await std::move(handling);
    }
};

ChannelEvents::ChannelEvents(asio::any_io_executor executor)
    : shared_(std::make_shared<Shared>()), queue_(SerialEvents::create(std::move(executor))) {}

ChannelEvents::~ChannelEvents() { queue_->stop(); }

void ChannelEvents::set_open_handler(DataChannel::OpenHandler handler) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->open = std::move(handler);
        if (!shared_->opened) return;
    }
    queue_->post([shared = shared_] { return shared->run_open(); });
}

void ChannelEvents::set_close_handler(DataChannel::CloseHandler handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->close = std::move(handler);
}

void ChannelEvents::set_message_handler(DataChannel::MessageHandler handler) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->message = handler ? std::make_shared<const DataChannel::MessageHandler>(std::move(handler)) : nullptr;
        if (shared_->waiting.empty()) return;
    }
    // The messages kept so far go first; any that arrive before this runs join them (see raise_message).
    queue_->post([shared = shared_]() -> asio::awaitable<void> {
        for (;;) {
            std::shared_ptr<const DataChannel::MessageHandler> handler;
            DataChannelMessage message;
            {
                std::lock_guard lock(shared->mutex);
                if (shared->waiting.empty() || !shared->message) co_return;
                message = std::move(shared->waiting.front());
                shared->waiting.pop_front();
                shared->release(message.data.size());
                handler = shared->message;
            }
            const Shared::Unfinished finishing{*shared};
            auto handling = (*handler)(std::move(message));
            co_await std::move(handling);
        }
    });
}

void ChannelEvents::set_binary_sink(DataChannel::BinarySink sink) {
    std::lock_guard serial(shared_->sink_mutex);
    std::lock_guard lock(shared_->mutex);
    shared_->sink = sink ? std::make_shared<const DataChannel::BinarySink>(std::move(sink)) : nullptr;
}

void ChannelEvents::raise_binary(std::span<const std::uint8_t> bytes) {
    if (shared_->to_sink(bytes)) return;
    raise_message(DataChannelMessage{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), false});
}

std::uint64_t ChannelEvents::dropped_messages() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->dropped;
}

std::size_t ChannelEvents::unfinished_messages() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->unfinished;
}

void ChannelEvents::raise_open() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->opened) return;
        shared_->opened = true;
    }
    queue_->post([shared = shared_] { return shared->run_open(); });
}

void ChannelEvents::raise_close() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) return;
        shared_->closed = true;
    }
    queue_->post([shared = shared_]() -> asio::awaitable<void> {
        auto handler = [&] {
            std::lock_guard lock(shared->mutex);
            return shared->close;
        }();
        if (!handler) co_return;
        auto handling = handler();
        co_await std::move(handling);
    });
}

void ChannelEvents::raise_message(DataChannelMessage message) {
    if (!message.is_text && shared_->to_sink(message.data)) return;
    const std::size_t bytes = message.data.size();
    {
        std::uint64_t dropped = 0;
        {
            std::lock_guard lock(shared_->mutex);
            // A peer that sends faster than its messages are handled (or in larger messages than any we take)
            // loses what is past the bound, on the stack's thread, before a copy of it is queued.
            if (shared_->queued >= MAX_QUEUED_CHANNEL_MESSAGES ||
                shared_->queued_bytes + bytes > MAX_QUEUED_CHANNEL_BYTES) {
                dropped = ++shared_->dropped;
            } else {
                ++shared_->queued;
                shared_->queued_bytes += bytes;
                ++shared_->unfinished;
            }
        }
        if (dropped != 0) {
            if (std::has_single_bit(dropped))
                log::warn(CHANNELS_LOG_TARGET, "dropping data-channel messages past the queue bound",
                          {log::field("dropped", dropped)});
            return;
        }
    }
    queue_->post([shared = shared_, message = std::move(message), bytes]() mutable -> asio::awaitable<void> {
        std::shared_ptr<const DataChannel::MessageHandler> handler;
        {
            std::lock_guard lock(shared->mutex);
            // Kept while no handler is set, and behind earlier kept ones so the order holds; a kept message still
            // counts in the queue's bound until the handler takes it.
            if (!shared->message || !shared->waiting.empty()) {
                if (shared->waiting.size() < MAX_WAITING_MESSAGES) {
                    shared->waiting.push_back(std::move(message));
                } else {
                    shared->release(bytes);
                    --shared->unfinished;
                }
                co_return;
            }
            shared->release(bytes);
            handler = shared->message;
        }
        const Shared::Unfinished finishing{*shared};
        auto handling = (*handler)(std::move(message));
        co_await std::move(handling);
    });
}

}  // namespace tessel::rtc
