// The local ICE candidates of one peer connection, in the order the stack reports them, for the session that
// trickles them to the other side. The queue holds at most LOCAL_CANDIDATES_MAX candidates not yet taken (a
// connection gathers a handful; a stack that reports without end cannot fill memory); it ends with gathering.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/wakeup.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

inline constexpr std::size_t LOCAL_CANDIDATES_MAX = 256;

class LocalCandidateQueue {
public:
    explicit LocalCandidateQueue(const boost::asio::any_io_executor& executor);
    ~LocalCandidateQueue();

    // The next candidate, or none once gathering is complete (or the connection's handler is gone) and every
    // queued candidate has been taken. Given up while it waits it takes nothing; but raced against another
    // awaitable that is ready at the same moment it may already have taken the candidate that the race then drops,
    // so a race waits with ready() and takes with try_next(). One consumer.
    boost::asio::awaitable<std::optional<CandidateInit>> next();
    // Completes once a candidate is queued or the queue has ended; takes nothing, so it can lose a race safely.
    boost::asio::awaitable<void> ready();
    // A queued candidate, taken without waiting; none when nothing is queued.
    std::optional<CandidateInit> try_next();
    // Gathering is complete (or the handler gone) and every candidate has been taken.
    bool finished() const;

    struct State;

private:
    friend std::shared_ptr<LocalCandidateQueue> subscribe_local_candidates(PeerConnection&,
                                                                           const boost::asio::any_io_executor&);
    std::shared_ptr<State> state_;
};

// Replaces the connection's local-candidate handler. Subscribe before setting the local description.
std::shared_ptr<LocalCandidateQueue> subscribe_local_candidates(PeerConnection& connection,
                                                                const boost::asio::any_io_executor& executor);

}  // namespace tessel::rtc
