// The TURN stream over TCP or TLS (see turn_stream.h). Everything a stream does runs on its own strand, so the
// read and write halves of a TLS session never touch OpenSSL at the same time. Each step that can wait races a
// watch (the close event, a deadline or both); a watch that ends first cancels the socket's operations, so the
// step ends at once whatever the TLS layer does with cancellation.
#include "rtc/turn/turn_stream.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netinet/in.h>

#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "rtc/turn/turn_frame.h"
#include "web/verified_connect.h"

namespace tessel::rtc {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::any_io_executor>;
using ErrorCode = boost::system::error_code;

namespace {

// Errors come back as values beside the result, so an ordinary network failure does not travel
// through the coroutines as an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Three bytes are enough: rounding a length up to a multiple of four adds 0 to 3.
constexpr std::array<std::uint8_t, 3> ZERO_PADDING{};
// The single protocol offered in the TLS handshake, in ALPN's wire form.
constexpr unsigned char ALPN_STUN_TURN[] = {9, 's', 't', 'u', 'n', '.', 't', 'u', 'r', 'n'};

TurnIoError closed_error() { return {TurnIoErrorKind::ConnectionAborted, "TURN stream is closed"}; }

// Both a plain end of stream and a TLS session cut off without its closing message count as
// UnexpectedEof. operation_aborted maps to ConnectionAborted because a cancelled socket operation
// here means that the step was ended from outside. Deadlines kept by the stream itself do not pass
// through here; they build their own TimedOut errors.
TurnIoError from_error_code(const ErrorCode& error) {
    if (error == asio::error::eof || error == ssl::error::stream_truncated)
        return {TurnIoErrorKind::UnexpectedEof, error.message()};
    if (error == asio::error::timed_out) return {TurnIoErrorKind::TimedOut, error.message()};
    if (error == asio::error::connection_aborted || error == asio::error::connection_reset ||
        error == asio::error::broken_pipe || error == asio::error::operation_aborted)
        return {TurnIoErrorKind::ConnectionAborted, error.message()};
    if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again)
        return {TurnIoErrorKind::NotFound, error.message()};
    return {TurnIoErrorKind::Other, error.message()};
}

// OpenSSL's description of a failed handshake, with the certificate check's own reason when it was the check.
std::string tls_failure_text(const ErrorCode& error, SSL* connection) {
    std::string text = error.message();
    const long verdict = SSL_get_verify_result(connection);
    // The verdict is also X509_V_OK when the handshake failed for another reason, and then the
    // error's own message stands alone.
    if (verdict != X509_V_OK) text.append(": ").append(X509_verify_cert_error_string(verdict));
    return text;
}

// Whether the coroutine running this was told to stop (the step it raced has won).
asio::awaitable<bool> cancelled() {
    // A called coroutine shares the cancellation state of its caller, so this reports on the
    // caller although it is a coroutine of its own.
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Sleeps until `deadline`, then runs `interrupt` so the step this races ends at once; true then. False when the
// race was decided first.
template <typename Interrupt>
asio::awaitable<bool> expire(async::Clock& clock, async::Clock::time_point deadline, Interrupt interrupt) {
    auto sleeping = clock.sleep_until(deadline);
    co_await std::move(sleeping);
    auto stopped = cancelled();
    // The sleep may end because the race was lost, not because time ran out. Both checks must pass
    // before `interrupt` runs, or a step that had already finished would still have the socket's
    // operations cancelled.
    if (co_await std::move(stopped) || clock.now() < deadline) co_return false;
    interrupt();
    co_return true;
}

// Runs `make()` on `strand` and hands its result back on the caller's executor.
template <typename T, typename Make>
asio::awaitable<T> on_strand(const Strand& strand, Make make) {
    // The slot is shared with the spawned coroutine, so it stays valid even if the caller's frame
    // goes first. The optional lets T be a type without a default constructor, and an exception
    // from the work is rethrown at the await below, before the empty slot could be read.
    auto result = std::make_shared<std::optional<T>>();
    auto running = asio::co_spawn(
        strand,
        [result, make = std::move(make)]() mutable -> asio::awaitable<void> {
            // `make` is called inside the spawned coroutine, so the work is both created and run
            // on the strand, and this_coro::executor within it is the strand.
            auto work = make();
            result->emplace(co_await std::move(work));
        },
        asio::use_awaitable);
    co_await std::move(running);
    co_return std::move(**result);
}

// Two IPv6 endpoints must also agree in flow information and scope: the same link-local address on
// two interfaces is two different targets. The fields are compared raw, since equality does not
// depend on byte order. An IPv4 address and its IPv6-mapped form differ already by protocol.
bool same_socket_address(const SocketAddress& a, const SocketAddress& b) {
    if (a.protocol() != b.protocol() || a.port() != b.port()) return false;
    if (a.address().is_v4()) return a.address() == b.address();
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 &&
           x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
}

}  // namespace

// Lets the framing code work the same over TCP and TLS. Reads and writes cover the whole buffer or
// return an error, and may leave part of it transferred when they fail. The callers hold reader_
// or writer_ around them, so at most one read and one write are under way. socket() is the TCP
// socket underneath, which is what a watch cancels.
class TurnStream::ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual asio::awaitable<ErrorCode> read_exact(asio::mutable_buffer buffer) = 0;
    virtual asio::awaitable<ErrorCode> write_all(std::array<asio::const_buffer, 2> buffers) = 0;
    virtual asio::awaitable<ErrorCode> shutdown_write() = 0;
    virtual tcp::socket& socket() = 0;
};

