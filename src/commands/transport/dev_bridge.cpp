// The developer bridge's server: accepts on 127.0.0.1, checks the token and the Origin of the upgrade request,
// then relays text frames to a JSON-line session (on the event loop) and its answers and events back.
// See dev_bridge.h.
#include "commands/transport/dev_bridge.h"

#include <sys/random.h>

#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "commands/transport/call_text.h"
#include "commands/transport/json_line_session.h"
#include "core/log.h"
#include "core/thread_name.h"

namespace tessel::commands {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr std::string_view BRIDGE_LOG_TARGET = "qova_tessel_lib::commands::dev_bridge";
// Events beyond this many unsent messages are dropped for a slow client (answers never are).
constexpr std::size_t MAX_QUEUED_EVENTS = 8192;

bool same_text(std::string_view a, std::string_view b) {
    // Compares every byte whatever the first difference, so the time taken says nothing about the token.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The token of "/?token=<t>" (other query parameters allowed); none for any other path.
std::optional<std::string_view> token_of(std::string_view target) {
    if (target.substr(0, 2) != "/?") return std::nullopt;
    std::string_view query = target.substr(2);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.substr(0, 6) == "token=") return pair.substr(6);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace

std::string random_token() {
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0x0F]);
    }
    return out;
}

struct DevBridge::State : std::enable_shared_from_this<DevBridge::State> {
    State(Dispatcher& d, EventFanout& e, AppHandle a, EventLoopRunner l, DevBridgeOptions o)
        : dispatcher(d), events(e), app(std::move(a)), event_loop(std::move(l)), options(std::move(o)), acceptor(io) {}

    Dispatcher& dispatcher;
    EventFanout& events;
    AppHandle app;
    EventLoopRunner event_loop;
    DevBridgeOptions options;
    std::string token = random_token();
    asio::io_context io;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::thread thread;

    bool origin_allowed(std::string_view origin) const {
        for (const auto& allowed : options.allowed_origins)
            if (allowed == origin) return true;
        return false;
    }
};

namespace {

// One accepted WebSocket: the stream, the queue of messages to send, and its JSON-line session.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(asio::io_context& io, websocket::stream<beast::tcp_stream> socket)
        : io(io), ws(std::move(socket)), wake(io, asio::steady_timer::time_point::max()) {}

    asio::io_context& io;
    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer wake;
    std::mutex mutex;
    std::deque<std::string> queue;
    std::size_t queued_events = 0;
    bool closed = false;
    std::shared_ptr<JsonLineSession> session;

    // Any thread.
    void enqueue(std::string message, bool is_event) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            if (is_event) {
                if (queued_events >= MAX_QUEUED_EVENTS) return;
                ++queued_events;
            }
            queue.push_back(std::move(message));
        }
        asio::post(io, [self = shared_from_this()] { self->wake.cancel(); });
    }

    asio::awaitable<void> write_pump() {
        auto self = shared_from_this();
        for (;;) {
            std::string message;
            {
                std::lock_guard lock(mutex);
                if (closed) co_return;
                if (!queue.empty()) {
                    message = std::move(queue.front());
                    queue.pop_front();
                    if (message.rfind("{\"event\":", 0) == 0 && queued_events > 0) --queued_events;
                }
            }
            if (message.empty()) {
                wake.expires_at(asio::steady_timer::time_point::max());
                boost::system::error_code ignored;
                co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                continue;
            }
            ws.text(true);
            boost::system::error_code error;
            co_await ws.async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, error));
            if (error) co_return;
        }
    }

    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        wake.cancel();
    }
};

// Forwards events to the connection (as events, which a slow client may lose).
class ConnectionEvents final : public EventSink {
public:
    explicit ConnectionEvents(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}
    void deliver(std::string_view event, const std::string& payload_json) override {
        if (auto connection = connection_.lock()) connection->enqueue(event_message(event, payload_json), true);
    }

private:
    std::weak_ptr<Connection> connection_;
};

asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, http::status status) {
    http::response<http::string_body> response{status, version};
    response.set(http::field::content_type, "text/plain");
    response.body() = status == http::status::forbidden ? "forbidden\n" : "bad request\n";
    response.keep_alive(false);
    response.prepare_payload();
    boost::system::error_code ignored;
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ignored));
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> serve(std::shared_ptr<DevBridge::State> state, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    boost::system::error_code error;
    stream.expires_after(std::chrono::seconds(10));
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    auto request = parser.release();
    const auto token = token_of(std::string_view(request.target().data(), request.target().size()));
    if (!token || !same_text(*token, state->token)) {
        log::warn(BRIDGE_LOG_TARGET, "bridge connection refused", {log::field("reason", "token")});
        co_await refuse(stream, request.version(), http::status::forbidden);
        co_return;
    }
    if (const auto origin = request.find(http::field::origin); origin != request.end()) {
        if (!state->origin_allowed(std::string_view(origin->value().data(), origin->value().size()))) {
            log::warn(BRIDGE_LOG_TARGET, "bridge connection refused", {log::field("reason", "origin")});
            co_await refuse(stream, request.version(), http::status::forbidden);
            co_return;
        }
    }
    if (!websocket::is_upgrade(request)) {
        co_await refuse(stream, request.version(), http::status::bad_request);
        co_return;
    }
    stream.expires_never();
    auto connection = std::make_shared<Connection>(state->io, websocket::stream<beast::tcp_stream>(std::move(stream)));
    connection->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    connection->ws.read_message_max(MAX_CALL_BYTES + 4096);
    co_await connection->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;

    std::weak_ptr<Connection> weak = connection;
    connection->session = std::make_shared<JsonLineSession>(state->dispatcher, state->app, [weak](std::string message) {
        if (auto c = weak.lock()) c->enqueue(std::move(message), false);
    });
    auto events = std::make_shared<ConnectionEvents>(weak);
    state->events.add_sink(events);
    asio::co_spawn(state->io, connection->write_pump(), asio::detached);
    log::info(BRIDGE_LOG_TARGET, "bridge client connected");

    for (;;) {
        beast::flat_buffer frame;
        co_await connection->ws.async_read(frame, asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
        if (!connection->ws.got_text()) continue;
        std::string text = beast::buffers_to_string(frame.data());
        state->event_loop([session = connection->session, text = std::move(text)] { session->handle_message(text); });
    }
    state->events.remove_sink(events.get());
    connection->close();
    log::info(BRIDGE_LOG_TARGET, "bridge client disconnected");
}

asio::awaitable<void> accept_loop(std::shared_ptr<DevBridge::State> state) {
    for (;;) {
        boost::system::error_code error;
        tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            if (error == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
            continue;
        }
        asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

DevBridge::DevBridge(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<DevBridge> DevBridge::start(Dispatcher& dispatcher, EventFanout& events, AppHandle app,
                                            EventLoopRunner event_loop, DevBridgeOptions options, std::string* error) {
    auto state = std::make_shared<State>(dispatcher, events, std::move(app), std::move(event_loop), std::move(options));
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), state->options.port);
    state->acceptor.open(endpoint.protocol(), ec);
    if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) state->acceptor.bind(endpoint, ec);
    if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        if (error != nullptr) *error = "cannot listen on 127.0.0.1:" + std::to_string(state->options.port) + ": " + ec.message();
        return nullptr;
    }
    state->port = state->acceptor.local_endpoint().port();
    asio::co_spawn(state->io, accept_loop(state), asio::detached);
    state->thread = spawn_named("dev-bridge", [state] { state->io.run(); });
    return std::unique_ptr<DevBridge>(new DevBridge(std::move(state)));
}

DevBridge::~DevBridge() {
    asio::post(state_->io, [state = state_] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
    state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t DevBridge::port() const { return state_->port; }
const std::string& DevBridge::token() const { return state_->token; }
std::string DevBridge::url() const {
    return "ws://127.0.0.1:" + std::to_string(state_->port) + "/?token=" + state_->token;
}

}  // namespace tessel::commands
