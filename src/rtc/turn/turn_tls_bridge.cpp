// The loopback bridge of "turns:" relays (see turn_tls_bridge.h). The stack's connection and the relay's are both
// TurnStreams, so each message is checked on the way in and written whole (ChannelData padded) on the way out.
#include "rtc/turn/turn_tls_bridge.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "rtc/log_targets.h"

namespace tessel::rtc {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {


// Messages from one stream to the other until either fails; then both are closed, which ends the other direction.
asio::awaitable<void> pump(std::shared_ptr<TurnStream> from, std::shared_ptr<TurnStream> to) {
    std::vector<std::uint8_t> buffer(TURN_READ_BUFFER_SIZE);
    for (;;) {
        auto receiving = from->recv(buffer);
        auto received = co_await std::move(receiving);
        if (!received) break;
        auto sending = to->send(std::span<const std::uint8_t>(buffer.data(), *received));
        if (!co_await std::move(sending)) break;
    }
    auto closing_from = from->close();
    co_await std::move(closing_from);
    auto closing_to = to->close();
    co_await std::move(closing_to);
}

}  // namespace

struct TurnTlsBridge::Link {
    std::shared_ptr<TurnStream> local;
    std::shared_ptr<TurnStream> relay;
};

TurnTlsBridge::TurnTlsBridge(const asio::any_io_executor& executor, TurnTlsBridgeSettings settings)
    : executor_(asio::make_strand(executor)), settings_(std::move(settings)), acceptor_(executor_) {}

TurnTlsBridge::~TurnTlsBridge() { close(); }

Expected<std::shared_ptr<TurnTlsBridge>, std::string> TurnTlsBridge::start(const asio::any_io_executor& executor,
                                                                           TurnTlsBridgeSettings settings) {
    auto bridge = std::make_shared<TurnTlsBridge>(executor, std::move(settings));
    boost::system::error_code error;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    bridge->acceptor_.open(loopback.protocol(), error);
    if (!error) bridge->acceptor_.bind(loopback, error);
    if (!error) bridge->acceptor_.listen(static_cast<int>(TURN_BRIDGE_MAX_CONNECTIONS), error);
    const auto bound = error ? tcp::endpoint{} : bridge->acceptor_.local_endpoint(error);
    if (error) return Unexpected("TURN over TLS: cannot listen on 127.0.0.1: " + error.message());
    bridge->port_ = bound.port();
    asio::co_spawn(
        bridge->executor_,
        [bridge]() -> asio::awaitable<void> {
            auto accepting = bridge->accept_loop();
            co_await std::move(accepting);
        },
        asio::detached);
    return bridge;
}

std::string TurnTlsBridge::role() const { return settings_.role ? settings_.role() : std::string("unknown"); }

void TurnTlsBridge::close() {
    if (closed_.exchange(true)) return;
    std::vector<std::shared_ptr<TurnStream>> streams;
    {
        std::lock_guard hold(mutex_);
        for (const auto& link : links_)
            for (const auto& stream : {link->local, link->relay})
                if (stream) streams.push_back(stream);
        links_.clear();
    }
    // Each task holds its stream: the coroutine of close() takes its own hold only once it runs.
    for (auto& stream : streams)
        asio::co_spawn(
            executor_,
            [stream = std::move(stream)]() -> asio::awaitable<void> {
                auto closing = stream->close();
                co_await std::move(closing);
            },
            asio::detached);
    // The acceptor belongs to the strand; the loop holds the bridge until it has seen the close.
    asio::post(executor_, [self = weak_from_this(), this] {
        if (self.lock()) {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
        }
    });
}

asio::awaitable<void> TurnTlsBridge::accept_loop() {
    auto self = shared_from_this();
    while (!closed_) {
        auto accepting = acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        auto [error, socket] = co_await std::move(accepting);
        if (closed_) break;
        if (error) {
            log::warn(ICE_LOG_TARGET, "TURN over TLS bridge stopped accepting", {log::field("error", error.message())});
            break;
        }
        if (active_ >= TURN_BRIDGE_MAX_CONNECTIONS) {
            log::warn(ICE_LOG_TARGET, "TURN over TLS bridge refused a connection",
                      {log::field("limit", static_cast<std::uint64_t>(TURN_BRIDGE_MAX_CONNECTIONS))});
            continue;  // the socket closes here
        }
        ++active_;
        asio::co_spawn(executor_, bridge(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> TurnTlsBridge::bridge(tcp::socket socket) {
    auto self = shared_from_this();
    auto link = std::make_shared<Link>();
    auto adopted = TurnStream::adopt(std::move(socket), settings_.stream.clock);
    if (adopted) {
        link->local = std::move(*adopted);
        std::lock_guard hold(mutex_);
        if (!closed_) links_.push_back(link);
    }
    if (link->local && !closed_) {
        auto opening = TurnStream::open(settings_.host, settings_.port, true, settings_.stream);
        auto opened = co_await std::move(opening);
        if (!opened) {
            log::warn(ICE_LOG_TARGET, "[" + role() + "]: Failed to connect to TURN server " + settings_.host + ":" +
                                  std::to_string(settings_.port) + ": " + opened.error().text);
        } else {
            {
                std::lock_guard hold(mutex_);
                link->relay = *opened;
            }
            // A close that came while the relay was being opened did not see it.
            if (closed_) {
                auto closing = link->relay->close();
                co_await std::move(closing);
            }
            log::debug(ICE_LOG_TARGET, "TURN over TLS relay connected",
                       {log::field("server", settings_.host + ":" + std::to_string(settings_.port))});
            // Built before it is awaited, as every awaitable here (g++ 12 can destroy a temporary twice).
            auto pumping = pump(link->local, link->relay) && pump(link->relay, link->local);
            co_await std::move(pumping);
        }
        auto closing = link->local->close();
        co_await std::move(closing);
    }
    {
        std::lock_guard hold(mutex_);
        links_.remove(link);
    }
    --active_;
}

}  // namespace tessel::rtc