namespace {

template <typename Stream>
asio::awaitable<ErrorCode> read_all(Stream& stream, asio::mutable_buffer buffer) {
    auto reading = asio::async_read(stream, buffer, use_tuple);
    // The count is not needed: async_read ends without an error only when the buffer is full.
    auto [error, read] = co_await std::move(reading);
    co_return error;
}

template <typename Stream>
asio::awaitable<ErrorCode> write_buffers(Stream& stream, std::array<asio::const_buffer, 2> buffers) {
    // Message and padding go out as one composed write, in that order; an empty second buffer adds
    // nothing. It may take several socket writes, so another write started meanwhile could land in
    // the middle of the message.
    auto writing = asio::async_write(stream, buffers, use_tuple);
    auto [error, written] = co_await std::move(writing);
    co_return error;
}

class PlainByteStream final : public TurnStream::ByteStream {
public:
    explicit PlainByteStream(tcp::socket socket) : socket_(std::move(socket)) {}
    asio::awaitable<ErrorCode> read_exact(asio::mutable_buffer buffer) override { return read_all(socket_, buffer); }
    asio::awaitable<ErrorCode> write_all(std::array<asio::const_buffer, 2> buffers) override {
        return write_buffers(socket_, buffers);
    }
    asio::awaitable<ErrorCode> shutdown_write() override {
        ErrorCode error;
        // Ends only the sending direction and completes without waiting for the peer.
        socket_.shutdown(tcp::socket::shutdown_send, error);
        co_return error;
    }
    tcp::socket& socket() override { return socket_; }

private:
    tcp::socket socket_;
};

class TlsByteStream final : public TurnStream::ByteStream {
public:
    TlsByteStream(const asio::any_io_executor& executor, std::shared_ptr<ssl::context> context)
        : context_(std::move(context)), stream_(executor, *context_) {}
    asio::awaitable<ErrorCode> read_exact(asio::mutable_buffer buffer) override { return read_all(stream_, buffer); }
    asio::awaitable<ErrorCode> write_all(std::array<asio::const_buffer, 2> buffers) override {
        return write_buffers(stream_, buffers);
    }
    // The TLS layer's own closing step (close_notify).
    asio::awaitable<ErrorCode> shutdown_write() override {
        // This sends close_notify and then waits for the peer's, so a silent peer could hold it
        // up; the close bounds it with CLOSE_TIMEOUT.
        auto closing = stream_.async_shutdown(use_tuple);
        auto [error] = co_await std::move(closing);
        co_return error;
    }
    tcp::socket& socket() override { return stream_.next_layer(); }
    ssl::stream<tcp::socket>& tls() { return stream_; }

private:
    // Must stay declared before stream_, whose initializer dereferences it; members are built in
    // declaration order.
    std::shared_ptr<ssl::context> context_;
    ssl::stream<tcp::socket> stream_;
};

struct Opened {
    std::unique_ptr<TurnStream::ByteStream> stream;
    SocketAddress local;
    SocketAddress server;
};

// The limit of each step of the open.
async::Clock::duration open_limit(web::ConnectStep step) {
    // Setting the server name and the handshake share the TLS limit after the switch.
    switch (step) {
        case web::ConnectStep::Resolve: return DNS_LOOKUP_TIMEOUT;
        case web::ConnectStep::Connect: return TCP_CONNECT_TIMEOUT;
        case web::ConnectStep::ServerName:
        case web::ConnectStep::Handshake: break;
    }
    return TLS_HANDSHAKE_TIMEOUT;
}

// Turns the failed step into the kind and text the TURN client sees. `connection` is used only for
// a handshake that failed without timing out; it is null for a plain TCP open, which has no
// handshake.
TurnIoError open_error(const web::ConnectFailure& failed, const std::string& host, SSL* connection) {
    switch (failed.step) {
        case web::ConnectStep::Resolve:
            if (failed.timed_out) return {TurnIoErrorKind::TimedOut, "TURN DNS lookup timed out"};
            return from_error_code(failed.error);
        case web::ConnectStep::ServerName: return {TurnIoErrorKind::Other, "TLS refused the TURN host name " + host};
        case web::ConnectStep::Connect:
            // This test must come before the next one, which dereferences the address to name it
            // in the text.
            if (!failed.address) return {TurnIoErrorKind::NotFound, "TURN host has no IPv4 address"};
            if (failed.timed_out)
                return {TurnIoErrorKind::TimedOut, "TURN TCP connection to " + failed.address->address().to_string() +
                                                       ":" + std::to_string(failed.address->port()) + " timed out"};
            return from_error_code(failed.error);
        case web::ConnectStep::Handshake: break;
    }
    if (failed.timed_out) return {TurnIoErrorKind::TimedOut, "TURN TLS handshake timed out"};
    return {TurnIoErrorKind::Other, tls_failure_text(failed.error, connection)};
}

// The first IPv4 address of `host` that takes a TCP connection, and the TLS session over it when asked.
asio::awaitable<Expected<Opened, TurnIoError>> open_connection(std::string host, std::uint16_t port, bool tls,
                                                              TurnStreamSettings settings) {
    auto executor = co_await asio::this_coro::executor;
    web::ConnectTarget target;
    target.host = host;
    target.port = std::to_string(port);
    target.resolve = std::move(settings.resolve);
    // The port was just formatted from a number, so the resolver need not look it up as a service
    // name.
    target.lookup_flags = tcp::resolver::numeric_service;
    target.ipv4_only = true;
    target.no_delay = true;
    // The clock is captured as a shared pointer, so it lives as long as the target's limit
    // function. Each call starts a new sleep with the full limit of that step, counted from the
    // call.
    target.limit = [clock = settings.clock](web::ConnectStep step) { return clock->sleep_for(open_limit(step)); };

    std::unique_ptr<TurnStream::ByteStream> stream;
    SSL* connection = nullptr;
    // Only a starting value; both branches below replace it before it is tested.
    Expected<SocketAddress, web::ConnectFailure> connected = SocketAddress{};
    if (!tls) {
        auto plain = std::make_unique<PlainByteStream>(tcp::socket(executor));
        auto connecting = web::connect_tcp(plain->socket(), std::move(target));
        connected = co_await std::move(connecting);
        stream = std::move(plain);
    } else {
        // A TLS open without a context fails here; it does not fall back to plain TCP.
        if (!settings.tls)
            co_return Unexpected(TurnIoError{TurnIoErrorKind::Other, "no trusted certificates for TURN over TLS"});
        auto secure = std::make_unique<TlsByteStream>(executor, settings.tls);
        // A borrowed handle for reading the certificate verdict after a failure. It stays valid
        // when `secure` moves into `stream`, because only the pointer moves, not the session.
        connection = secure->tls().native_handle();
        // Unlike most OpenSSL calls, this one returns 0 on success. It has to come before the
        // handshake, which carries the offer.
        if (SSL_set_alpn_protos(connection, ALPN_STUN_TURN, sizeof ALPN_STUN_TURN) != 0)
            co_return Unexpected(TurnIoError{TurnIoErrorKind::Other, "TLS refused the TURN host name " + host});
        auto connecting = web::connect_verified_tls(secure->tls(), secure->socket(), std::move(target));
        connected = co_await std::move(connecting);
        stream = std::move(secure);
    }
    if (!connected) co_return Unexpected(open_error(connected.error(), host, connection));

    ErrorCode error;
    const SocketAddress local = stream->socket().local_endpoint(error);
    // The second query runs only when the first succeeded, so the first error is the one reported.
    // Either can fail if the peer drops the connection right after it was made; returning then
    // destroys the stream and its socket.
    const SocketAddress server = error ? SocketAddress{} : stream->socket().remote_endpoint(error);
    if (error) co_return Unexpected(from_error_code(error));
    co_return Opened{std::move(stream), local, server};
}

// What the part of a receive after the first byte came to.
struct FrameRead {
    // Meaningful only when `error` is empty.
    std::size_t length = 0;
    std::optional<TurnIoError> error;
};

// Closed and Deadline mean the watch has cancelled the socket's operations; Decided means it left
// the socket alone.
enum class Watch { Closed, Deadline, Decided };

}  // namespace

