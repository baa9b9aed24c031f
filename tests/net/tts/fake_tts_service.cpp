// The scripted speech service of the tests (see fake_tts_service.h).
#include "net/tts/fake_tts_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "async/use_tuple.h"

namespace tessel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
using async::use_tuple;
using Socket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Shuts the sending side of this process's socket bound to `local` (the client's end of a loopback connection).
bool shut_sending_side_of(const tcp::endpoint& local) {
    // Becomes true once at least one matching descriptor was shut, and a later failed shutdown
    // does not reset it.
    bool shut = false;
    // The client's socket belongs to other code, so it is looked for among all open descriptors.
    // This works only because the client runs in the same process as the service.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // Descriptors that are not sockets, such as files and pipes, make getsockname fail and are
        // passed over.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
            continue;
        // The kernel gives port and address in network byte order, so both are converted first.
        // The service's own end of the connection has the listening port as its local port and so
        // does not match.
        if (ntohs(address.sin_port) == local.port() && ntohl(address.sin_addr.s_addr) == local.address().to_v4().to_uint())
            shut = ::shutdown(fd, SHUT_WR) == 0 || shut;
    }
    return shut;
}
}  // namespace

// All coroutines run on the one thread that runs the loop, while tests call in from their own. The
// mutex therefore guards the script queues, the seen lists and both counters.
struct FakeTtsService::Impl {
    // Port 0 lets the system choose a free port. The acceptor already listens when constructed, so
    // the URLs can be read and clients can connect before the loop thread starts.
    explicit Impl(const TestCertificates& certificates)
        : tls(asio::ssl::context::tls_server), acceptor(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        tls.use_certificate_chain_file(certificates.server_cert);
        tls.use_private_key_file(certificates.server_key, asio::ssl::context::pem);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto accepting = acceptor.async_accept(use_tuple);
            auto [error, socket] = co_await std::move(accepting);
            if (error) co_return;
            {
                // Counted before the TLS handshake, so accepted() can exceed the entries of
                // media() and demand() together when a handshake or request fails.
                std::lock_guard lock(mutex);
                ++accepted;
            }
            // Each connection gets its own coroutine, so a stalled one does not hold up the next
            // accept.
            asio::co_spawn(loop, serve(std::move(socket)), asio::detached);
        }
    }

    // Suspends for 2 ms so that the waiting loops below poll without blocking the only thread,
    // which the reader also needs.
    asio::awaitable<void> pause_a_little() {
        asio::steady_timer timer(loop, std::chrono::milliseconds(2));
        auto waiting = timer.async_wait(use_tuple);
        co_await std::move(waiting);
    }

    asio::awaitable<void> serve(tcp::socket tcp_socket) {
        auto ws = std::make_shared<Socket>(std::move(tcp_socket), tls);
        auto tls_handshake = ws->next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
        auto [tls_error] = co_await std::move(tls_handshake);
        if (tls_error) co_return;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The upgrade request is read as plain HTTP first, so that its target and authorization
        // can be recorded and the upgrade refused or stalled before any WebSocket reply.
        auto reading = http::async_read(ws->next_layer(), buffer, request, use_tuple);
        auto [read_error, read_bytes] = co_await std::move(reading);
        if (read_error) co_return;
        const std::string target(request.target());
        const bool media = target.starts_with("/media");
        FakeTtsScript script;
        std::size_t index = 0;
        {
            // Scripts are handed out in the order in which requests arrive. With none queued the
            // script stays empty: the connection is upgraded and the service just listens.
            std::lock_guard lock(mutex);
            auto& queue = media ? media_scripts : demand_scripts;
            if (!queue.empty()) {
                script = std::move(queue.front());
                queue.pop_front();
            }
            FakeTtsConnection seen;
            seen.target = target;
            if (auto it = request.find(http::field::authorization); it != request.end())
                seen.authorization = std::string(it->value());
            auto& list = media ? media_seen : demand_seen;
            list.push_back(std::move(seen));
            // An index is kept rather than a pointer, because a later connection's push_back may
            // move the entries.
            index = list.size() - 1;
        }
        // The change runs with the mutex held, so it must not take the lock itself.
        auto record = [this, media, index](auto&& change) {
            std::lock_guard lock(mutex);
            change((media ? media_seen : demand_seen)[index]);
        };

        // Refuse and StallUpgrade act only as the first step; further on in a script they match no
        // branch and do nothing.
        if (!script.empty()) {
            if (auto* refuse = std::get_if<fake_tts::Refuse>(&script.front())) {
                http::response<http::string_body> response{static_cast<http::status>(refuse->status), 11};
                response.body() = "refused";
                response.prepare_payload();
                auto writing = http::async_write(ws->next_layer(), response, use_tuple);
                co_await std::move(writing);
                beast::get_lowest_layer(*ws).socket().close();
                record([](FakeTtsConnection& c) { c.ended = true; });
                co_return;
            }
            if (std::holds_alternative<fake_tts::StallUpgrade>(script.front())) {
                // The request gets no answer for an hour; stopping the loop abandons this wait.
                asio::steady_timer forever(loop, std::chrono::hours(1));
                auto waiting = forever.async_wait(use_tuple);
                co_await std::move(waiting);
                co_return;
            }
        }

        // Beast calls this from within a read, so pings and pongs are recorded only while the
        // reader coroutine below is reading. The payload view is copied because it does not
        // outlast the call.
        ws->control_callback([record](websocket::frame_type kind, beast::string_view payload) {
            const std::string text(payload);
            if (kind == websocket::frame_type::ping) record([&](FakeTtsConnection& c) { c.pings.push_back(text); });
            if (kind == websocket::frame_type::pong) record([&](FakeTtsConnection& c) { c.pongs.push_back(text); });
        });
        auto accepting = ws->async_accept(request, use_tuple);
        auto [accept_error] = co_await std::move(accepting);
        if (accept_error) co_return;

        // Shared by the reader and the script steps. A plain bool is enough because both run on
        // the loop's single thread.
        auto reader_done = std::make_shared<bool>(false);
        asio::co_spawn(
            loop,
            [ws, record, reader_done]() -> asio::awaitable<void> {
                beast::flat_buffer incoming;
                for (;;) {
                    // Reads append to the buffer, so without this each text would also contain the
                    // messages before it.
                    incoming.clear();
                    auto message = ws->async_read(incoming, use_tuple);
                    auto [error, bytes] = co_await std::move(message);
                    // Only a WebSocket close gives this error. A connection that merely breaks off
                    // ends with another one and leaves close_received false.
                    if (error == websocket::error::closed) record([](FakeTtsConnection& c) { c.close_received = true; });
                    if (error) break;
                    if (ws->got_text()) {
                        std::string text = beast::buffers_to_string(incoming.data());
                        record([&](FakeTtsConnection& c) { c.texts.push_back(std::move(text)); });
                    }
                }
                record([](FakeTtsConnection& c) { c.ended = true; });
                *reader_done = true;
            },
            asio::detached);

        // At steps count from here, not from the previous step: At 100 ms followed by At 250 ms
        // waits about 150 ms the second time. A time already past does not wait.
        const auto began = std::chrono::steady_clock::now();
        for (const auto& step : script) {
            if (*reader_done) break;
            if (auto* text = std::get_if<fake_tts::SendText>(&step)) {
                // The message type stays set on the stream, so it is chosen again before each
                // write.
                ws->text(true);
                auto writing = ws->async_write(asio::buffer(text->text), use_tuple);
                co_await std::move(writing);
            } else if (auto* binary = std::get_if<fake_tts::SendBinary>(&step)) {
                ws->binary(true);
                auto writing = ws->async_write(asio::buffer(binary->bytes), use_tuple);
                co_await std::move(writing);
            } else if (auto* ping = std::get_if<fake_tts::SendPing>(&step)) {
                auto pinging = ws->async_ping(websocket::ping_data(ping->payload.c_str()), use_tuple);
                co_await std::move(pinging);
            } else if (std::holds_alternative<fake_tts::Close>(step)) {
                auto closing = ws->async_close(websocket::close_code::normal, use_tuple);
                co_await std::move(closing);
            } else if (auto* unanswerable = std::get_if<fake_tts::PingUnanswerable>(&step)) {
                boost::system::error_code no_peer;
                // The peer address seen from here is the local address of the client's socket,
                // which is what the search compares.
                const auto client = beast::get_lowest_layer(*ws).socket().remote_endpoint(no_peer);
                if (no_peer || !shut_sending_side_of(client)) break;
                // The client's sending side is shut before the ping goes out, so the ping can
                // arrive but no pong can come back.
                auto pinging = ws->async_ping(websocket::ping_data(unanswerable->payload.c_str()), use_tuple);
                co_await std::move(pinging);
            } else if (auto* wait = std::get_if<fake_tts::WaitTexts>(&step)) {
                const auto sent = [&] {
                    std::lock_guard lock(mutex);
                    return (media ? media_seen : demand_seen)[index].texts.size();
                };
                // Texts are counted from the start of the connection, so a wait for 2 and then for
                // 3 needs just one more. The reader's end also stops the wait, which could
                // otherwise last forever.
                while (sent() < wait->count && !*reader_done) {
                    auto pausing = pause_a_little();
                    co_await std::move(pausing);
                }
            } else if (std::holds_alternative<fake_tts::Drop>(step)) {
                // Closes the TCP socket with neither a WebSocket close nor a TLS shutdown, so the
                // client sees the connection break off.
                beast::get_lowest_layer(*ws).socket().close();
            } else if (auto* at = std::get_if<fake_tts::At>(&step)) {
                asio::steady_timer timer(loop, began + at->time);
                auto waiting = timer.async_wait(use_tuple);
                co_await std::move(waiting);
            } else if (std::holds_alternative<fake_tts::WaitRelease>(step)) {
                for (;;) {
                    {
                        std::lock_guard lock(mutex);
                        // Releases are shared by all connections and kept until used: two calls of
                        // release() made beforehand let two WaitRelease steps pass at once.
                        if (releases > 0) {
                            --releases;
                            break;
                        }
                    }
                    if (*reader_done) break;
                    auto pausing = pause_a_little();
                    co_await std::move(pausing);
                }
            }
        }
        // Also set when the steps were cut short because the client went or the ping could not be
        // prepared.
        record([](FakeTtsConnection& c) { c.script_done = true; });
        // Listen until the client goes.
        while (!*reader_done) {
            auto pausing = pause_a_little();
            co_await std::move(pausing);
        }
    }

    // Declared before the acceptor, so that it is destroyed after it.
    asio::io_context loop;
    asio::ssl::context tls;
    tcp::acceptor acceptor;
    mutable std::mutex mutex;
    std::deque<FakeTtsScript> media_scripts, demand_scripts;
    std::vector<FakeTtsConnection> media_seen, demand_seen;
    int accepted = 0;
    int releases = 0;
    std::thread thread;
};

