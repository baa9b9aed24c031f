// HTTPS exchanges over Boost.Beast and OpenSSL (see https_client.h). The connect (look-up, connection, handshake)
// races the deadline; after it the TCP stream carries the same deadline, so every later step ends with a time-out
// error when it passes. A download's body instead renews the stream's expiry before each read by the stall limit.
#include "web/https_client.h"

#include "web/verified_connect.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "async/use_tuple.h"

namespace tessel::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

using async::use_tuple;
// The most one read takes and one write to disk hands over, so a download's memory stays at one
// piece whatever its length.
constexpr std::size_t DOWNLOAD_PIECE = 64 * 1024;

using Stream = beast::ssl_stream<beast::tcp_stream>;

// Two sources count: Beast reports its own error when the stream's expiry passes, while the system
// may give up on a silent connection earlier with its own. Either way timed_out is set in the
// failure.
bool is_time_out(const boost::system::error_code& error) {
    return error == beast::error::timeout || error == asio::error::timed_out;
}

// Used for errors that come from the network; failures of the local file are built by hand with
// timed_out false.
HttpsFailure failure(HttpsStep step, const boost::system::error_code& error) {
    return HttpsFailure{step, error, is_time_out(error)};
}

// Maps by name, not by value, so the two enumerations may order their steps differently. HttpsStep
// goes on with steps that come after the connection.
HttpsStep step_of(ConnectStep step) {
    switch (step) {
        case ConnectStep::Resolve: return HttpsStep::Resolve;
        case ConnectStep::ServerName: return HttpsStep::ServerName;
        case ConnectStep::Connect: return HttpsStep::Connect;
        case ConnectStep::Handshake: return HttpsStep::Handshake;
    }
    // Reached only for a value outside the enumeration.
    return HttpsStep::Connect;
}

// Look-up, connection, handshake and the request written; the stream is then ready for the answer.
asio::awaitable<Expected<std::unique_ptr<Stream>, HttpsFailure>> open_and_send(ssl::context& tls,
                                                                             const HttpsRequest& request,
                                                                             std::chrono::steady_clock::time_point deadline) {
    const HttpsAddress& address = request.address;
    // The stream lives on the heap so its address stays the same while ownership passes from this
    // coroutine to its callers.
    auto stream = std::make_unique<Stream>(co_await asio::this_coro::executor, tls);
    ConnectTarget target;
    target.host = address.host;
    target.port = address.port;
    target.limit = until(deadline);
    auto connecting = connect_verified_tls(*stream, beast::get_lowest_layer(*stream).socket(), std::move(target));
    auto connected = co_await std::move(connecting);
    if (!connected) {
        const ConnectFailure& failed = connected.error();
        // When the deadline won the race, the step's own error is set aside and Beast's time-out
        // reported, so callers see the same error here as for a time-out in a later step.
        if (failed.timed_out) co_return Unexpected(HttpsFailure{step_of(failed.step), beast::error::timeout, true});
        co_return Unexpected(failure(step_of(failed.step), failed.error));
    }
    // One absolute moment for the write and the reads that follow: with a limit of 30 s and 12 s
    // spent connecting, 18 s are left. It stays in force until someone sets another expiry.
    beast::get_lowest_layer(*stream).expires_at(deadline);

    http::request<http::string_body> message{http::string_to_verb(request.method), request.target, 11};
    message.set(http::field::host, address.host_header);
    // The caller's headers go in after Host, so a header named Host in the list replaces the one
    // taken from the address.
    for (const auto& header : request.headers) message.set(header.name, header.value);
    message.body() = request.body;
    // Must follow the headers and the body, since it derives the message's length fields from the
    // body as it stands now.
    message.prepare_payload();
    // The write refers to the message until it completes; the message lives in this coroutine's
    // frame, which stays suspended meanwhile.
    auto writing = http::async_write(*stream, message, use_tuple);
    auto [write_error, written] = co_await std::move(writing);
    (void)written;
    if (write_error) co_return Unexpected(failure(HttpsStep::Write, write_error));
    co_return stream;
}

