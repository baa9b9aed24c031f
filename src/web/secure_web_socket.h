// A secure WebSocket client under the one TLS policy: TLS with the peer's certificate and host name always verified,
// the opening request with an optional Authorization header, and messages read and written one at a time. Used by
// the speech client (its media and demand sockets) on a session's strand; not safe from two threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "web/tls_policy.h"

namespace tessel::web {

// A wss address split into what the opening request needs.
struct WssAddress {
    std::string host;  // without brackets for an IPv6 literal
    std::string port = "443";
    std::string target = "/";  // path and query
};

// None when the text is not an absolute wss URL with a host, as the one URL parser reads it (surrounding spaces
// ignored, an empty port the default, the scheme's letter case of no account, user information dropped).
std::optional<WssAddress> parse_wss_url(const std::string& url);

struct WebSocketMessage {
    enum class Kind { Text, Binary, Closed, Error };
    Kind kind = Kind::Error;
    std::string data;   // Text, Binary: the message
    std::string error;  // Error: the client's description
    bool pong_failed = false;  // Error: it came from answering the peer's ping
};

class SecureWebSocket {
public:
    // A socket not yet connected whose messages (and frames) read may be at most `max_message_bytes` long; fails
    // with a text when the trusted certificates cannot be loaded. The policy's time limit does not apply: the
    // caller bounds the opening (drop() ends it).
    static Expected<std::shared_ptr<SecureWebSocket>, std::string> make(const boost::asio::any_io_executor& executor,
                                                                        const TlsPolicy& policy,
                                                                        std::size_t max_message_bytes);
    // Opens the connection: name look-up, TCP (no delay), TLS handshake with verification, the WebSocket upgrade
    // with `authorization` as the Authorization header when given. Fails with the client's description; drop()
    // makes a pending open fail.
    boost::asio::awaitable<Expected<bool, std::string>> open(WssAddress address,
                                                             std::optional<std::string> authorization);
    ~SecureWebSocket();

    // The next message. Pings are answered with a pong of the same payload as they arrive; a pong that cannot be
    // sent ends the read with an error marked `pong_failed`.
    boost::asio::awaitable<WebSocketMessage> read();
    // Each fails with the client's description.
    boost::asio::awaitable<Expected<bool, std::string>> send_text(std::string text);
    boost::asio::awaitable<Expected<bool, std::string>> ping();
    // A close message without a code; failures are not reported.
    boost::asio::awaitable<void> close_message();
    // Drops the connection at once; a pending open or read ends with an error.
    void drop();

    struct Impl;
    explicit SecureWebSocket(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::web
