// TURN messages over one TCP connection to the TURN server, optionally inside TLS: the byte stream cut into whole
// STUN and ChannelData messages, sends checked and padded, every step of the exchange bounded by a time limit, and
// the first failure of a read or write closing the stream for good. Opened by the loopback bridge that hands
// "turns:" relays to the WebRTC stack (turn_tls_bridge.h); the bridge also wraps the stack's own connection in one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "async/clock.h"
#include "async/fifo_async_mutex.h"
#include "rtc/turn/close_event.h"
#include "rtc/turn/turn_conn.h"
#include "web/verified_connect.h"

namespace tessel::rtc {

inline constexpr std::chrono::seconds FRAME_ASSEMBLY_TIMEOUT{10};
inline constexpr std::chrono::seconds WRITE_TIMEOUT{10};
inline constexpr std::chrono::seconds CLOSE_TIMEOUT{1};
inline constexpr std::chrono::seconds DNS_LOOKUP_TIMEOUT{5};
inline constexpr std::chrono::seconds TCP_CONNECT_TIMEOUT{5};
inline constexpr std::chrono::seconds TLS_HANDSHAKE_TIMEOUT{10};

// The addresses of a host, in the resolver's order. The system resolver by default; tests give their own.
using TurnResolver = web::AddressLookup;

struct TurnStreamSettings {
    // Trusted roots and peer verification (web::make_tls_context); needed for TLS only.
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::shared_ptr<async::Clock> clock = async::steady_clock();
    TurnResolver resolve;
};

class TurnStream final : public TurnConn, public std::enable_shared_from_this<TurnStream> {
public:
    // Resolves `host` (IPv4 addresses only), connects to the first that answers and, with `tls`, runs the TLS
    // handshake: server name `host`, ALPN "stun.turn", the certificate checked against the trusted roots and the
    // host name.
    static Result<std::shared_ptr<TurnStream>> open(std::string host, std::uint16_t port, bool tls,
                                                    TurnStreamSettings settings);
    // A plain stream over a connection accepted from the WebRTC stack (the loopback bridge's side).
    static Expected<std::shared_ptr<TurnStream>, TurnIoError> adopt(boost::asio::ip::tcp::socket socket,
                                                                    std::shared_ptr<async::Clock> clock);

    ~TurnStream() override;

    Result<void> connect(SocketAddress address) override;
    Result<std::size_t> recv(std::span<std::uint8_t> buffer) override;
    Result<std::pair<std::size_t, SocketAddress>> recv_from(std::span<std::uint8_t> buffer) override;
    Result<std::size_t> send(std::span<const std::uint8_t> message) override;
    Result<std::size_t> send_to(std::span<const std::uint8_t> message, SocketAddress target) override;
    SocketAddress local_addr() const override { return local_address_; }
    std::optional<SocketAddress> remote_addr() const override { return server_address_; }
    boost::asio::awaitable<void> close() override;

    bool closed() const { return closed_; }

    // The duplex byte stream (plain TCP or TLS) the messages travel on.
    class ByteStream;
    TurnStream(boost::asio::strand<boost::asio::any_io_executor> strand, std::unique_ptr<ByteStream> stream,
               SocketAddress local, SocketAddress server, std::shared_ptr<async::Clock> clock);

private:
    Result<std::size_t> recv_on_strand(std::span<std::uint8_t> buffer);
    Result<std::size_t> send_on_strand(std::span<const std::uint8_t> message);
    boost::asio::awaitable<void> close_on_strand();
    // Sets `closed`, raises the event and gives `error` back, for the failures that end the stream.
    TurnIoError fail(TurnIoError error);
    TurnIoError stream_error(const boost::system::error_code& error) const;

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::unique_ptr<ByteStream> stream_;
    SocketAddress local_address_;
    SocketAddress server_address_;
    std::shared_ptr<async::Clock> clock_;
    CloseEvent close_event_;
    async::FifoAsyncMutex reader_;
    async::FifoAsyncMutex writer_;
    std::atomic<bool> closed_{false};
    std::array<std::uint8_t, 4> header_{};
    std::array<std::uint8_t, 3> discarded_padding_{};
};

}  // namespace tessel::rtc
