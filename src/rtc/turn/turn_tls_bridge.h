// "turns:" relays for a WebRTC stack whose own TURN client speaks no verified TLS: a TURN-over-TCP server on a
// loopback port that the stack is given in place of the relay, each of whose connections is carried message by
// message to the relay over a TurnStream with TLS. One bridge per "turns:" URL of a peer connection, closed with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/expected.h"
#include "rtc/turn/turn_stream.h"

namespace tessel::rtc {

// The TURN client's read buffer: the 20-byte STUN header plus the largest 16-bit length.
inline constexpr std::size_t TURN_READ_BUFFER_SIZE = 65555;
// Connections bridged at once: the stack opens one per local address and component while it gathers.
inline constexpr std::size_t TURN_BRIDGE_MAX_CONNECTIONS = 8;

struct TurnTlsBridgeSettings {
    // The relay as its URL names it.
    std::string host;
    std::uint16_t port = 5349;
    TurnStreamSettings stream;
    // The ICE agent's role for the log lines: "controlling" or "controlled".
    std::function<std::string()> role;
};

class TurnTlsBridge : public std::enable_shared_from_this<TurnTlsBridge> {
public:
    // Listens on 127.0.0.1 at a port of the system's choice; the error is the socket's.
    static Expected<std::shared_ptr<TurnTlsBridge>, std::string> start(const boost::asio::any_io_executor& executor,
                                                                       TurnTlsBridgeSettings settings);
    ~TurnTlsBridge();
    TurnTlsBridge(const TurnTlsBridge&) = delete;
    TurnTlsBridge& operator=(const TurnTlsBridge&) = delete;

    std::uint16_t port() const { return port_; }
    // Connections being opened or bridged now.
    std::size_t connections() const { return active_; }
    // Stops listening and closes every bridged connection. Any thread, any number of times.
    void close();

    struct Link;
    TurnTlsBridge(const boost::asio::any_io_executor& executor, TurnTlsBridgeSettings settings);

private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> bridge(boost::asio::ip::tcp::socket socket);
    std::string role() const;

    boost::asio::any_io_executor executor_;
    TurnTlsBridgeSettings settings_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> closed_{false};
    std::atomic<std::size_t> active_{0};
    std::mutex mutex_;
    std::list<std::shared_ptr<Link>> links_;
};

}  // namespace tessel::rtc
