// The developer bridge's server: accepts on 127.0.0.1, checks the token and the Origin of the upgrade request,
// then relays text frames to a JSON-line session (on the event loop) and its answers and events back.
// See dev_bridge.h.
#include "commands/transport/dev_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <list>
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
#include "core/crypto_random.h"
#include "core/failure_streak.h"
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

std::optional<std::string> random_token() {
    std::uint8_t bytes[32];
    if (!crypto_random_bytes(bytes)) return std::nullopt;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0x0F]);
    }
    return out;
}

namespace {

// Lets other threads reach a connection (an answer, an event) only while its context lives: the bridge closes it
// before the context goes, so nothing is posted to, or let go into, a context being destroyed.
struct ReachGate {
    std::mutex mutex;
    bool open = true;
};

}  // namespace

struct DevBridge::State : std::enable_shared_from_this<DevBridge::State> {
    State(Dispatcher& d, EventFanout& e, AppHandle a, EventLoopRunner l, DevBridgeOptions o)
        : dispatcher(d), events(e), app(std::move(a)), event_loop(std::move(l)), options(std::move(o)), acceptor(io) {}

    Dispatcher& dispatcher;
    EventFanout& events;
    AppHandle app;
    EventLoopRunner event_loop;
    DevBridgeOptions options;
    std::string token = random_token().value_or("");  // empty: start refuses to serve
    asio::io_context io;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::thread thread;
    // Set when the thread's run of the context has returned (every coroutine of the bridge ended).
    std::promise<void> ran;
    std::shared_ptr<ReachGate> gate = std::make_shared<ReachGate>();
    // The bridge thread's own: how to close each stream still open (a connection's, or one in its upgrade), and
    // whether the bridge is going away (a connection accepted then is closed unserved).
    std::list<std::function<void()>> open_streams;
    bool stopping = false;
    // The bridge thread's own counts (only it touches them).
    std::size_t connections = 0;
    std::size_t handshakes = 0;
    FailureStreak refusals;      // connections closed unseen (limits, descriptors)
    FailureStreak bad_requests;  // upgrades refused (token, Origin)
    // A descriptor kept free so that, when the table is full, the waiting connection can still be taken and
    // closed rather than left in the backlog to wake the accept loop again and again.
    int reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    ~State() {
        if (reserve_fd >= 0) ::close(reserve_fd);
    }

    bool origin_allowed(std::string_view origin) const {
        for (const auto& allowed : options.allowed_origins)
            if (allowed == origin) return true;
        return false;
    }
};

namespace {

// One accepted WebSocket: the stream, the queue of messages to send, and its JSON-line session.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(asio::io_context& io, websocket::stream<beast::tcp_stream> socket, std::size_t max_queued_bytes)
        : io(io), ws(std::move(socket)), wake(io, asio::steady_timer::time_point::max()),
          max_queued_bytes(max_queued_bytes) {}

    asio::io_context& io;
    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer wake;
    std::mutex mutex;
    const std::size_t max_queued_bytes;
    std::deque<std::string> queue;
    std::size_t queued_events = 0;
    std::size_t queued_bytes = 0;
    bool closed = false;
    std::shared_ptr<JsonLineSession> session;

    // Any thread. A client whose unsent messages would pass the byte limit is closed: it stopped reading, and
    // holding its answers would let it take all of the core's memory. The caller's reference travels to the bridge
    // thread with the wake-up: the stream belongs to that thread's io_context, and a caller holding the last
    // reference would otherwise destroy it on its own thread while the bridge thread runs.
    static void enqueue(std::shared_ptr<Connection> self, std::string message, bool is_event) {
        Connection& connection = *self;
        std::size_t behind = 0;
        bool queued = false;
        {
            std::lock_guard lock(connection.mutex);
            if (connection.closed || (is_event && connection.queued_events >= MAX_QUEUED_EVENTS)) {
                // nothing to send; the reference is still let go on the bridge thread
            } else if (connection.queued_bytes + message.size() > connection.max_queued_bytes) {
                behind = connection.queued_bytes + message.size();
                connection.closed = true;
                connection.queue.clear();
                connection.queued_bytes = 0;
            } else {
                if (is_event) ++connection.queued_events;
                connection.queued_bytes += message.size();
                connection.queue.push_back(std::move(message));
                queued = true;
            }
        }
        if (behind > 0) {
            log::warn(BRIDGE_LOG_TARGET, "bridge client closed: too far behind",
                      {log::field("queued_bytes", behind), log::field("limit", connection.max_queued_bytes)});
            asio::post(connection.io, [self = std::move(self)] { self->shut(); });
            return;
        }
        asio::post(connection.io, [self = std::move(self), queued] {
            if (queued) self->wake.cancel();
        });
    }

