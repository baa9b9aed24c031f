// The connection a TURN client talks to its server through: each receive yields one whole STUN or ChannelData
// message and each send writes one, addressed to the server. TurnStream carries it over TCP or TLS; the loopback
// bridge pumps messages between two of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/expected.h"
#include "rtc/turn/turn_io_error.h"

namespace tessel::rtc {

using SocketAddress = boost::asio::ip::tcp::endpoint;

// Every operation may be called from any thread and from several tasks at once.
class TurnConn {
public:
    template <typename T>
    using Result = boost::asio::awaitable<Expected<T, TurnIoError>>;

    virtual ~TurnConn() = default;

    virtual Result<void> connect(SocketAddress address) = 0;
    // One message into `buffer` from its first byte; its length.
    virtual Result<std::size_t> recv(std::span<std::uint8_t> buffer) = 0;
    virtual Result<std::pair<std::size_t, SocketAddress>> recv_from(std::span<std::uint8_t> buffer) = 0;
    // One message; the bytes accepted.
    virtual Result<std::size_t> send(std::span<const std::uint8_t> message) = 0;
    virtual Result<std::size_t> send_to(std::span<const std::uint8_t> message, SocketAddress target) = 0;
    virtual SocketAddress local_addr() const = 0;
    virtual std::optional<SocketAddress> remote_addr() const = 0;
    virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace tessel::rtc