TurnStream::TurnStream(Strand strand, std::unique_ptr<ByteStream> stream, SocketAddress local, SocketAddress server,
                       std::shared_ptr<async::Clock> clock)
    : strand_(std::move(strand)),
      stream_(std::move(stream)),
      local_address_(local),
      server_address_(server),
      clock_(std::move(clock)) {}

// Defined here, where ByteStream is a complete type, as destroying the unique_ptr to it requires.
TurnStream::~TurnStream() = default;

TurnConn::Result<std::shared_ptr<TurnStream>> TurnStream::open(std::string host, std::uint16_t port, bool tls,
                                                              TurnStreamSettings settings) {
    if (!settings.clock) settings.clock = async::steady_clock();
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Copied before `settings` moves into the lambda: the open needs the clock for its limits, and
    // the finished stream for its deadlines.
    auto clock = settings.clock;
    // The whole open runs on the new strand, so the socket is created with the strand as its
    // executor and later completions stay on it.
    auto opening = on_strand<Expected<Opened, TurnIoError>>(
        strand, [host = std::move(host), port, tls, settings = std::move(settings)] {
            return open_connection(host, port, tls, settings);
        });
    auto opened = co_await std::move(opening);
    if (!opened) co_return Unexpected(std::move(opened).error());
    co_return std::make_shared<TurnStream>(std::move(strand), std::move(opened->stream), opened->local,
                                           opened->server, std::move(clock));
}

