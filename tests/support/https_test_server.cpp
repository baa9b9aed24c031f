// The loopback HTTPS server and its certificates (see https_test_server.h).
#include "support/https_test_server.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace tessel::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Runs one openssl command through the shell from inside `folder`, so the file names in
// `arguments` can be relative. The tool's own output is discarded; a non-zero exit becomes an
// exception that carries only the arguments.
void run_openssl(const std::string& folder, const std::string& arguments) {
    const std::string command = "cd '" + folder + "' && openssl " + arguments + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + arguments);
}

// A CA key and self-signed certificate named <name>.
void make_ca(const std::string& folder, const std::string& name) {
    // `-nodes` leaves the key unencrypted, so no passphrase prompt can block the run. CA:TRUE and
    // keyCertSign are what let a verifier accept this certificate as the issuer of the leaves.
    run_openssl(folder, "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
                            ".key -out " + name + ".pem -days 2 -subj '/CN=" + name +
                            "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
}

// A leaf key and certificate named <name> for the subject names `san`, signed by the CA <ca>.
void make_leaf(const std::string& folder, const std::string& name, const std::string& ca, const std::string& san) {
    // The stream is a temporary, closed at the end of this statement, so the extension file is
    // complete before openssl reads it below.
    std::ofstream(folder + "/" + name + ".ext") << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\n";
    // Makes the leaf's key and a signing request; the certificate itself comes from the next
    // command.
    run_openssl(folder, "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
                            name + ".csr -subj '/CN=" + name + "'");
    // The subject names come in through `-extfile`, because signing a request does not copy
    // extensions from it by default. The CA's .pem and .key must already be in the folder.
    run_openssl(folder, "x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
                            name + ".pem -days 2 -extfile " + name + ".ext");
}

}  // namespace

TestCertificates::TestCertificates() {
    char pattern[] = "/tmp/tessel-tls-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why `pattern` is a writable array and
    // not a pointer to a literal.
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    // Both CAs come first, since each make_leaf call signs with the key of one of them.
    make_ca(folder, "test-ca");
    make_ca(folder, "stranger-ca");
    make_leaf(folder, "server", "test-ca", "IP:127.0.0.1,DNS:localhost");
    make_leaf(folder, "other-name", "test-ca", "DNS:other.example");
    make_leaf(folder, "untrusted", "stranger-ca", "IP:127.0.0.1,DNS:localhost");
    ca_file = folder + "/test-ca.pem";
    server_cert = folder + "/server.pem";
    server_key = folder + "/server.key";
    other_name_cert = folder + "/other-name.pem";
    other_name_key = folder + "/other-name.key";
    untrusted_cert = folder + "/untrusted.pem";
    untrusted_key = folder + "/untrusted.key";
}

TestCertificates::~TestCertificates() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(folder, ignored);
}

// All coroutines run on `thread`, the only one that runs `loop`. `tls` and `reply` are set up
// before it starts and not changed afterwards.
struct HttpsTestServer::Impl {
    // Port 0 lets the system pick a free port, so servers can run side by side. The acceptor is
    // already listening when this returns; a certificate or key that cannot be loaded throws here,
    // before any thread exists.
    Impl(const std::string& cert_file, const std::string& key_file, ServerReply reply_to_send)
        : tls(asio::ssl::context::tls_server), acceptor(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          reply(std::move(reply_to_send)) {
        tls.use_certificate_chain_file(cert_file);
        tls.use_private_key_file(key_file, asio::ssl::context::pem);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code error;
            auto accepting = acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
            tcp::socket socket = co_await std::move(accepting);
            if (error) co_return;
            {
                // Counted before the handshake starts, so a client that rejects the certificate
                // still shows up in connections().
                std::lock_guard lock(mutex);
                ++connections;
            }
            // Each connection gets its own coroutine, so a stalled one does not keep others from
            // being accepted.
            asio::co_spawn(loop, serve(std::move(socket)), asio::detached);
        }
    }

