// Room tasks: spawned bound to a cancellation signal, aborted through it on their own strand.
#include "rtc/signaling/room_task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

namespace tessel::rtc {

namespace asio = boost::asio;

RoomTask::RoomTask(asio::any_io_executor strand)
    : strand_(std::move(strand)), done_(std::make_shared<async::OneShot>(strand_)) {}

std::shared_ptr<RoomTask> RoomTask::spawn(const asio::any_io_executor& executor, Body body) {
    auto task = std::make_shared<RoomTask>(asio::make_strand(executor));
    auto done = std::make_shared<async::OneShot::Sender>(task->done_);
    auto ended = task->ended_;
    asio::dispatch(task->strand_, [task, body = std::move(body), done, ended]() mutable {
        if (task->aborted_) {
            ended->store(true);
            done->fire();
            return;
        }
        // The handler keeps the task (and with it the signal its slot belongs to) until the body has ended.
        asio::co_spawn(task->strand_, std::move(body),
                       asio::bind_cancellation_slot(task->cancel_.slot(), [task, done, ended](std::exception_ptr) {
                           ended->store(true);
                           done->fire();
                       }));
    });
    return task;
}

void RoomTask::abort_detached() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        self->aborted_ = true;
        self->cancel_.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<void> RoomTask::abort() {
    abort_detached();
    if (!ended_->load()) co_await done_->wait();
}

bool RoomTask::finished() const { return ended_->load(); }

}  // namespace tessel::rtc