Expected<std::shared_ptr<TurnStream>, TurnIoError> TurnStream::adopt(tcp::socket socket,
                                                                     std::shared_ptr<async::Clock> clock) {
    ErrorCode error;
    // Small messages are sent at once and not held back to be merged. On any failure below, the
    // socket, taken by value, is closed on return.
    socket.set_option(tcp::no_delay(true), error);
    const SocketAddress local = error ? SocketAddress{} : socket.local_endpoint(error);
    const SocketAddress remote = error ? SocketAddress{} : socket.remote_endpoint(error);
    if (error) return Unexpected(from_error_code(error));
    // Made before the socket is moved away. The socket keeps its own executor, but the operations
    // are awaited by coroutines running on this strand, so they resume there.
    auto strand = asio::make_strand(socket.get_executor());
    return std::make_shared<TurnStream>(std::move(strand), std::make_unique<PlainByteStream>(std::move(socket)), local,
                                        remote, clock ? std::move(clock) : async::steady_clock());
}

// An operation cancelled because another one closed the stream reports the close, not the cancellation.
TurnIoError TurnStream::stream_error(const ErrorCode& error) const {
    // For example, when a send times out and closes the stream, a receive waiting beside it sees
    // operation_aborted, and its caller is told that the stream is closed.
    return closed_ ? closed_error() : from_error_code(error);
}

