// The HTTPS client: Boost.Beast over OpenSSL on a private event loop, so the whole exchange has one deadline.
#include "core/https_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

namespace tessel::https {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Sends one HTTPS request per call and returns either a response or an error text. Client::send
// splits the address into an Endpoint, sets up an event loop and an Exchange in its own frame, and
// starts the coroutine run beside a deadline timer. The coroutine resolves, connects, shakes
// hands, writes and reads in that order and leaves its outcome in the Exchange; the timer cuts it
// short by cancelling and closing the socket. Their handlers all run on the thread inside
// loop.run(), so the Exchange needs no lock. Only the TLS context outlives a call.
struct Endpoint {
    std::string host;  // without brackets for an IPv6 literal
    std::string port;
    std::string target;
    std::string host_header;
};

Expected<Endpoint, std::string> parse_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size() || !beast::iequals(url.substr(0, scheme.size()), scheme))
        return Unexpected(std::string("only https addresses are allowed: ") + std::string(url));
    std::string_view rest = url.substr(scheme.size());
    // The authority ends at the first of these three characters, so a later '@' or ':' in the path
    // or query is not taken for user information or a port.
    const size_t authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos)
        return Unexpected(std::string("addresses with user information are not allowed"));
    Endpoint endpoint;
    std::string_view port;
    // An IPv6 literal has colons of its own, so here the port is looked for only behind the
    // closing bracket, and anything but a colon there is refused.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return Unexpected("invalid address: " + std::string(url));
        endpoint.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Unexpected("invalid address: " + std::string(url));
            port = after.substr(1);
        }
    } else {
        const size_t colon = authority.find(':');
        endpoint.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (endpoint.host.empty()) return Unexpected("invalid address: " + std::string(url));
    if (!port.empty() && port.find_first_not_of("0123456789") != std::string_view::npos)
        return Unexpected("invalid port in address: " + std::string(url));
    // A bare colon after the host leaves the port empty too, and so also gets 443.
    endpoint.port = port.empty() ? "443" : std::string(port);
    endpoint.host_header = std::string(authority);
    // A fragment is meant for the client side and is not part of an HTTP request target.
    if (const size_t fragment = path.find('#'); fragment != std::string_view::npos) path = path.substr(0, fragment);
    // The request line needs a path that starts with a slash: an empty one becomes "/", and "?a=1"
    // becomes "/?a=1".
    endpoint.target = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    return endpoint;
}

std::string describe(const boost::system::error_code& error) { return error.message(); }

// Whole seconds are shown as such: 15000 gives "15 s", while 1500 gives "1500 ms".
std::string format_timeout(std::chrono::milliseconds timeout) {
    if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000) + " s";
    return std::to_string(timeout.count()) + " ms";
}

// What the coroutine, the deadline handler and the completion handler of one send share. They hold
// references to it, so it must stay in place until the loop has finished.
struct Exchange {
    Exchange(asio::io_context& loop, asio::ssl::context& tls) : resolver(loop), stream(loop, tls), deadline(loop) {}

    tcp::resolver resolver;
    beast::ssl_stream<beast::tcp_stream> stream;
    asio::steady_timer deadline;
    // Lets send tell a time-out from the network errors that the cancelling itself causes.
    bool timed_out = false;
    // Stays empty when the coroutine leaves by an exception before it has an outcome.
    std::optional<Expected<Response, std::string>> result;
};

// The first step that fails stores its message and ends the coroutine. All arguments are
// references, which a coroutine does not keep alive; send can pass its own locals because it
// blocks until the loop is done.
asio::awaitable<void> run(Exchange& x, const Endpoint& endpoint, const Request& request) {
    boost::system::error_code error;
    // Failures arrive in `error` instead of being thrown. Every step reuses the one variable, so
    // it must be checked after each co_await, before the next step overwrites it.
    auto token = asio::redirect_error(asio::use_awaitable, error);

    auto resolving = x.resolver.async_resolve(endpoint.host, endpoint.port, token);
    const tcp::resolver::results_type addresses = co_await std::move(resolving);
    if (error) {
        x.result = Unexpected("cannot resolve " + endpoint.host + ": " + describe(error));
        co_return;
    }
    auto connecting = beast::get_lowest_layer(x.stream).async_connect(addresses, token);
    co_await std::move(connecting);
    if (error) {
        x.result = Unexpected("cannot connect to " + endpoint.host_header + ": " + describe(error));
        co_return;
    }
    // The certificate and host name are checked during this step, so nothing of the request is
    // written to a peer that fails the check.
    auto handshaking = x.stream.async_handshake(asio::ssl::stream_base::client, token);
    co_await std::move(handshaking);
    if (error) {
        x.result = Unexpected("TLS handshake with " + endpoint.host_header + " failed: " + describe(error));
        co_return;
    }

    // 11 is how Beast writes HTTP/1.1.
    http::request<http::string_body> message{http::string_to_verb(request.method), endpoint.target, 11};
    message.set(http::field::host, endpoint.host_header);
    // set replaces a field of the same name: a caller's Host header wins over the one above, and
    // of repeated names the last one stays.
    for (const auto& [name, value] : request.headers) message.set(name, value);
    message.body() = request.body;
    // Derives the Content-Length from the body, so it has to come after the body is assigned.
    message.prepare_payload();
    auto writing = http::async_write(x.stream, message, token);
    co_await std::move(writing);
    if (error) {
        x.result = Unexpected("sending the request to " + endpoint.host_header + " failed: " + describe(error));
        co_return;
    }

    // Both reads must use this same buffer, because reading the header may already pull in the
    // first bytes of the body.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Caps the body at 64 MiB (67108864 bytes); a larger one ends the reading with an error.
    parser.body_limit(64 * 1024 * 1024);
    // The header is read apart from the body so that the status is already known, and can be
    // returned, when the body fails.
    auto reading_header = http::async_read_header(x.stream, buffer, parser, token);
    co_await std::move(reading_header);
    if (error) {
        x.result = Unexpected("reading the answer of " + endpoint.host_header + " failed: " + describe(error));
        co_return;
    }
    Response response;
    response.status = parser.get().result_int();
    auto reading_body = http::async_read(x.stream, buffer, parser, token);
    co_await std::move(reading_body);
    if (error) {
        // The body stays without a value, which marks it as unread rather than empty.
        response.body_error = "reading the body failed: " + describe(error);
    } else {
        response.body = std::move(parser.get().body());
    }
    x.result = std::move(response);
}

}  // namespace