    // Bridge thread: ends the pump and the read loop (which then sees an error).
    void shut() {
        wake.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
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
                    queued_bytes -= message.size();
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
    ConnectionEvents(std::weak_ptr<Connection> connection, std::shared_ptr<ReachGate> gate)
        : connection_(std::move(connection)), gate_(std::move(gate)) {}
    void deliver(std::string_view event, const std::string& payload_json) override {
        std::lock_guard lock(gate_->mutex);
        if (!gate_->open) return;
        if (auto connection = connection_.lock())
            Connection::enqueue(std::move(connection), event_message(event, payload_json), true);
    }

private:
    std::weak_ptr<Connection> connection_;
    std::shared_ptr<ReachGate> gate_;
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

// Logs a refused connection: the first of a run and then at powers of two, so a flood cannot fill the log ring.
void note_refusal(FailureStreak& streak, std::string_view reason) {
    if (streak.fail())
        log::warn(BRIDGE_LOG_TARGET, "bridge connection refused",
                  {log::field("reason", reason), log::field("refused", streak.count())});
}

// Holds one count of a connection (counted by the accept loop) for as long as its coroutine runs (bridge thread).
class Counted {
public:
    explicit Counted(std::size_t& count) : count_(&count) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { release(); }
    void release() {
        if (count_ != nullptr) --*count_;
        count_ = nullptr;
    }

private:
    std::size_t* count_;
};

// Keeps how to close one stream in the state's list while its coroutine may wait on it (bridge thread).
class OpenStream {
public:
    OpenStream(DevBridge::State& state, std::function<void()> close)
        : state_(state), entry_(state.open_streams.insert(state.open_streams.end(), std::move(close))) {}
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;
    ~OpenStream() { state_.open_streams.erase(entry_); }

private:
    DevBridge::State& state_;
    std::list<std::function<void()>>::iterator entry_;
};

asio::awaitable<void> serve(std::shared_ptr<DevBridge::State> state, tcp::socket socket) {
    if (state->stopping) co_return;
    Counted connection_slot(state->connections);
    Counted handshake_slot(state->handshakes);
    beast::tcp_stream stream(std::move(socket));
    std::optional<OpenStream> upgrade_open(std::in_place, *state, [&stream] {
        boost::system::error_code ignored;
        stream.socket().close(ignored);
    });
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    boost::system::error_code error;
    // The whole upgrade (request and answer) has a short time limit: a client that connects and stays silent
    // holds a descriptor and a handshake slot until then.
    const auto handshake_deadline = std::chrono::steady_clock::now() + state->options.handshake_time_limit;
    stream.expires_at(handshake_deadline);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    auto request = parser.release();
    const auto token = token_of(std::string_view(request.target().data(), request.target().size()));
    if (!token || !same_text(*token, state->token)) {
        note_refusal(state->bad_requests, "token");
        co_await refuse(stream, request.version(), http::status::forbidden);
        co_return;
    }
    if (const auto origin = request.find(http::field::origin); origin != request.end()) {
        if (!state->origin_allowed(std::string_view(origin->value().data(), origin->value().size()))) {
            note_refusal(state->bad_requests, "origin");
            co_await refuse(stream, request.version(), http::status::forbidden);
            co_return;
        }
    }
    if (!websocket::is_upgrade(request)) {
        co_await refuse(stream, request.version(), http::status::bad_request);
        co_return;
    }
    upgrade_open.reset();
    auto connection = std::make_shared<Connection>(state->io, websocket::stream<beast::tcp_stream>(std::move(stream)),
                                                   state->options.max_queued_bytes);
    const OpenStream connection_open(*state, [connection = connection.get()] {
        connection->close();
        connection->shut();
    });
    connection->ws.read_message_max(MAX_CALL_BYTES + 4096);
    co_await connection->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    beast::get_lowest_layer(connection->ws).expires_never();
    connection->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    handshake_slot.release();
    state->bad_requests.succeed();

    std::weak_ptr<Connection> weak = connection;
    connection->session = std::make_shared<JsonLineSession>(state->dispatcher, state->app, [weak, gate = state->gate](std::string message) {
        std::lock_guard lock(gate->mutex);
        if (!gate->open) return;
        if (auto c = weak.lock()) Connection::enqueue(std::move(c), std::move(message), false);
    });
    auto events = std::make_shared<ConnectionEvents>(weak, state->gate);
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
    connection->shut();  // the descriptor goes now, not when the last answer in flight lets go of the connection
    log::info(BRIDGE_LOG_TARGET, "bridge client disconnected");
}

// The descriptor table is full: the waiting connection is taken with the reserve descriptor and closed at once.
// False when even that failed (the caller then waits a little instead of spinning on the same error).
bool refuse_without_descriptors(DevBridge::State& state) {
    if (state.reserve_fd >= 0) {
        ::close(state.reserve_fd);
        state.reserve_fd = -1;
    }
    const int taken = ::accept4(state.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (taken >= 0) ::close(taken);
    state.reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return taken >= 0;
}

asio::awaitable<void> accept_loop(std::shared_ptr<DevBridge::State> state) {
    asio::steady_timer pause(state->io);
    for (;;) {
        boost::system::error_code error;
        tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
        if (error == asio::error::no_descriptors || error.value() == ENFILE || error == asio::error::no_buffer_space ||
            error == asio::error::no_memory) {
            note_refusal(state->refusals, "descriptors");
            if (!refuse_without_descriptors(*state)) {
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
            }
            continue;
        }
        if (error) continue;  // the peer gave up before it was taken
        if (state->connections >= state->options.max_connections || state->handshakes >= state->options.max_handshakes) {
            note_refusal(state->refusals,
                         state->connections >= state->options.max_connections ? "connections" : "handshakes");
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        if (const auto refused = state->refusals.succeed())
            log::info(BRIDGE_LOG_TARGET, "bridge accepting connections again", {log::field("refused", *refused)});
        ++state->connections;
        ++state->handshakes;
        asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

DevBridge::DevBridge(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<DevBridge> DevBridge::start(Dispatcher& dispatcher, EventFanout& events, AppHandle app,
                                            EventLoopRunner event_loop, DevBridgeOptions options, std::string* error) {
    auto state = std::make_shared<State>(dispatcher, events, std::move(app), std::move(event_loop), std::move(options));
    if (state->token.empty()) {
        if (error != nullptr) *error = std::string(CRYPTO_RANDOM_FAILED_TEXT);
        return nullptr;
    }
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
    state->thread = spawn_named("dev-bridge", [state] {
        state->io.run();
        state->ran.set_value();
    });
    return std::unique_ptr<DevBridge>(new DevBridge(std::move(state)));
}

DevBridge::~DevBridge() {
    // Each coroutine of the bridge holds the state, which holds the context that holds them: stopping the context
    // would leave them suspended and every connection open for good. With the acceptor and every stream closed
    // they end by themselves, and the context's run with them; what does not end within the time limit is left.
    auto ran = state_->ran.get_future();
    asio::post(state_->io, [state = state_] {
        state->stopping = true;
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        for (const auto& close : state->open_streams) close();
    });
    if (ran.wait_for(std::chrono::seconds(2)) != std::future_status::ready) state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
    // From here no answer or event reaches a connection: the context (and what waits in it) goes with the state.
    std::lock_guard lock(state_->gate->mutex);
    state_->gate->open = false;
}

std::uint16_t DevBridge::port() const { return state_->port; }
const std::string& DevBridge::token() const { return state_->token; }
std::string DevBridge::url() const {
    return "ws://127.0.0.1:" + std::to_string(state_->port) + "/?token=" + state_->token;
}

}  // namespace tessel::commands
