// Runs a piece of work on a network task's strand and waits (bounded) until it has run, so a caller on another
// thread knows a socket is closed before it goes on. Used by the receivers and senders when they stop a task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <future>
#include <memory>

namespace tessel::async {

template <typename Work>
void run_on_strand_and_wait(boost::asio::strand<boost::asio::any_io_executor>& strand, Work work,
                            std::chrono::milliseconds deadline = std::chrono::seconds(2)) {
    if (strand.running_in_this_thread()) {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    boost::asio::post(strand, [work = std::move(work), done]() mutable {
        work();
        done->set_value();
    });
    ran.wait_for(deadline);
}

}  // namespace tessel::async