    // Serves one request and ends the connection. When several reply options are set the first
    // match wins: stall, then cut_body_short, then bytes_per_second, and otherwise the whole reply
    // at once.
    asio::awaitable<void> serve(tcp::socket socket) {
        boost::system::error_code error;
        // Every operation using this token overwrites the same `error` instead of throwing, so it
        // has to be checked before the next one starts.
        auto token = asio::redirect_error(asio::use_awaitable, error);
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
        auto handshaking = stream.async_handshake(asio::ssl::stream_base::server, token);
        co_await std::move(handshaking);
        if (error) co_return;

        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // A larger body makes the read fail, and the request is then neither recorded nor
        // answered.
        parser.body_limit(16 * 1024 * 1024);
        auto reading = http::async_read(stream, buffer, parser, token);
        co_await std::move(reading);
        if (error) co_return;
        RecordedRequest recorded;
        const auto& message = parser.get();
        recorded.method = std::string(message.method_string());
        recorded.target = std::string(message.target());
        for (const auto& field : message) recorded.headers.emplace_back(field.name_string(), field.value());
        recorded.body = message.body();
        {
            // Recorded before any reply byte is sent, so a client that has its answer will find
            // its request in requests().
            std::lock_guard lock(mutex);
            requests.push_back(std::move(recorded));
        }

        if (reply.stall) {
            asio::steady_timer forever(loop, std::chrono::hours(1));
            auto waiting = forever.async_wait(token);
            co_await std::move(waiting);
            co_return;
        }
        if (reply.cut_body_short) {
            // Written by hand because the header must promise 100 bytes while only the 3 of "abc"
            // follow.
            const std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                                     " Whatever\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nabc";
            auto writing = asio::async_write(stream, asio::buffer(head), token);
            co_await std::move(writing);
            // Closes the TCP socket with no TLS shutdown, so the client sees the connection break
            // off inside the body.
            beast::get_lowest_layer(stream).socket().close();
            co_return;
        }
        if (reply.bytes_per_second > 0) {
            const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\nContent-Type: " +
                                     reply.content_type + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                     "\r\n\r\n";
            auto writing = asio::async_write(stream, asio::buffer(head), token);
            co_await std::move(writing);
            // Twenty pieces a second: 1,000 bytes per second gives 50 bytes every 50 ms. Rates
            // under 20 divide to 0, and the minimum of 1 keeps the loop moving forward.
            const std::size_t piece = std::max<std::size_t>(1, reply.bytes_per_second / 20);
            asio::steady_timer pace(loop);
            for (std::size_t at = 0; at < reply.body.size() && !error; at += piece) {
                // The first piece goes out without a wait, so stall_body shows only when the body
                // is longer than one piece.
                if (at > 0 && reply.stall_body) pace.expires_after(std::chrono::hours(1));
                else if (at > 0) pace.expires_after(std::chrono::milliseconds(50));
                if (at > 0) {
                    auto waiting = pace.async_wait(token);
                    co_await std::move(waiting);
                    if (error) co_return;
                }
                auto sending =
                    asio::async_write(stream, asio::buffer(reply.body.data() + at, std::min(piece, reply.body.size() - at)), token);
                co_await std::move(sending);
            }
            if (error) co_return;
            auto closing = stream.async_shutdown(token);
            co_await std::move(closing);
            co_return;
        }
        http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
        response.reason(http::obsolete_reason(static_cast<http::status>(reply.status)));
        response.set(http::field::content_type, reply.content_type);
        response.body() = reply.body;
        // Sets Content-Length from the body, so this must come after the body is assigned.
        response.prepare_payload();
        auto writing = http::async_write(stream, response, token);
        co_await std::move(writing);
        auto closing = stream.async_shutdown(token);
        co_await std::move(closing);
    }

    // Declared first because the acceptor is built from it; it is therefore also destroyed last.
    asio::io_context loop;
    asio::ssl::context tls;
    tcp::acceptor acceptor;
    ServerReply reply;
    // Guards `connections` and `requests`, which the loop thread writes while test threads read
    // them.
    mutable std::mutex mutex;
    int connections = 0;
    std::vector<RecordedRequest> requests;
    std::thread thread;
};

HttpsTestServer::HttpsTestServer(const std::string& cert_file, const std::string& key_file, ServerReply reply)
    : impl_(std::make_unique<Impl>(cert_file, key_file, std::move(reply))) {
    port_ = impl_->acceptor.local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once when the loop has no work.
    asio::co_spawn(impl_->loop, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->loop.run(); });
}

HttpsTestServer::~HttpsTestServer() {
    // stop() makes run() return without waiting for pending operations, so an hour-long stall
    // timer does not delay the end. The join must come before `impl_` is destroyed, as the thread
    // still uses it.
    impl_->loop.stop();
    impl_->thread.join();
}

std::string HttpsTestServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int HttpsTestServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy made under the lock, so the caller's list does not change as more requests
    // arrive.
    return impl_->requests;
}

}  // namespace tessel::test