// Opens the exchange, sends the request and reads the answer's header into `parser`; the body follows on the stream.
template <typename Parser>
asio::awaitable<Expected<std::unique_ptr<Stream>, HttpsFailure>> send_and_read_header(
    ssl::context& tls, const HttpsRequest& request, std::chrono::steady_clock::time_point deadline,
    beast::flat_buffer& buffer, Parser& parser) {
    auto opening = open_and_send(tls, request, deadline);
    auto opened = co_await std::move(opening);
    if (!opened) co_return Unexpected(opened.error());
    // Set before the first read, so that the caller's limit holds for the whole answer in place of
    // the parser's default.
    parser.body_limit(request.body_limit);
    // This read may take in bytes beyond the header. They stay in the buffer, so the body must be
    // read with the same buffer and parser or its beginning is lost.
    auto reading_header = http::async_read_header(**opened, buffer, parser, use_tuple);
    auto [header_error, header_bytes] = co_await std::move(reading_header);
    (void)header_bytes;
    if (header_error) co_return Unexpected(failure(HttpsStep::ReadHeader, header_error));
    co_return std::move(*opened);
}

// The connection is not reused; it closes with the stream.
void finish(Stream& stream) {
    // The exchange's outcome is already settled here, so an error from the shutdown changes
    // nothing. Only the TCP connection is shut; no TLS closing message is sent or awaited.
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Runs one exchange on a private loop until it ends.
template <typename Result, typename Make>
Result run_blocking(Make make) {
    // The lambda below captures locals by reference. That holds because run() returns only when
    // the coroutine has ended and the loop has no work left.
    asio::io_context loop;
    std::optional<Result> result;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            auto exchange = make();
            result.emplace(co_await std::move(exchange));
        },
        asio::detached);
    loop.run();
    // An exception leaving the exchange is discarded by the detached handler, which leaves the
    // result empty; the caller then gets an aborted failure.
    if (!result) return Unexpected(HttpsFailure{HttpsStep::Connect, asio::error::operation_aborted, false});
    return std::move(*result);
}

// Reads errno, so call it directly after the file operation that failed, before another library
// call can change the value.
boost::system::error_code last_file_error() { return {errno, boost::system::generic_category()}; }

}  // namespace

Expected<HttpsClient, TlsSetupError> HttpsClient::create(const TlsPolicy& policy) {
    auto tls = make_tls_context(policy);
    if (!tls) return Unexpected(std::move(tls).error());
    return HttpsClient(std::move(*tls), policy.time_limit, policy.stall_limit);
}

// The request is taken by value into the coroutine's frame; the inner coroutines hold references
// to it across their suspensions.
asio::awaitable<HttpsResult> HttpsClient::send(HttpsRequest request) const {
    auto tls = tls_;  // kept alive while the exchange runs
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    auto opening = send_and_read_header(*tls, request, std::chrono::steady_clock::now() + time_limit_, buffer, parser);
    auto opened = co_await std::move(opening);
    if (!opened) co_return Unexpected(opened.error());
    Stream& stream = **opened;

    HttpsResponse response;
    // Taken before the body is read, so a broken body still yields a result: a 200 cut off midway
    // returns status 200, no body and a body_failure at ReadBody.
    response.status = parser.get().result_int();
    auto reading_body = http::async_read(stream, buffer, parser, use_tuple);
    auto [body_error, body_bytes] = co_await std::move(reading_body);
    (void)body_bytes;
    if (body_error) {
        response.body_failure = failure(HttpsStep::ReadBody, body_error);
    } else {
        response.body = std::move(parser.get().body());
    }
    finish(stream);
    co_return response;
}

HttpsResult HttpsClient::send_blocking(HttpsRequest request) const {
    // The request is moved into the coroutine's frame when run_blocking calls the lambda, which it
    // does once.
    return run_blocking<HttpsResult>([&] { return send(std::move(request)); });
}

