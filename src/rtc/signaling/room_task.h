// A room's one task (the host's signalling or a guest's join) on a strand of its own, so its socket, queues and
// timers are only ever touched there; the session keeps its handle, and leaving the room or starting another
// aborts it. Used by the room commands and by a session's leave.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>

#include "async/one_shot.h"
#include "rtc/session/webrtc_session.h"

namespace tessel::rtc {

class RoomTask : public std::enable_shared_from_this<RoomTask> {
public:
    using Body = std::function<boost::asio::awaitable<void>()>;
    // Runs `body` on a new strand of `executor` (the body's coroutine executor is that strand).
    static std::shared_ptr<RoomTask> spawn(const boost::asio::any_io_executor& executor, Body body);

    // Cancels the body at the point it waits at and completes once it has ended.
    boost::asio::awaitable<void> abort();
    // The same without waiting.
    void abort_detached();
    bool finished() const;

    RoomTask(boost::asio::any_io_executor strand);

private:
    boost::asio::any_io_executor strand_;
    boost::asio::cancellation_signal cancel_;  // emitted on the strand only
    bool aborted_ = false;                     // on the strand: an abort before the body started
    std::shared_ptr<async::OneShot> done_;
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

// Inside a room task's body: whether the task has been aborted (a wait it was in ended because the room was left or
// replaced, not because its socket or timer did), given `co_await this_coro::cancellation_state`.
inline bool room_task_aborted(const boost::asio::cancellation_state& state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace tessel::rtc
