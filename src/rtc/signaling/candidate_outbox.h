// The local candidates of a room's peers on their way to the signalling socket, as the candidate messages that carry
// them: each peer's forwarder puts its candidates in, the room's event channel hands them to the loop. The channel
// waits for them in a race with its other sources, so its wait takes nothing (ready()) and it takes with try_take()
// once the race is decided: a candidate a lost branch had taken would never be trickled.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/wakeup.h"
#include "rtc/signaling/signaling_messages.h"

namespace tessel::rtc {

class CandidateOutbox {
public:
    using Entry = CandidateOut;

    // At most `capacity` candidates wait to be taken; a forwarder waits for room beyond.
    CandidateOutbox(const boost::asio::any_io_executor& executor, std::size_t capacity);

    // Any task: queues the candidate, waiting while the outbox is full; false once it is closed.
    boost::asio::awaitable<bool> put(CandidateOut candidate);
    // The channel: completes once a candidate is queued or the outbox is closed; takes nothing, so it can lose a race.
    boost::asio::awaitable<void> ready();
    // The channel: a queued candidate, without waiting; none when nothing is queued.
    std::optional<Entry> try_take();
    // The loop ends: waiting forwarders give up, nothing more is queued.
    void close();
    bool is_open() const;

private:
    const std::size_t capacity_;
    mutable std::mutex lock_;
    std::deque<Entry> queued_;
    bool closed_ = false;
    async::Wakeup queued_wakeup_;  // a candidate was queued (the channel's ready())
    async::Wakeup taken_wakeup_;   // room was made (a waiting put())
};

}  // namespace tessel::rtc
