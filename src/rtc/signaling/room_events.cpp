// A room loop's merged events (see room_events.h). The loop's wait races its two queues' ready() and its clock, none
// of which takes anything: whatever ended the wait is taken after it, so the race can drop nothing.
#include "rtc/signaling/room_events.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::rtc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

asio::awaitable<void> read_socket(std::shared_ptr<SignalingSocket> socket, std::shared_ptr<RoomEvents> events) {
    using Kind = web::WebSocketMessage::Kind;
    for (;;) {
        // A read given up takes no message (the socket's promise), so the loop's end drops nothing unread.
        auto reading = socket->read() || events->closed();
        auto got = co_await std::move(reading);
        auto* message = std::get_if<web::WebSocketMessage>(&got);
        if (!message) co_return;
        if (message->kind == Kind::Closed || message->kind == Kind::Error) {
            SocketEnded ended;
            if (message->kind == Kind::Error) ended.error = std::move(message->error);
            auto ending = events->put(std::move(ended));
            co_await std::move(ending);
            co_return;
        }
        auto in = parse_in_msg(*message);
        if (!in) continue;
        auto putting = events->put(SignalReceived{std::move(*in)});
        if (!co_await std::move(putting)) co_return;
    }
}

}  // namespace

RoomEvents::RoomEvents(const asio::any_io_executor& executor, std::size_t candidates_max)
    : outbox_(std::make_shared<CandidateOutbox>(executor, candidates_max)),
      socket_events_(executor, ROOM_SOCKET_EVENTS_MAX),
      closed_wakeup_(executor, 0) {}

asio::awaitable<bool> RoomEvents::put(RoomEvent event) { return socket_events_.put(std::move(event)); }

asio::awaitable<RoomEvent> RoomEvents::next(async::Clock& clock, std::optional<time_point> due) {
    for (;;) {
        if (auto event = take(due && clock.now() >= *due)) co_return std::move(*event);
        if (!socket_events_.is_open()) co_return Stopped{};
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Stopped{};
        // The clock's sleeps and the queues' waits end without throwing when the wait is cancelled.
        if (due) {
            auto waiting = socket_events_.ready() || outbox_->ready() || clock.sleep_until(*due);
            co_await std::move(waiting);
        } else {
            auto waiting = socket_events_.ready() || outbox_->ready();
            co_await std::move(waiting);
        }
        // Cancelled: the next turn says so once nothing waits to be taken.
    }
}

void RoomEvents::close() {
    socket_events_.close();
    closed_wakeup_.close();
    outbox_->close();
}

asio::awaitable<void> RoomEvents::closed() {
    // Nothing is ever sent: the receive ends with the close (or when the wait is given up).
    (void)co_await closed_wakeup_.async_receive(asio::as_tuple(asio::use_awaitable));
}

std::optional<RoomEvent> RoomEvents::take(bool step_due) {
    const unsigned start = std::uniform_int_distribution<unsigned>(0, 2)(pick_);
    for (unsigned n = 0; n < 3; ++n) {
        switch ((start + n) % 3) {
        case 0:
            if (auto event = socket_events_.try_take()) return event;
            break;
        case 1:
            if (auto event = take_candidate()) return event;
            break;
        default:
            if (step_due) return StepDue{};
        }
    }
    return std::nullopt;
}

std::optional<RoomEvent> RoomEvents::take_candidate() {
    auto candidate = outbox_->try_take();
    if (!candidate) return std::nullopt;
    return LocalCandidate{std::move(*candidate)};
}

void spawn_socket_reader(const asio::any_io_executor& executor, std::shared_ptr<SignalingSocket> socket,
                         std::shared_ptr<RoomEvents> events) {
    asio::co_spawn(executor, read_socket(std::move(socket), std::move(events)), asio::detached);
}

asio::awaitable<void> forward_local_candidates(std::optional<std::string> join_id,
                                               std::shared_ptr<LocalCandidateQueue> queue,
                                               std::shared_ptr<CandidateOutbox> outbox) {
    while (auto candidate = co_await queue->next()) {
        auto putting = outbox->put(CandidateOut{join_id, std::move(*candidate)});
        if (!co_await std::move(putting)) co_return;
    }
}

}  // namespace tessel::rtc