// One failed operation ends the stream for all: after a frame read or written in part, the
// position of the next message in the byte stream is lost. The event wakes the other waiting
// operations, and the flag is set first so that they find the stream closed. The error passes
// through, so callers can return it directly. Repeated calls are harmless.
TurnIoError TurnStream::fail(TurnIoError error) {
    closed_ = true;
    close_event_.raise();
    return error;
}

namespace {

// Waits for the stream's close event and, when given, a deadline; whichever comes first cancels the socket's
// operations. Decided when the step it races ended first.
asio::awaitable<Watch> watch(CloseEvent& event, async::Clock& clock, std::optional<async::Clock::time_point> deadline,
                             tcp::socket& socket) {
    if (deadline) {
        // The operator cancels whichever of the two is still waiting when the other ends.
        auto waiting = event.wait() || clock.sleep_until(*deadline);
        co_await std::move(waiting);
    } else {
        auto waiting = event.wait();
        co_await std::move(waiting);
    }
    auto stopped = cancelled();
    // When the step finished first, the socket must be left alone: a cancel now could hit the
    // operation of another receive or send.
    if (co_await std::move(stopped)) co_return Watch::Decided;
    Watch why = Watch::Closed;
    // The event is tested before the clock, so a close wins when both have come. If neither has,
    // the wait ended for another reason and nothing is cancelled.
    if (!event.raised()) {
        if (!deadline || clock.now() < *deadline) co_return Watch::Decided;
        why = Watch::Deadline;
    }
    ErrorCode ignored;
    // This stops reads and writes alike, not just the step being raced. That is sound because each
    // caller that gets Deadline closes the whole stream through fail().
    socket.cancel(ignored);
    co_return why;
}

}  // namespace

TurnConn::Result<void> TurnStream::connect(SocketAddress) {
    co_return Unexpected(TurnIoError{TurnIoErrorKind::Unsupported, "already connected"});
}

TurnConn::Result<std::size_t> TurnStream::recv(std::span<std::uint8_t> buffer) {
    // `self` keeps the stream alive until the work on the strand is done. The bytes behind
    // `buffer` are not owned, so the caller must keep them valid until the receive completes.
    auto self = shared_from_this();
    auto receiving = on_strand<Expected<std::size_t, TurnIoError>>(strand_, [self, buffer] { return self->recv_on_strand(buffer); });
    co_return co_await std::move(receiving);
}

TurnConn::Result<std::pair<std::size_t, SocketAddress>> TurnStream::recv_from(std::span<std::uint8_t> buffer) {
    auto receiving = recv(buffer);
    auto received = co_await std::move(receiving);
    if (!received) co_return Unexpected(std::move(received).error());
    // A stream has a single peer, so each message is reported as coming from the connected server.
    co_return std::pair{*received, server_address_};
}

TurnConn::Result<std::size_t> TurnStream::send(std::span<const std::uint8_t> message) {
    auto self = shared_from_this();
    auto sending = on_strand<Expected<std::size_t, TurnIoError>>(strand_, [self, message] { return self->send_on_strand(message); });
    co_return co_await std::move(sending);
}

TurnConn::Result<std::size_t> TurnStream::send_to(std::span<const std::uint8_t> message, SocketAddress target) {
    // A wrong target is refused before anything is written and leaves the stream open.
    if (!same_socket_address(target, server_address_))
        co_return Unexpected(
            TurnIoError{TurnIoErrorKind::InvalidInput, "TURN stream target differs from the connected server"});
    auto sending = send(message);
    co_return co_await std::move(sending);
}

asio::awaitable<void> TurnStream::close() {
    auto self = shared_from_this();
    // on_strand keeps its result in an optional, which cannot hold void, so the close returns a
    // bool that nobody reads.
    auto closing = on_strand<bool>(strand_, [self]() -> asio::awaitable<bool> {
        auto inner = self->close_on_strand();
        co_await std::move(inner);
        co_return true;
    });
    co_await std::move(closing);
}

