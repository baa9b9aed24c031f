// The completion token of a coroutine that reads an operation's error as a value instead of catching it:
// `auto [error, n] = co_await socket.async_read_some(buffer, async::use_tuple);`.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::async {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tessel::async
