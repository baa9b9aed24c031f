// The secure WebSocket client over Boost.Beast and OpenSSL (see secure_web_socket.h).
#include "web/secure_web_socket.h"

#include "web/url.h"
#include "web/verified_connect.h"

#include <limits>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "async/use_tuple.h"

namespace tessel::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

using async::use_tuple;

// Notes which way the connection's last transfer went (as a rate policy of the TCP layer, which is asked before
// every transfer). Beast answers a ping inside the read that received it: a read that fails while the last transfer
// begun was a write, right after a ping, failed writing the pong.
class LastTransfer {
public:
    // Tells the direction of the transfer begun last, whether or not it completed.
    bool was_write() const { return write_; }

private:
    // Beast calls the private hooks below through this class.
    friend class beast::rate_policy_access;
    // Offered as the allowance for every transfer, so the policy observes the traffic without
    // slowing it.
    static constexpr std::size_t ALL = std::numeric_limits<std::size_t>::max();
    std::size_t available_read_bytes() {
        write_ = false;
        return ALL;
    }
    std::size_t available_write_bytes() {
        write_ = true;
        return ALL;
    }
    void transfer_read_bytes(std::size_t) {}
    void transfer_write_bytes(std::size_t) {}
    void on_timer() {}

    bool write_ = false;
};

using TcpLayer = beast::basic_stream<tcp, asio::any_io_executor, LastTransfer>;

// The client's description of an open that did not connect; a look-up or connection cut short by drop() says so.
std::string open_failure_text(const ConnectFailure& failed, const std::string& host, bool dropped) {
    // The dropped flag matters only for the look-up and the connection; a handshake that fails is
    // described as a TLS error even after a drop.
    switch (failed.step) {
        case ConnectStep::Resolve:
            return dropped ? "connection dropped" : "dns error: " + failed.error.message();
        case ConnectStep::ServerName: return is_ip_literal(host) ? "invalid server address" : "invalid server name";
        case ConnectStep::Connect:
            return dropped ? "connection dropped" : "error trying to connect: " + failed.error.message();
        case ConnectStep::Handshake: break;
    }
    return "TLS error: " + failed.error.message();
}

}  // namespace

std::optional<WssAddress> parse_wss_url(const std::string& text) {
    auto url = parse_url(text);
    if (!url || url->scheme != "wss" || url->host.empty()) return std::nullopt;
    return WssAddress{url->host, std::to_string(url->port), url->target()};
}

struct SecureWebSocket::Impl {
    Impl(const asio::any_io_executor& executor, std::shared_ptr<ssl::context> context, std::size_t max_message_bytes)
        : tls(std::move(context)),
          ws(executor, *tls),
          dropping(executor, asio::steady_timer::time_point::max()),
          max_message_bytes(max_message_bytes) {
        // Beast calls this from within a read for each ping, pong or close it receives. The
        // callback holds this object's address, so an Impl must stay where it was built.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            // A pong or close after a ping clears the flag again, so it speaks only for the latest
            // control frame.
            after_ping = kind == websocket::frame_type::ping;
        });
    }
    // Declared before the stream, which is built from it and must be destroyed first.
    std::shared_ptr<ssl::context> tls;
    websocket::stream<beast::ssl_stream<TcpLayer>> ws;
    // Never expires: drop() cancels it, which ends the open's current step.
    asio::steady_timer dropping;
    beast::flat_buffer buffer;
    const std::size_t max_message_bytes;
    // Set by drop() and never cleared, so a dropped socket cannot be opened again; a new one has
    // to be made.
    bool dropped = false;
    bool after_ping = false;  // the last control frame the current read received was a ping

    asio::awaitable<void> until_dropped() {
        // Cancelling the timer wakes only a wait already under way. Without this check, a drop
        // that fell between two steps would be missed and the next step would wait on a timer that
        // never expires.
        if (dropped) co_return;
        auto waiting = dropping.async_wait(use_tuple);
        co_await std::move(waiting);
    }
};

SecureWebSocket::SecureWebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecureWebSocket::~SecureWebSocket() = default;

Expected<std::shared_ptr<SecureWebSocket>, std::string> SecureWebSocket::make(const asio::any_io_executor& executor,
                                                                          const TlsPolicy& policy,
                                                                          std::size_t max_message_bytes) {
    auto tls = make_tls_context(policy);
    if (!tls) {
        const TlsSetupError& error = tls.error();
        // An empty file name marks a failure with the system's own roots; otherwise it names the
        // extra certificate file.
        if (error.file.empty()) return Unexpected("could not load the system's certificate roots: " + error.reason);
        return Unexpected("could not load " + error.file + ": " + error.reason);
    }
    return std::make_shared<SecureWebSocket>(std::make_unique<Impl>(executor, std::move(*tls), max_message_bytes));
}