TurnConn::Result<std::size_t> TurnStream::recv_on_strand(std::span<std::uint8_t> buffer) {
    // A frame already complete in the socket's buffer is not handed out after the close either.
    if (closed_) co_return Unexpected(closed_error());
    // Held from the first byte to the last, released on every way out.
    std::optional<async::AsyncLockGuard> hold;
    // The first byte has no time limit: an idle connection waits for its next message as long as it takes.
    auto first_byte = [this, &hold]() -> asio::awaitable<ErrorCode> {
        // The wait for the lock is part of the race, so a receive queued behind another also ends
        // when the stream closes. The guard is created only once the lock is held, and it lives
        // outside this lambda so that the lock stays held for the rest of the frame; otherwise a
        // second receive could take bytes from the middle of it. The lock also protects header_
        // and discarded_padding_, which all receives share.
        auto locking = reader_.lock();
        co_await std::move(locking);
        hold.emplace(reader_);
        auto reading = stream_->read_exact(asio::buffer(header_.data(), 1));
        co_return co_await std::move(reading);
    };
    auto first_racing = first_byte() || watch(close_event_, *clock_, std::nullopt, stream_->socket());
    auto first = co_await std::move(first_racing);
    // The event was raised by whoever closed the stream, so there is nothing left to mark.
    if (first.index() == 1) co_return Unexpected(closed_error());
    // An end of stream closes the stream even here, between two messages.
    if (const ErrorCode error = std::get<0>(first)) co_return Unexpected(fail(stream_error(error)));

    auto rest_of_frame = [this, buffer]() -> asio::awaitable<FrameRead> {
        auto reading_header = stream_->read_exact(asio::buffer(header_.data() + 1, 3));
        if (const ErrorCode error = co_await std::move(reading_header)) co_return FrameRead{0, from_error_code(error)};
        const auto size = turn_frame_size(header_.data());
        // A bad header ends the stream, because nothing in the bytes that follow marks where the
        // next message starts.
        if (!size) co_return FrameRead{0, TurnIoError{TurnIoErrorKind::InvalidData, "invalid TURN frame"}};
        // Checked before anything is copied. It closes the stream too, since the header has
        // already been consumed and a retry with a larger buffer would start in the middle of the
        // frame.
        if (buffer.size() < size->frame_length)
            co_return FrameRead{0, TurnIoError{TurnIoErrorKind::InvalidInput, "TURN receive buffer is too small"}};
        std::memcpy(buffer.data(), header_.data(), header_.size());
        // An empty message has a frame length of 4, so this reads zero bytes.
        auto reading_body = stream_->read_exact(asio::buffer(buffer.data() + 4, size->frame_length - 4));
        if (const ErrorCode error = co_await std::move(reading_body)) co_return FrameRead{0, from_error_code(error)};
        // ChannelData of 5 bytes has a frame length of 9 and a stream length of 12, so 3 bytes are
        // read and dropped. Left unread, they would be taken for the next header. They are not
        // part of the returned length.
        if (const std::size_t padding = size->stream_length - size->frame_length; padding > 0) {
            auto discarding = stream_->read_exact(asio::buffer(discarded_padding_.data(), padding));
            if (const ErrorCode error = co_await std::move(discarding)) co_return FrameRead{0, from_error_code(error)};
        }
        co_return FrameRead{size->frame_length, std::nullopt};
    };
    // Taken once, after the first byte arrived, and shared by header, body and padding, so a peer
    // sending a byte now and then cannot extend it.
    const auto deadline = clock_->now() + FRAME_ASSEMBLY_TIMEOUT;
    auto rest_racing = rest_of_frame() || watch(close_event_, *clock_, deadline, stream_->socket());
    auto rest = co_await std::move(rest_racing);
    if (rest.index() == 1) {
        // Stopping inside a frame leaves the stream out of step with its messages, so a timeout
        // closes it.
        if (std::get<1>(rest) == Watch::Deadline)
            co_return Unexpected(fail({TurnIoErrorKind::TimedOut, "TURN stream frame assembly timed out"}));
        co_return Unexpected(closed_error());
    }
    auto& read = std::get<0>(rest);
    // If another operation closed the stream meanwhile, the close is reported in place of the
    // read's own error.
    if (read.error) co_return Unexpected(fail(closed_ ? closed_error() : std::move(*read.error)));
    co_return read.length;
}

