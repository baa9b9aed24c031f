// The HTTPS client over Boost.Beast and OpenSSL. See desktop_service_client.h.
#include "account/desktop_service_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace tessel::account {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// An answer body larger than this is not read (no answer of the service comes near it).
constexpr std::uint64_t BODY_LIMIT = 8 * 1024 * 1024;

struct Origin {
    std::string host;
    std::string port = "443";
    bool ip_literal = false;
};

Expected<Origin, std::string> parse_origin(const std::string& origin) {
    constexpr std::string_view scheme = "https://";
    if (origin.rfind(scheme, 0) != 0) return Unexpected("the desktop service origin must be an https origin: " + origin);
    std::string rest = origin.substr(scheme.size());
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string::npos)
        return Unexpected("the desktop service origin must be scheme, host and port only: " + origin);
    Origin out;
    auto colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(']') == std::string::npos) {
        out.port = rest.substr(colon + 1);
        rest.resize(colon);
        if (out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos)
            return Unexpected("the desktop service origin has an invalid port: " + origin);
    }
    out.host = rest;
    boost::system::error_code ec;
    (void)asio::ip::make_address(out.host, ec);
    out.ip_literal = !ec;
    return out;
}

std::string transport_text(std::string_view step, const boost::system::error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return "error sending request: operation timed out";
    return "error sending request: " + std::string(step) + ": " + ec.message();
}

}  // namespace

struct DesktopServiceClient::Impl {
    DesktopServiceConfig config;
    Origin origin;
    ssl::context tls{ssl::context::tls_client};
};

DesktopServiceConfig default_desktop_service_config() {
    DesktopServiceConfig config;
    config.origin = TESSEL_DESKTOP_SERVICE_ORIGIN;
    return config;
}

HttpHeader bearer_header(const std::string& access_token) { return {"Authorization", "Bearer " + access_token}; }

Expected<std::shared_ptr<DesktopServiceClient>, std::string> DesktopServiceClient::create(DesktopServiceConfig config) {
    auto origin = parse_origin(config.origin);
    if (!origin) return Unexpected(std::move(origin).error());
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    impl->origin = std::move(*origin);
    boost::system::error_code ec;
    impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    impl->tls.set_default_verify_paths(ec);
    if (ec) return Unexpected("could not load the system's certificate roots: " + ec.message());
    if (!impl->config.extra_ca_file.empty()) {
        impl->tls.load_verify_file(impl->config.extra_ca_file, ec);
        if (ec) return Unexpected("could not load " + impl->config.extra_ca_file + ": " + ec.message());
    }
    impl->tls.set_verify_mode(ssl::verify_peer);
    return std::shared_ptr<DesktopServiceClient>(new DesktopServiceClient(std::move(impl)));
}

DesktopServiceClient::DesktopServiceClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopServiceClient::~DesktopServiceClient() = default;

const std::string& DesktopServiceClient::origin() const { return impl_->config.origin; }

asio::awaitable<ServiceResult> DesktopServiceClient::send(ServiceRequest request) const {
    auto executor = co_await asio::this_coro::executor;
    const Origin& origin = impl_->origin;
    const auto deadline = std::chrono::steady_clock::now() + impl_->config.timeout;

    // Name lookup, bounded by the same deadline.
    tcp::resolver resolver(executor);
    asio::steady_timer lookup_limit(executor, deadline);
    auto lookup = resolver.async_resolve(origin.host, origin.port, use_tuple);
    auto limit = lookup_limit.async_wait(use_tuple);
    auto raced = co_await (std::move(lookup) || std::move(limit));
    if (raced.index() == 1) co_return Unexpected(std::string("error sending request: operation timed out"));
    auto [resolve_ec, endpoints] = std::get<0>(raced);
    if (resolve_ec) co_return Unexpected(transport_text("dns error", resolve_ec));

    beast::ssl_stream<beast::tcp_stream> stream(executor, impl_->tls);
    beast::get_lowest_layer(stream).expires_at(deadline);

    // Host name (or IP address) verification against the certificate, and SNI for names only.
    SSL* handle = stream.native_handle();
    if (origin.ip_literal) {
        X509_VERIFY_PARAM* param = SSL_get0_param(handle);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, origin.host.c_str()) != 1)
            co_return Unexpected(std::string("error sending request: invalid server address"));
    } else {
        if (SSL_set_tlsext_host_name(handle, origin.host.c_str()) != 1 || SSL_set1_host(handle, origin.host.c_str()) != 1)
            co_return Unexpected(std::string("error sending request: invalid server name"));
    }

    auto connect = beast::get_lowest_layer(stream).async_connect(endpoints, use_tuple);
    auto [connect_ec, endpoint] = co_await std::move(connect);
    (void)endpoint;
    if (connect_ec) co_return Unexpected(transport_text("error trying to connect", connect_ec));
    auto handshake = stream.async_handshake(ssl::stream_base::client, use_tuple);
    auto [handshake_ec] = co_await std::move(handshake);
    if (handshake_ec) co_return Unexpected(transport_text("error trying to connect", handshake_ec));

    http::request<http::string_body> message{request.method == HttpMethod::Post ? http::verb::post : http::verb::get,
                                             request.target, 11};
    message.set(http::field::host, origin.port == "443" ? origin.host : origin.host + ":" + origin.port);
    message.set(http::field::accept, "*/*");
    message.set(http::field::connection, "close");
    for (const auto& header : request.headers) message.set(header.name, header.value);
    if (request.json_body) {
        message.set(http::field::content_type, "application/json");
        message.body() = *request.json_body;
    }
    message.prepare_payload();
    auto write = http::async_write(stream, message, use_tuple);
    auto [write_ec, written] = co_await std::move(write);
    (void)written;
    if (write_ec) co_return Unexpected(transport_text("error writing request", write_ec));

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(BODY_LIMIT);
    auto read_header = http::async_read_header(stream, buffer, parser, use_tuple);
    auto [header_ec, header_bytes] = co_await std::move(read_header);
    (void)header_bytes;
    if (header_ec) co_return Unexpected(transport_text("error reading response", header_ec));

    ServiceAnswer answer;
    answer.status = parser.get().result_int();
    auto read_body = http::async_read(stream, buffer, parser, use_tuple);
    auto [body_ec, body_bytes] = co_await std::move(read_body);
    (void)body_bytes;
    if (body_ec) {
        answer.body_failure = transport_text("error reading response body", body_ec);
    } else {
        answer.body = std::move(parser.get().body());
    }
    // The connection is not reused; it closes with the stream.
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return answer;
}

}  // namespace tessel::account
