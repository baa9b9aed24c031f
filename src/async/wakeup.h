// The channel a waiting coroutine is woken through: one buffered send, so a wake-up sent before the wait starts is
// kept. Shared by the FIFO asynchronous mutex and the one-shot signal.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace tessel::async {

using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace tessel::async
