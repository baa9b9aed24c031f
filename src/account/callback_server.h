// The loopback end of a browser sign-in: the listener on 127.0.0.1, reading the one callback request's target,
// checking its path, state, error and code, and the HTML result page written back to the browser.
// Called by the sign-in flow only; nothing here is shared between tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/expected.h"

namespace tessel::account {

struct CallbackListener {
    boost::asio::ip::tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::string redirect_uri;  // "http://127.0.0.1:<port>/callback"
};

// Binds 127.0.0.1 with a port the system chooses. Fails with "The desktop authorization callback could not start."
// or, when the bound port cannot be read back, the system's description.
Expected<CallbackListener, std::string> open_callback_listener(const boost::asio::any_io_executor& executor);

// The authorization code the callback delivered (possibly empty).
struct CallbackCode {
    std::string code;
};
using CallbackOutcome = Expected<CallbackCode, std::string>;

// What one accepted connection sent before its request line ended.
struct CallbackRead {
    enum class Kind { Empty, Line, Failed };
    Kind kind = Kind::Empty;
    std::string line;     // Line: the request line without CR LF
    std::string failure;  // Failed: the text for the browser and the user
};

// Reads up to the first line feed, at most 8192 bytes, within `limit`. A connection that sends nothing before it
// closes or the limit passes is Empty (a browser's spare connection); a line cut by the limit or too long fails.
boost::asio::awaitable<CallbackRead> read_callback_line(boost::asio::ip::tcp::socket& socket,
                                                        std::chrono::milliseconds limit);

// The outcome of a request line: method (not examined) and target.
CallbackOutcome parse_callback_request_line(std::string_view line, std::string_view expected_state);

// The checks of a request target in their order: URL, path "/callback", state, error, code.
CallbackOutcome parse_callback_query(std::string_view target, std::string_view expected_state);

// The target as the URL parser sees it after "http://127.0.0.1": its path (dot segments resolved) and raw query.
struct CallbackUrl {
    std::string path;
    std::optional<std::string> query;
};
std::optional<CallbackUrl> parse_callback_url(std::string_view target);

// The decoded value of the first form-urlencoded pair of the query named `name`.
std::optional<std::string> callback_query_value(const CallbackUrl& url, std::string_view name);

std::string render_callback_page(bool success, std::string_view message);
// The HTTP answer: status line, the three headers, the page.
std::string callback_response_text(bool success, std::string_view message);
// Writes the whole answer and shuts the sending side down; errors are dropped.
boost::asio::awaitable<void> write_callback_response(boost::asio::ip::tcp::socket& socket, bool success,
                                                     std::string_view message);

}  // namespace tessel::account