TurnConn::Result<std::size_t> TurnStream::send_on_strand(std::span<const std::uint8_t> message) {
    if (closed_) co_return Unexpected(closed_error());
    // The frame size is read from four bytes, so this check must come first. The refusals up to
    // the write return without fail(): nothing has been sent, and the stream remains usable.
    if (message.size() < 4)
        co_return Unexpected(TurnIoError{TurnIoErrorKind::InvalidData, "TURN frame is shorter than its header"});
    const auto size = turn_frame_size(message.data());
    if (!size) co_return Unexpected(TurnIoError{TurnIoErrorKind::InvalidData, "invalid TURN frame prefix or length"});
    // The caller may pass the message with or without its padding: ChannelData of 5 bytes is
    // accepted at 9 or 12 bytes and refused at 10. For STUN both lengths are the same.
    if (message.size() != size->frame_length && message.size() != size->stream_length)
        co_return Unexpected(
            TurnIoError{TurnIoErrorKind::InvalidData, "TURN frame length does not match its header"});
    const std::size_t padding = size->stream_length - message.size();

    auto writing = [this, message, padding]() -> asio::awaitable<ErrorCode> {
        // Sends take turns here, so a message and its padding are not split by another message.
        auto locking = writer_.lock();
        co_await std::move(locking);
        async::AsyncLockGuard hold(writer_);
        auto written = stream_->write_all({asio::buffer(message.data(), message.size()),
                                           asio::buffer(ZERO_PADDING.data(), padding)});
        co_return co_await std::move(written);
    };
    // Set before the wait for the lock, so time spent behind another send counts against
    // WRITE_TIMEOUT.
    const auto deadline = clock_->now() + WRITE_TIMEOUT;
    auto racing = writing() || watch(close_event_, *clock_, deadline, stream_->socket());
    auto raced = co_await std::move(racing);
    if (raced.index() == 1) {
        // Part of the message may already be on the wire, and a following message would be read as
        // its remainder, so the stream is closed.
        if (std::get<1>(raced) == Watch::Deadline)
            co_return Unexpected(fail({TurnIoErrorKind::TimedOut, "TURN stream write timed out"}));
        co_return Unexpected(fail(closed_error()));
    }
    if (const ErrorCode error = std::get<0>(raced)) co_return Unexpected(fail(stream_error(error)));
    // The padding added here is not counted: a 9-byte message returns 9 although 12 bytes went
    // out.
    co_return message.size();
}

asio::awaitable<void> TurnStream::close_on_strand() {
    // Set before the event is raised, so the operations it wakes, and calls that reach the strand
    // later, find the stream closed.
    closed_ = true;
    close_event_.raise();
    // The receives and sends woken by the event run first, so their cancellations are behind the shutdown.
    co_await asio::post(strand_, asio::use_awaitable);
    auto shutting = [this]() -> asio::awaitable<ErrorCode> {
        // The shutdown waits for a send in progress to leave, so the closing step does not overlap
        // a write. This wait is inside the race too, so CLOSE_TIMEOUT covers both.
        auto locking = writer_.lock();
        co_await std::move(locking);
        async::AsyncLockGuard hold(writer_);
        auto shutdown = stream_->shutdown_write();
        co_return co_await std::move(shutdown);
    };
    // A failed or late shutdown is of no account: the stream is closed either way.
    auto racing = shutting() || expire(*clock_, clock_->now() + CLOSE_TIMEOUT, [this] {
                      ErrorCode ignored;
                      // Ends a TLS shutdown still waiting for the peer's answer.
                      stream_->socket().cancel(ignored);
                  });
    co_await std::move(racing);
}

}  // namespace tessel::rtc