FakeTtsService::FakeTtsService(const TestCertificates& certificates)
    : impl_(std::make_unique<Impl>(certificates)) {
    // Spawned before the thread starts, because run() returns at once when the loop has no work.
    asio::co_spawn(impl_->loop, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->loop.run(); });
}

FakeTtsService::~FakeTtsService() {
    // Stopping abandons whatever still waits, and the join must follow before the members used by
    // the thread are destroyed.
    impl_->loop.stop();
    impl_->thread.join();
}

std::string FakeTtsService::media_url() const {
    return "wss://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/media?stream=1";
}

std::string FakeTtsService::demand_url() const {
    return "wss://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/demand";
}

// Must be queued before the client's request arrives; a script added later goes to the next media
// connection.
void FakeTtsService::add_media_script(FakeTtsScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->media_scripts.push_back(std::move(script));
}

void FakeTtsService::add_demand_script(FakeTtsScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->demand_scripts.push_back(std::move(script));
}

void FakeTtsService::release() {
    std::lock_guard lock(impl_->mutex);
    ++impl_->releases;
}

// Returns a copy made under the lock, so a test has to call again to see later changes.
std::vector<FakeTtsConnection> FakeTtsService::media() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->media_seen;
}

std::vector<FakeTtsConnection> FakeTtsService::demand() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->demand_seen;
}

int FakeTtsService::accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

// Makes 16-bit little-endian samples at 24000 per second. Passing the number of samples already
// made as first_sample continues the wave without a jump between chunks.
std::string pcm_tone(double frequency, double amplitude, std::size_t samples, std::size_t first_sample) {
    std::string bytes;
    bytes.reserve(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = double(first_sample + i) / 24000.0;
        // Amplitude has to stay within 0 to 1 to fit 16 bits. At 6000 Hz and amplitude 1, sample 1
        // is 32767, stored as ff 7f, and sample 3 is -32767, stored as 01 80.
        const auto value = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * frequency * t)));
        const auto u = static_cast<std::uint16_t>(value);
        bytes.push_back(char(u & 0xff));
        bytes.push_back(char(u >> 8));
    }
    return bytes;
}

}  // namespace tessel::test
