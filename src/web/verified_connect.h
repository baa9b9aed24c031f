// The one way an outgoing connection is made: the name looked up, the peer's host checked (for TLS), the TCP
// connection to the first address that takes it, and the TLS handshake under the one TLS policy, each step raced
// against the caller's time limit. Used by the HTTPS requests, the secure WebSocket client and the TURN stream,
// which differ only in their limits (one deadline for the whole exchange, the caller's own stop, a limit per step)
// and in how they word a failure.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/expected.h"

namespace tessel::web {

enum class ConnectStep { Resolve, ServerName, Connect, Handshake };

struct ConnectFailure {
    ConnectStep step = ConnectStep::Connect;
    // What the step reported, also when its limit cut it short; a look-up abandoned at its limit: timed_out.
    boost::system::error_code error;
    bool timed_out = false;  // the step's limit came first
    // Connect: the address of the last attempt; none when the look-up gave no address to try.
    std::optional<boost::asio::ip::tcp::endpoint> address;
};

using Addresses = std::vector<boost::asio::ip::tcp::endpoint>;

// The addresses of a host, in the order to try them.
using AddressLookup = std::function<boost::asio::awaitable<Expected<Addresses, boost::system::error_code>>(
    std::string host, std::string port)>;

// Completes when a step's time is up; the step that waits is cut short then. Cancellable (terminal cancellation),
// as the step may end first.
using StepLimit = std::function<boost::asio::awaitable<void>(ConnectStep step)>;

struct ConnectTarget {
    std::string host;  // looked up and, over TLS, checked against the certificate (IPv6 without brackets)
    std::string port;
    // The system resolver (with these flags) when empty; tests give their own.
    AddressLookup resolve;
    boost::asio::ip::tcp::resolver::flags lookup_flags = boost::asio::ip::tcp::resolver::address_configured;
    bool ipv4_only = false;  // IPv6 addresses are passed over
    bool no_delay = false;   // the TCP no-delay option, set once connected (before any handshake)
    // None: no step is limited (the caller ends the connect by closing the socket).
    StepLimit limit;
};

// Every step ends at `deadline` (the steady clock's).
StepLimit until(std::chrono::steady_clock::time_point deadline);

// Looks up the host and connects `socket` to the first address (in the look-up's order) that takes it, each
// attempt under its own limit; a failed attempt's error is kept only until the next. The connected address.
boost::asio::awaitable<Expected<boost::asio::ip::tcp::endpoint, ConnectFailure>> connect_tcp(
    boost::asio::ip::tcp::socket& socket, ConnectTarget target);

// The client handshake of the TLS layer over the connected socket; the error it ended with.
using TlsHandshake = std::function<boost::asio::awaitable<boost::system::error_code>()>;

// connect_tcp with the host check on `connection` (the certificate must name the host; for a name, the server name
// indication) after the look-up, then `handshake`; a limit that comes during the handshake cancels the socket's
// operations. `connection` has the policy's verification on (make_tls_context).
boost::asio::awaitable<Expected<boost::asio::ip::tcp::endpoint, ConnectFailure>> connect_verified_tls(
    boost::asio::ip::tcp::socket& socket, SSL* connection, TlsHandshake handshake, ConnectTarget target);

// The same for a TLS stream (Asio's or Beast's) whose lowest layer is `socket`.
template <typename TlsStream>
boost::asio::awaitable<Expected<boost::asio::ip::tcp::endpoint, ConnectFailure>> connect_verified_tls(
    TlsStream& stream, boost::asio::ip::tcp::socket& socket, ConnectTarget target) {
    TlsHandshake handshake = [&stream]() -> boost::asio::awaitable<boost::system::error_code> {
        auto shaking = stream.async_handshake(boost::asio::ssl::stream_base::client,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
        auto [error] = co_await std::move(shaking);
        co_return error;
    };
    return connect_verified_tls(socket, stream.native_handle(), std::move(handshake), std::move(target));
}

}  // namespace tessel::web
