// The loopback callback listener, request reading and checks, and the result page. See callback_server.h.
#include "account/callback_server.h"

#include "core/percent_decode.h"

#include <openssl/crypto.h>

#include <array>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "account/callback_page_assets.h"
#include "async/use_tuple.h"
#include "core/base64.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "web/url.h"

namespace tessel::account {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using async::use_tuple;
// Upper bound, in bytes, on what is held of a request while looking for the end of its first line.
constexpr std::size_t REQUEST_LIMIT = 8192;
constexpr std::string_view INVALID_CALLBACK = "Invalid desktop callback.";

// Keeps empty parts: "a&&b" gives "a", an empty part and "b", and an empty text gives one empty
// part. The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// Works byte by byte, which is sound for UTF-8 because the five replaced characters are ASCII and
// never occur inside a longer sequence. The ampersands it writes go to the output and are not
// escaped again.
std::string escape_html(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (char c : message) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Embeds a file in the page itself. wait_for_callback has closed the listener before the page is
// sent, so the browser could not fetch a font or image from it afterwards.
std::string data_url(std::string_view type, std::string_view bytes) {
    auto data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return "data:" + std::string(type) + ";base64," + base64_encode(data);
}

// The style sheet after the font faces; the badge background is the one slot that varies.
std::string page_style(std::string_view badge_background) {
    // The badge background is inserted as it stands, without escaping, so it must be a CSS value
    // from the program itself. render_callback_page passes one of two constants.
    std::string css;
    const std::array<std::pair<int, std::string_view>, 4> fonts = {
        std::pair{400, callback_assets::poppins_400()}, std::pair{500, callback_assets::poppins_500()},
        std::pair{600, callback_assets::poppins_600()}, std::pair{700, callback_assets::poppins_700()}};
    for (const auto& [weight, bytes] : fonts) {
        css += "@font-face{font-family:\"Poppins\";font-style:normal;font-weight:" + std::to_string(weight) +
               ";src:url(" + data_url("font/woff2", bytes) + ") format(\"woff2\");}\n";
    }
    // The raw text stops right after "background:" in the badge rule, and the second raw text
    // starts with the semicolon that ends it. Both edges must be kept when the sheet is edited.
    css += R"(:root{color-scheme:dark;font-family:Poppins,ui-sans-serif,system-ui,sans-serif;--bg:#050505;--line:rgba(128, 128, 128, 0.45);--text:#f4f4f4;--muted:#a4a4a4;--brand:#ff4615;--brand-hover:#ff3300;--success:#5d9113;}
*{box-sizing:border-box;}
body{min-height:100vh;margin:0;display:grid;place-items:center;padding:28px;color:var(--text);background:radial-gradient(circle at 50% 42%, rgba(255, 70, 21, 0.12), transparent 28rem),var(--bg);}
main{width:min(520px, 100%);border:1px solid var(--line);border-radius:18px;padding:26px;background:linear-gradient(180deg, rgba(38, 38, 38, 0.96), rgba(20, 20, 20, 0.96));box-shadow:0 24px 70px rgba(0, 0, 0, 0.45);text-align:center;}
.brand-lockup{display:inline-flex;justify-content:center;align-items:center;width:min(340px, 88%);margin-bottom:16px;filter:drop-shadow(0 12px 24px rgba(0, 0, 0, 0.55));}
.brand-lockup img{display:block;width:100%;height:auto;}
.badge{display:inline-flex;align-items:center;min-height:28px;border-radius:999px;padding:0 12px;color:#fff;background:)";
    css += badge_background;
    css += R"(;font-size:12px;font-weight:800;}
.eyebrow{margin:14px 0 8px;color:var(--muted);font-size:13px;font-weight:700;letter-spacing:0.12em;text-transform:uppercase;}
h1{margin:0;font-size:clamp(30px, 5vw, 40px);line-height:1.05;}
.message{max-width:36rem;margin:14px auto 0;color:var(--muted);font-size:15px;line-height:1.5;}
.actions{display:flex;justify-content:center;margin-top:20px;}
button{min-height:42px;border:1px solid var(--brand);border-radius:9px;padding:0 18px;color:#fff;background:var(--brand);font:inherit;font-weight:800;cursor:pointer;box-shadow:0 8px 26px rgba(255, 70, 21, 0.28);}
button:hover{border-color:var(--brand-hover);background:var(--brand-hover);}
small{display:block;margin-top:12px;color:#808080;font-size:12px;}
@media (max-height: 360px){body{align-items:start;}main{padding:20px;}small{display:none;}}
)";
    return css;
}

}  // namespace

// Binds to the IPv4 loopback address, so the listener can't be reached from other machines. After
// the first error the remaining steps are skipped, and one fixed text covers open, bind and
// listen.
Expected<CallbackListener, std::string> open_callback_listener(const asio::any_io_executor& executor) {
    const std::string cannot_start = "The desktop authorization callback could not start.";
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    // Port 0 lets the system pick a free port, so a port already in use by another program does
    // not stop the sign-in.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Unexpected(cannot_start);
    // The chosen port is known only after the bind, so it is read back from the acceptor.
    auto local = acceptor.local_endpoint(ec);
    if (ec) return Unexpected(ec.message());
    CallbackListener listener{std::move(acceptor), local.port(), ""};
    listener.redirect_uri = "http://127.0.0.1:" + std::to_string(listener.port) + "/callback";
    return listener;
}

// Reads up to the first line feed and ignores what follows it, headers included. It ends as Line
// with the request line, as Empty when the peer sent nothing, or as Failed with a text. The caller
// keeps the socket alive and may answer on it afterwards.
asio::awaitable<CallbackRead> read_callback_line(tcp::socket& socket, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    // Created once, outside the loop. Its expiry does not move when a chunk arrives, so a peer
    // that sends one byte at a time gets no more time than any other.
    asio::steady_timer deadline(executor, limit);
    std::string bytes;
    std::array<char, 1024> chunk{};
    CallbackRead out;
    for (;;) {
        // Never zero, because a buffer that has reached the limit has already returned below. With
        // 7680 bytes held, 512 more are asked for rather than 1024.
        const std::size_t room = std::min(chunk.size(), REQUEST_LIMIT - bytes.size());
        auto reading = socket.async_read_some(asio::buffer(chunk.data(), room), use_tuple);
        auto waiting = deadline.async_wait(use_tuple);
        // Errors come back as values in the tuple instead of exceptions, so a failed read also
        // ends the race and is examined below.
        auto racing = std::move(reading) || std::move(waiting);
        auto raced = co_await std::move(racing);
        if (raced.index() == 1) {
            // The limit passed: nothing sent is a spare connection; a partial line is refused.
            out.kind = bytes.empty() ? CallbackRead::Kind::Empty : CallbackRead::Kind::Failed;
            out.failure = INVALID_CALLBACK;
            co_return out;
        }
        auto [ec, n] = std::get<0>(raced);
        // Appended before the error is looked at, so bytes that came with it are not lost.
        bytes.append(chunk.data(), n);
        auto lf = bytes.find('\n');
        // Looked for before the end-of-stream and size checks, so a line whose line feed is the
        // last byte allowed is still accepted.
        if (lf != std::string::npos) {
            bytes.resize(lf);
            break;
        }
        // A peer that closes or resets without sending anything is a spare connection. A reset
        // after some bytes is not covered here and falls through to the error below.
        if (ec == asio::error::eof || (ec == asio::error::connection_reset && bytes.empty())) {
            if (bytes.empty()) {
                out.kind = CallbackRead::Kind::Empty;
                co_return out;
            }
            break;  // the request line alone, then the connection closed
        }
        if (ec) {
            out.kind = CallbackRead::Kind::Failed;
            out.failure = ec.message();
            co_return out;
        }
        if (bytes.size() >= REQUEST_LIMIT) {
            out.kind = CallbackRead::Kind::Failed;
            out.failure = INVALID_CALLBACK;
            co_return out;
        }
    }
    // HTTP ends a line with a carriage return and a line feed. The line feed was cut off above,
    // and this removes the other half.
    if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    out.kind = CallbackRead::Kind::Line;
    out.line = std::move(bytes);
    co_return out;
}

// Takes the request target from a line such as "GET /callback?code=a&state=b HTTP/1.1", where the
// second token is the target, and passes it to parse_callback_query.
CallbackOutcome parse_callback_request_line(std::string_view line, std::string_view expected_state) {
    // Decoding below relies on valid UTF-8, so this check has to come first.
    if (!is_valid_utf8(line) || line.empty()) return Unexpected(std::string(INVALID_CALLBACK));
    // Tokens separated by runs of Unicode white space.
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    // Also sets the width of the character it looked at, whether or not it is white space. Both
    // loops below step by that width and so stay on character boundaries.
    auto is_space_at = [&](std::size_t at, std::size_t& width) {
        const auto [code, length] = decode_utf8_at(line, at);  // the line was checked valid above
        width = length;
        return is_unicode_white_space(code);
    };
    while (i < line.size() && tokens.size() < 2) {
        std::size_t width = 1;
        while (i < line.size() && is_space_at(i, width)) i += width;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && !is_space_at(i, width)) i += width;
        tokens.push_back(line.substr(start, i - start));
    }
    // A line with one word, or with nothing but white space, has no target.
    if (tokens.size() < 2) return Unexpected(std::string(INVALID_CALLBACK));
    return parse_callback_query(tokens[1], expected_state);
}

std::optional<CallbackUrl> parse_callback_url(std::string_view target) {
    // The target is only a path and query, so a scheme and host are put in front to let the URL
    // parser handle it. The port plays no part in the checks and is left out.
    auto url = web::parse_url("http://127.0.0.1" + std::string(target));
    if (!url) return std::nullopt;
    return CallbackUrl{std::move(url->path), std::move(url->query)};
}

// Returns the decoded value of the first piece whose decoded key equals the name; later repeats
// are ignored. For "a=b=c" the split is at the first equals sign, giving the value "b=c". A piece
// without one is a key with an empty value.
std::optional<std::string> callback_query_value(const CallbackUrl& url, std::string_view name) {
    if (!url.query) return std::nullopt;
    for (auto piece : split(*url.query, '&')) {
        if (piece.empty()) continue;
        auto equals = piece.find('=');
        std::string key(piece.substr(0, equals));
        std::string value(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
        // Plus signs become spaces before percent decoding. The other way round, an encoded plus,
        // "%2B", would first turn into a plus and then wrongly into a space.
        for (auto& c : key) c = c == '+' ? ' ' : c;
        for (auto& c : value) c = c == '+' ? ' ' : c;
        if (utf8_lossy(percent_decode(key)) == name) return utf8_lossy(percent_decode(value));
    }
    return std::nullopt;
}

CallbackOutcome parse_callback_query(std::string_view target, std::string_view expected_state) {
    auto url = parse_callback_url(target);
    if (!url) return Unexpected(std::string(INVALID_CALLBACK));
    if (url->path != "/callback") return Unexpected(std::string("Desktop authorization callback path was invalid."));
    auto state = callback_query_value(*url, "state");
    // The sizes are compared first because CRYPTO_memcmp reads the given length from both sides.
    // Its running time does not depend on where the bytes differ.
    const bool state_matches = state && state->size() == expected_state.size() &&
                               CRYPTO_memcmp(state->data(), expected_state.data(), expected_state.size()) == 0;
    if (!state_matches) return Unexpected(std::string("Desktop authorization state did not match. Sign in again."));
    // Looked at only after the state matched, so a request that does not belong to this attempt
    // gets the state message, whatever error it claims. An error also wins over a code in the same
    // query.
    if (auto error = callback_query_value(*url, "error")) {
        if (*error == "access_denied") return Unexpected(std::string("Desktop authorization was denied."));
        return Unexpected(std::string("Desktop authorization failed."));
    }
    auto code = callback_query_value(*url, "code");
    if (!code) return Unexpected(std::string("Desktop authorization callback did not include a code."));
    return CallbackCode{std::move(*code)};
}

// The title, badge, eyebrow and background are constants and go in unescaped. The message is
// escaped because it may hold text that came from the service.
std::string render_callback_page(bool success, std::string_view message) {
    const std::string_view title = success ? "Login complete" : "Login could not complete";
    const std::string_view badge = success ? "Connected" : "Action needed";
    const std::string_view eyebrow = success ? "Qova Tessel" : "Desktop auth";
    const std::string_view background = success ? "var(--success)" : "var(--brand)";
    std::string page;
    page += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>" + std::string(title) + " \u2014 Qova Tessel</title>\n";
    page += "<style>\n" + page_style(background) + "</style>\n</head>\n<body>\n<main>\n";
    // The macro is joined to the literals around it, so it must expand to a string literal.
    page += "<div class=\"brand-lockup\"><img src=\"" + data_url("image/svg+xml", callback_assets::wordmark()) +
            "\" alt=\"" TESSEL_MAKER_WEB_DOMAIN "\"></div>\n";
    page += "<span class=\"badge\">" + std::string(badge) + "</span>\n";
    page += "<p class=\"eyebrow\">" + std::string(eyebrow) + "</p>\n";
    page += "<h1>" + std::string(title) + "</h1>\n";
    page += "<p class=\"message\">" + escape_html(message) + "</p>\n";
    page += "<div class=\"actions\"><button type=\"button\" onclick=\"window.close()\">Close window</button></div>\n";
    page += "<small>If the window does not close automatically, close this tab and return to the desktop app.</small>\n";
    page += "</main>\n</body>\n</html>\n";
    return page;
}

std::string callback_response_text(bool success, std::string_view message) {
    std::string page = render_callback_page(success, message);
    std::string answer = success ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
    answer += "Content-Type: text/html; charset=utf-8\r\n";
    // The size is counted in bytes, as the header requires, so the page must be complete before
    // this line is written.
    answer += "Content-Length: " + std::to_string(page.size()) + "\r\n";
    answer += "Connection: close\r\n\r\n";
    answer += page;
    return answer;
}

asio::awaitable<void> write_callback_response(tcp::socket& socket, bool success, std::string_view message) {
    // Held in the coroutine's frame because the write uses the buffer without copying it. The
    // message view is read here, once the coroutine runs, so its text must live at least that
    // long.
    std::string answer = callback_response_text(success, message);
    auto writing = asio::async_write(socket, asio::buffer(answer), use_tuple);
    (void)co_await std::move(writing);
    // The write result is dropped: the browser may have gone away, and that does not change how
    // the sign-in ended. Shutting down the sending side marks the end of the answer, in line with
    // the "Connection: close" header.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace tessel::account
