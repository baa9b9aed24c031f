// The one-shot signal's wait. See one_shot.h.
#include "async/one_shot.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::async {

namespace asio = boost::asio;

asio::awaitable<void> OneShot::wait() {
    auto receive = channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(receive);
}

}  // namespace tessel::async
