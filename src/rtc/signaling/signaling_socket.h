// A room's signalling socket as the host and guest sessions use it, and how one is opened: over the web kit's
// secure WebSocket in the product (TLS verified always; a further trusted CA only by configuration), in memory in
// the tests. The sessions run on one strand; the socket is read, written and dropped there.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/audio_error.h"
#include "core/expected.h"
#include "rtc/signaling/signaling_messages.h"
#include "web/secure_web_socket.h"
#include "web/tls_policy.h"

namespace tessel::rtc {

class SignalingSocket {
public:
    virtual ~SignalingSocket() = default;
    // The next message; Closed once the socket has ended (then always Closed), Error when reading failed. A read
    // that is cancelled takes no message: the next read gets it.
    virtual boost::asio::awaitable<web::WebSocketMessage> read() = 0;
    // Each fails with the client's description.
    virtual boost::asio::awaitable<Expected<void, std::string>> send_text(std::string text) = 0;
    virtual boost::asio::awaitable<Expected<void, std::string>> ping() = 0;
    // A close message without a code or reason; its outcome is not reported.
    virtual boost::asio::awaitable<void> close_message() = 0;
};

// The opening request of a signalling socket: where, and the bearer credential of a dashboard-input host.
struct SignalingRequest {
    web::WssAddress address;
    std::optional<std::string> authorization;  // the whole header value, "Bearer ..."
};

// The request for a signalling URL; "signaling: invalid WebSocket URL" (Stream) when it is not an absolute wss URL.
Expected<SignalingRequest, AudioError> make_signaling_request(const std::string& url);

class SignalingConnector {
public:
    virtual ~SignalingConnector() = default;
    // Opens a socket (name look-up, TCP, TLS, WebSocket handshake) on the calling coroutine's executor; fails with
    // the client's description. Cancelling the wait abandons the attempt.
    virtual boost::asio::awaitable<Expected<std::shared_ptr<SignalingSocket>, std::string>> connect(
        SignalingRequest request) = 0;
};

// The largest message a signalling socket reads (an SDP with its candidates is a few kilobytes).
inline constexpr std::size_t SIGNALING_MESSAGE_MAX_BYTES = 256 * 1024;

std::shared_ptr<SignalingConnector> secure_signaling_connector(web::TlsPolicy policy);

// The rooms' signalling service: its base ("wss://" and the host, no trailing slash) and the trusted roots of its
// sockets.
struct SignalingConfig {
    std::string base;
    web::TlsPolicy tls;
};
// The program's own: "wss://" and the build setting TESSEL_SIGNALING_HOST, trusted through the system's roots only.
// Nothing at run time changes it; only a test build of the program or a developer tool names another service.
SignalingConfig compiled_signaling_config();
// Another service (a test one): `base` with any trailing slash taken off, and `extra_ca_file` (a PEM file) trusted
// beside the system's roots when it is not empty.
SignalingConfig signaling_config(std::string base, std::string extra_ca_file);

// Writes the message and sends it as one text message; "signaling: {client's text}" (Stream) when that fails.
boost::asio::awaitable<Expected<void, AudioError>> send_out_msg(SignalingSocket& socket, const OutMsg& message);

}  // namespace tessel::rtc
