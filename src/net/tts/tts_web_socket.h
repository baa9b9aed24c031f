// One secure WebSocket of the speech client (the media or the demand socket): TLS with the peer's certificate and
// host name always verified, the opening request with an optional bearer header, and messages read and written
// one at a time. Used by the speech session on its strand; not safe from two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/expected.h"

namespace tessel::net {

// Where the speech client's sockets find their trusted roots.
struct TtsTransportConfig {
    // A PEM file of further trusted certificates, beside the system's; tests hand in their own test CA here.
    std::string extra_ca_file;
};

// A wss address split into what the opening request needs.
struct WssAddress {
    std::string host;  // without brackets for an IPv6 literal
    std::string port = "443";
    std::string target = "/";  // path and query
};

// None when the text is not an absolute wss URL with a host (the scheme's letter case does not matter).
std::optional<WssAddress> parse_wss_url(const std::string& url);

// Largest message and frame payload the client accepts; a larger one is a read error.
inline constexpr std::size_t TTS_MAX_MESSAGE_BYTES = 262144;

struct TtsWebSocketMessage {
    enum class Kind { Text, Binary, Closed, Error };
    Kind kind = Kind::Error;
    std::string data;   // Text, Binary: the message
    std::string error;  // Error: the client's description
};

class TtsWebSocket {
public:
    // A socket not yet connected; fails when the trusted certificates cannot be loaded.
    static Expected<std::shared_ptr<TtsWebSocket>, std::string> make(const boost::asio::any_io_executor& executor,
                                                                     const TtsTransportConfig& config);
    // Opens the connection: name look-up, TCP (no delay), TLS handshake with verification, the WebSocket upgrade
    // with `authorization` as the Authorization header when given. Fails with the client's description; drop()
    // makes a pending open fail.
    boost::asio::awaitable<Expected<bool, std::string>> open(WssAddress address,
                                                             std::optional<std::string> authorization);
    ~TtsWebSocket();

    // The next message. Pings are answered with a pong of the same payload as they arrive.
    boost::asio::awaitable<TtsWebSocketMessage> read();
    // Each fails with the client's description.
    boost::asio::awaitable<Expected<bool, std::string>> send_text(std::string text);
    boost::asio::awaitable<Expected<bool, std::string>> ping();
    // A close message without a code; failures are not reported.
    boost::asio::awaitable<void> close_message();
    // Drops the connection at once; a pending open or read ends with an error.
    void drop();

    struct Impl;
    explicit TtsWebSocket(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::net