asio::awaitable<DownloadResult> HttpsClient::download(HttpsRequest request, std::string file,
                                                      ProgressHandler progress) const {
    // Keeps the TLS context alive for the stream. The limits are still read from the client
    // itself, so the client must outlive the download.
    auto tls = tls_;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    auto opening = send_and_read_header(*tls, request, std::chrono::steady_clock::now() + time_limit_, buffer, parser);
    auto opened = co_await std::move(opening);
    if (!opened) co_return Unexpected(opened.error());
    Stream& stream = **opened;

    HttpsDownload download;
    download.status = parser.get().result_int();
    // Decides where the body goes: 200 or 206 is written to the file, 404 is collected in memory.
    // The file is opened only in the first case.
    const bool keep = download.status >= 200 && download.status <= 299;
    DownloadProgress seen;
    // Without an announced length, as in a chunked answer, total stays empty.
    if (auto length = parser.content_length()) seen.total = *length;

    // The part file sits beside its target, which keeps the rename within one directory. Opening
    // it with "wb" empties a leftover from an earlier attempt.
    const std::string part = file + ".part";
    std::FILE* out = nullptr;
    if (keep) {
        out = std::fopen(part.c_str(), "wb");
        if (out == nullptr) co_return Unexpected(HttpsFailure{HttpsStep::File, last_file_error(), false});
        // This first call reports 0 bytes received. The handler runs inside the coroutine, so the
        // next read waits until it returns.
        if (progress) progress(seen);
    }
    std::string error_body;
    std::vector<char> piece(DOWNLOAD_PIECE);
    std::optional<HttpsFailure> failed;
    // An answer without a body is done once its header is read; the loop is then skipped and a 2xx
    // answer leaves an empty file.
    while (!parser.is_done()) {
        // The parser moves this pointer and lowers the size as it fills the piece, so both are set
        // anew each round.
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        // A slow link is not a failure; a silent one is.
        beast::get_lowest_layer(stream).expires_after(stall_limit_);
        auto reading = http::async_read_some(stream, buffer, parser, use_tuple);
        auto [read_error, read_bytes] = co_await std::move(reading);
        (void)read_bytes;
        // Means only that the piece is full while more body is to come; the next round supplies
        // the space.
        if (read_error == http::error::need_buffer) read_error = {};
        if (read_error) {
            failed = failure(HttpsStep::ReadBody, read_error);
            break;
        }
        // The size now holds the room left over: 65536 less a remaining 5536 gives 60000 bytes
        // received.
        const std::size_t got = piece.size() - parser.get().body().size;
        // A read can consume only framing, such as a chunk's header, and deliver no body bytes.
        if (got == 0) continue;
        if (!keep) {
            // Memory use here is bounded by the request's body_limit, which the parser enforces.
            error_body.append(piece.data(), got);
            continue;
        }
        if (std::fwrite(piece.data(), 1, got, out) != got) {
            failed = HttpsFailure{HttpsStep::File, last_file_error(), false};
            break;
        }
        seen.received += got;
        if (progress) progress(seen);
    }
    finish(stream);
    // No file was opened on this path, so nothing needs closing or removing. Unlike in send, a
    // body that breaks off fails the whole call and its status is not returned.
    if (!keep) {
        if (failed) co_return Unexpected(*failed);
        download.error_body = std::move(error_body);
        co_return download;
    }
    // The close comes first in the condition so that it happens after a failure too. It also
    // writes out what is still buffered, so a full disk may show only here; an earlier failure is
    // kept as the cause.
    if (std::fclose(out) != 0 && !failed) failed = HttpsFailure{HttpsStep::File, last_file_error(), false};
    std::error_code fs_error;
    if (!failed) {
        // Done only after a successful close, so the final name never refers to a file with
        // unwritten data.
        std::filesystem::rename(part, file, fs_error);
        if (fs_error) failed = HttpsFailure{HttpsStep::File, {fs_error.value(), boost::system::generic_category()}, false};
    }
    if (failed) {
        // The outcome of the removal is ignored: the failure to report was already stored, even
        // when it came from the same fs_error.
        std::filesystem::remove(part, fs_error);
        co_return Unexpected(*failed);
    }
    download.bytes = seen.received;
    co_return download;
}

DownloadResult HttpsClient::download_blocking(HttpsRequest request, std::string file, ProgressHandler progress) const {
    return run_blocking<DownloadResult>(
        [&] { return download(std::move(request), std::move(file), std::move(progress)); });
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
    // A number missing from the table keeps its digits: 404 gives "404 Not Found", 306 gives "306
    // <unknown status code>".
    for (const auto& [code, phrase] : PHRASES)
        if (code == status) return std::to_string(status) + " " + std::string(phrase);
    return std::to_string(status) + " <unknown status code>";
}

}  // namespace tessel::web
