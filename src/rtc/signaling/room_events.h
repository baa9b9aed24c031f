// One room loop's events merged into one channel, which the loop reads one at a time: what the socket's reader
// brought (each message that reads as a signalling message, then the socket's end), the local candidates waiting
// in the loop's CandidateOutbox, and the loop's own next step on its clock. Nothing is taken from a source before
// the loop is handed it, so no event is lost when two are ready at once. Used by the host and guest sessions on
// their room task's strand; the outbox is filled from any task.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "async/wakeup.h"
#include "rtc/signaling/bounded_queue.h"
#include "rtc/signaling/candidate_outbox.h"
#include "rtc/signaling/local_candidates.h"
#include "rtc/signaling/signaling_messages.h"
#include "rtc/signaling/signaling_socket.h"

namespace tessel::rtc {

// A message from the service that read as one of ours (the others are passed over where they are read).
struct SignalReceived {
    InMsg message;
};
// The socket has ended: closed by the service, or reading failed with the client's description. The last of the
// socket's events.
struct SocketEnded {
    std::optional<std::string> error;
};
// A local candidate, taken from the outbox for the loop to send.
struct LocalCandidate {
    CandidateOut message;
};
// The time the loop asked for has come.
struct StepDue {};
// The room task was aborted while the loop waited.
struct Stopped {};
using RoomEvent = std::variant<SignalReceived, SocketEnded, LocalCandidate, StepDue, Stopped>;

// The socket's events waiting for the loop; the reader waits for room beyond, leaving the rest in the socket.
inline constexpr std::size_t ROOM_SOCKET_EVENTS_MAX = 16;

class RoomEvents {
public:
    using time_point = async::Clock::time_point;

    // At most `candidates_max` local candidates wait in the outbox.
    RoomEvents(const boost::asio::any_io_executor& executor, std::size_t candidates_max);

    // The producers of local candidates put them here (any task).
    const std::shared_ptr<CandidateOutbox>& outbox() const { return outbox_; }

    // The socket's reader: queues a socket event, waiting while ROOM_SOCKET_EVENTS_MAX wait; false once closed.
    boost::asio::awaitable<bool> put(RoomEvent event);

    // The loop: the next event: the socket's next event, a waiting candidate, or StepDue once `due` has come. When
    // several are ready, each call starts looking at one of the three chosen at random, uniformly, and takes the
    // first ready from there (socket, candidate, step, then round), so none can starve the others. Stopped when the
    // wait is cancelled (or the channel was closed).
    boost::asio::awaitable<RoomEvent> next(async::Clock& clock, std::optional<time_point> due);

    // The loop has ended: the reader and the candidates' producers give up, and what waits is dropped.
    void close();
    // Completes once closed.
    boost::asio::awaitable<void> closed();

private:
    std::optional<RoomEvent> take(bool step_due);
    std::optional<RoomEvent> take_candidate();

    std::shared_ptr<CandidateOutbox> outbox_;
    BoundedQueue<RoomEvent> socket_events_;
    std::minstd_rand pick_{std::random_device{}()};  // where a take starts looking (the loop's only)
    async::Wakeup closed_wakeup_;  // closed, never sent to: its waits end with the close
};

// Reads `socket` into `events` on `executor` until the socket ends or the events are closed, keeping the socket
// until then. A message that does not read is passed over.
void spawn_socket_reader(const boost::asio::any_io_executor& executor, std::shared_ptr<SignalingSocket> socket,
                         std::shared_ptr<RoomEvents> events);

// Moves one peer's local candidates into an outbox, each as a candidate message for `join_id` (the host's joins) or
// for none (the guest), until the peer's gathering ends or the outbox is closed.
boost::asio::awaitable<void> forward_local_candidates(std::optional<std::string> join_id,
                                                      std::shared_ptr<LocalCandidateQueue> queue,
                                                      std::shared_ptr<CandidateOutbox> outbox);

}  // namespace tessel::rtc