// Defined here so that the header needs neither Asio nor OpenSSL; copies of a Client share the one
// loaded context.
struct Client::Tls {
    asio::ssl::context context{asio::ssl::context::tls_client};
};

Expected<Client, std::string> Client::create(const Options& options) {
    auto tls = std::make_shared<Tls>();
    // tls_client negotiates the version, so the old protocols are ruled out one by one, which
    // leaves TLS 1.2 and later.
    tls->context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
    boost::system::error_code error;
    tls->context.set_default_verify_paths(error);
    if (error) return Unexpected("cannot load the system's trusted certificates: " + error.message());
    if (!options.extra_ca_file.empty()) {
        tls->context.load_verify_file(options.extra_ca_file, error);
        if (error)
            return Unexpected("cannot load trusted certificates from " + options.extra_ca_file + ": " + error.message());
    }
    // Without this an OpenSSL client would complete the handshake even when the certificate does
    // not verify.
    tls->context.set_verify_mode(asio::ssl::verify_peer);
    return Client(std::move(tls), options.timeout);
}

// Blocks the calling thread until the exchange ends. Loop, connection and timer are made anew for
// each call, so no connection is reused.
Expected<Response, std::string> Client::send(const Request& request) const {
    auto endpoint = parse_url(request.url);
    if (!endpoint) return Unexpected(endpoint.error());
    const std::chrono::milliseconds timeout = timeout_;

    // Declared before the Exchange, so it is destroyed after the resolver, stream and timer that
    // are bound to it.
    asio::io_context loop;
    Exchange x(loop, tls_->context);
    x.stream.set_verify_callback(asio::ssl::host_name_verification(endpoint->host));
    boost::system::error_code not_an_address;
    // Called only for its error: the TLS server name extension carries DNS names, not IP
    // addresses, so a host that parses as an address skips it.
    asio::ip::make_address(endpoint->host, not_an_address);
    if (not_an_address && !SSL_set_tlsext_host_name(x.stream.native_handle(), endpoint->host.c_str()))
        return Unexpected("cannot set the TLS server name " + endpoint->host);

    // Started before the look-up, so the steps share one limit instead of having one each.
    x.deadline.expires_after(timeout);
    x.deadline.async_wait([&x](const boost::system::error_code& wait_error) {
        if (wait_error) return;  // cancelled: the exchange ended first
        x.timed_out = true;
        // The coroutine may be waiting in the look-up or on the socket, so both are cancelled;
        // closing the socket makes later operations on it fail as well.
        x.resolver.cancel();
        beast::get_lowest_layer(x.stream).cancel();
        beast::get_lowest_layer(x.stream).socket().close();
    });
    asio::co_spawn(loop, run(x, *endpoint, request), [&x](std::exception_ptr failure) {
        // Without this, loop.run() would wait out the rest of the time limit even after a quick
        // answer.
        x.deadline.cancel();
        // An exception becomes the error text only when the coroutine has stored no outcome of its
        // own.
        if (failure && !x.result) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                x.result = Unexpected(std::string(e.what()));
            }
        }
    });
    loop.run();

    if (x.result && x.result->has_value()) {
        // A status that arrived in time stands; only the body may have been cut short.
        if (x.timed_out && !x.result->value().body)
            x.result->value().body_error = "reading the body timed out after " + format_timeout(timeout);
        return std::move(*x.result);
    }
    // Comes before the stored error is returned, since after a time-out that error merely tells of
    // the cancelled operation.
    if (x.timed_out)
        return Unexpected("request to " + endpoint->host_header + " timed out after " + format_timeout(timeout));
    if (!x.result) return Unexpected(std::string("the request ended without an answer"));
    return std::move(*x.result);
}

std::string status_text(unsigned status) {
    // The registered reason phrases (Beast's own table also names some unregistered codes, such as 599).
    static constexpr std::pair<unsigned, std::string_view> PHRASES[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : PHRASES)
        if (code == status) return std::to_string(status) + " " + std::string(phrase);
    return std::to_string(status) + " <unknown status code>";
}

}  // namespace tessel::https