asio::awaitable<Expected<bool, std::string>> SecureWebSocket::open(WssAddress address,
                                                                std::optional<std::string> authorization) {
    auto& impl = *impl_;
    auto& ws = impl.ws;
    // Covers a drop() made before the open began, so no look-up is started.
    if (impl.dropped) co_return Unexpected(std::string("connection dropped"));
    ConnectTarget target;
    target.host = address.host;
    target.port = address.port;
    target.no_delay = true;
    // No time limit of its own: the open ends when the caller drops the socket.
    target.limit = [&impl](ConnectStep) { return impl.until_dropped(); };
    auto connecting = connect_verified_tls(ws.next_layer(), beast::get_lowest_layer(ws).socket(), std::move(target));
    auto connected = co_await std::move(connecting);
    // The flag is read after the connect has ended, so it tells a step ended by drop() from a
    // genuine network error.
    if (!connected) co_return Unexpected(open_failure_text(connected.error(), address.host, impl.dropped));

    // Beast's own timers are switched off and it sends no pings by itself. How long to wait and
    // when to ping are left to the caller, through drop() and ping().
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // A longer message makes the read fail instead of growing the buffer past this size.
    ws.read_message_max(impl.max_message_bytes);
    // Each message goes out as a single frame, whatever its length.
    ws.auto_fragment(false);
    // Applied while the handshake builds the upgrade request, so it must be set before that. It
    // holds its own copy of the authorization.
    ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
        request.set(beast::http::field::user_agent, "qova-tessel");
        if (authorization) request.set(beast::http::field::authorization, *authorization);
    }));
    // A colon can only come from an IPv6 literal, which needs brackets in the Host header: "::1"
    // with port 8443 becomes "[::1]:8443", while "host" with port 443 stays "host".
    const std::string host = address.host.find(':') == std::string::npos ? address.host : "[" + address.host + "]";
    auto upgrading = ws.async_handshake(address.port == "443" ? host : host + ":" + address.port, address.target,
                                        use_tuple);
    auto [ws_ec] = co_await std::move(upgrading);
    if (ws_ec) co_return Unexpected("WebSocket handshake: " + ws_ec.message());
    co_return true;
}

asio::awaitable<WebSocketMessage> SecureWebSocket::read() {
    auto& impl = *impl_;
    // Beast appends to the buffer, so without this the previous message would stand before the new
    // one.
    impl.buffer.clear();
    // Cleared for each read, so a ping answered during an earlier read cannot be blamed for this
    // one's failure.
    impl.after_ping = false;
    auto reading = impl.ws.async_read(impl.buffer, use_tuple);
    auto [ec, bytes] = co_await std::move(reading);
    (void)bytes;
    WebSocketMessage message;
    // A closing message from the peer and a connection that simply ended are both reported as
    // Closed, without an error text.
    if (ec == websocket::error::closed || ec == asio::error::eof) {
        message.kind = WebSocketMessage::Kind::Closed;
    } else if (ec) {
        message.kind = WebSocketMessage::Kind::Error;
        message.error = ec.message();
        // Both signs are needed: a write alone could belong to send_text, and after a ping the
        // failure may still lie in a later read.
        message.pong_failed = impl.after_ping && beast::get_lowest_layer(impl.ws).rate_policy().was_write();
    } else {
        // The stream remembers the type of the message just read, so it is asked before another
        // read begins.
        message.kind = impl.ws.got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary;
        message.data = beast::buffers_to_string(impl.buffer.data());
    }
    co_return message;
}

// The text is taken by value because the write refers to its bytes until it completes; the
// coroutine's frame keeps them alive.
asio::awaitable<Expected<bool, std::string>> SecureWebSocket::send_text(std::string text) {
    impl_->ws.text(true);
    auto writing = impl_->ws.async_write(asio::buffer(text), use_tuple);
    auto [ec, bytes] = co_await std::move(writing);
    (void)bytes;
    if (ec) co_return Unexpected(ec.message());
    co_return true;
}

asio::awaitable<Expected<bool, std::string>> SecureWebSocket::ping() {
    // The ping carries no payload. Its pong is taken in by a running read and is not returned as a
    // message.
    auto pinging = impl_->ws.async_ping({}, use_tuple);
    auto [ec] = co_await std::move(pinging);
    if (ec) co_return Unexpected(ec.message());
    co_return true;
}

asio::awaitable<void> SecureWebSocket::close_message() {
    // Before the upgrade, or once the WebSocket has closed, there is nobody to send a close
    // message to.
    if (!impl_->ws.is_open()) co_return;
    auto closing = impl_->ws.async_close(websocket::close_code::none, use_tuple);
    co_await std::move(closing);
}

void SecureWebSocket::drop() {
    // The flag goes first, so that an open woken by the cancel, or one about to start its next
    // step, finds it set. Closing the socket then ends a pending read, which reports Error, not
    // Closed.
    impl_->dropped = true;
    impl_->dropping.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

}  // namespace tessel::web
