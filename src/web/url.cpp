// The URL parser: the browser's clean-up of the text, Boost.URL's grammar, then the host and port rules of the web
// schemes. See url.h.
#include "web/url.h"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/percent_decode.h"
#include "core/utf8.h"

namespace tessel::web {
namespace {

constexpr std::array<std::string_view, 6> WEB_SCHEMES = {"http", "https", "ws", "wss", "ftp", "file"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// Characters a path, query or fragment may hold as they are; the rest is percent-encoded, as a browser does.
bool allowed_in_rest(unsigned char c, bool in_fragment) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (c == '#') return !in_fragment;  // the first one starts the fragment
    return std::string_view("\"<>\\^`{|}[]").find(char(c)) == std::string_view::npos;
}

void append_escaped(std::string& out, unsigned char c) {
    constexpr char HEX[] = "0123456789ABCDEF";
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
}

// Path, query and fragment with what the grammar refuses escaped: a "%" not followed by two hex digits stands for
// itself.
std::string escape_rest(std::string_view rest) {
    std::string out;
    bool in_fragment = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const auto c = static_cast<unsigned char>(rest[i]);
        if (c == '%') {
            const bool escape = i + 2 < rest.size() && hex_digit_value(rest[i + 1]) >= 0 &&
                                hex_digit_value(rest[i + 2]) >= 0;
            if (escape) {
                out += '%';
            } else {
                append_escaped(out, c);
            }
            continue;
        }
        if (!allowed_in_rest(c, in_fragment)) {
            append_escaped(out, c);
            continue;
        }
        if (c == '#') in_fragment = true;
        out += char(c);
    }
    return out;
}

// A number part of an IPv4 host in the forms a browser reads (decimal, 0x hex, leading-zero octal).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        const int digit = hex_digit_value(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = value * std::uint64_t(radix) + std::uint64_t(digit);
        if (value > 0xFFFFFFFFull * 256) return std::nullopt;
    }
    return value;
}

// A decoded domain: no forbidden code point, and an IPv4 address in range when its last label is a number.
bool valid_domain(const std::string& host) {
    if (host.empty() || !is_valid_utf8(host)) return false;
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7f) return false;
        if (std::string_view("#%/:<>?@[\\]^|").find(char(c)) != std::string_view::npos) return false;
    }
    std::string lowered = host;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    auto labels = split(lowered, '.');
    if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
    const std::string_view last = labels.back();
    bool numeric = !last.empty() && std::all_of(last.begin(), last.end(), is_digit);
    if (!numeric && last.size() >= 2 && last[0] == '0' && last[1] == 'x' && ipv4_number(last)) numeric = true;
    if (!numeric) return true;
    if (labels.size() > 4) return false;
    std::vector<std::uint64_t> numbers;
    for (auto label : labels) {
        auto number = ipv4_number(label);
        if (!number) return false;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return false;
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    return numbers.back() < limit;
}

bool single_dot(std::string_view s) { return s == "." || equal_nocase(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || equal_nocase(s, ".%2e") || equal_nocase(s, "%2e.") || equal_nocase(s, "%2e%2e");
}

// "/a/./b/../c" becomes "/a/c"; a dot segment at the end leaves the path ending in "/".
std::string resolve_dots(std::string_view path) {
    if (path.empty()) return "/";
    path.remove_prefix(1);
    std::vector<std::string_view> segments;
    const auto pieces = split(path, '/');
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const bool last = k + 1 == pieces.size();
        if (double_dot(pieces[k])) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.push_back("");
        } else if (single_dot(pieces[k])) {
            if (last) segments.push_back("");
        } else {
            segments.push_back(pieces[k]);
        }
    }
    std::string out = "/";
    for (std::size_t k = 0; k < segments.size(); ++k) {
        if (k > 0) out += '/';
        out += segments[k];
    }
    return out;
}

std::optional<std::uint16_t> read_port(std::string_view digits, std::string_view scheme) {
    if (digits.empty()) return default_port(scheme);
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) value = value * 10 + std::uint32_t(c - '0');
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Why an authority of a web scheme was refused: a port after the host that is not a number in range, or else
// something wrong with the host. Only asked once the address failed, to name the reason.
UrlFault authority_fault(std::string_view authority) {
    authority.remove_prefix(std::min(authority.rfind('@') + 1, authority.size()));
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return UrlFault::Invalid;
        const std::string_view after = authority.substr(close + 1);
        if (after.empty()) return UrlFault::Invalid;
        if (after.front() != ':') return UrlFault::Invalid;
        port = after.substr(1);
    } else {
        const std::size_t colon = authority.find(':');
        if (colon == std::string_view::npos) return UrlFault::Invalid;
        port = authority.substr(colon + 1);
    }
    if (!std::all_of(port.begin(), port.end(), is_digit)) return UrlFault::Port;
    return read_port(port, "") ? UrlFault::Invalid : UrlFault::Port;
}

}  // namespace

std::string WebUrl::target() const { return query ? path + "?" + *query : path; }

std::string WebUrl::host_header() const {
    return port == default_port(scheme) ? written_host : written_host + ":" + std::to_string(port);
}

std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "ftp") return 21;
    return 0;
}

Expected<WebUrl, UrlRefusal> read_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces go, then every tab and line break.
    const auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && edge(text.front())) text.remove_prefix(1);
    while (!text.empty() && edge(text.back())) text.remove_suffix(1);
    std::string cleaned;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;

    const std::size_t colon = cleaned.find(':');
    const UrlRefusal no_scheme{"", UrlFault::NoScheme};
    if (colon == std::string::npos || colon == 0 || !is_alpha(cleaned[0])) return Unexpected(no_scheme);
    std::string scheme = cleaned.substr(0, colon);
    if (!std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }))
        return Unexpected(no_scheme);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
    const auto refused = [&scheme](UrlFault fault) { return Unexpected(UrlRefusal{scheme, fault}); };
    const bool web = std::find(WEB_SCHEMES.begin(), WEB_SCHEMES.end(), scheme) != WEB_SCHEMES.end();
    const bool file = scheme == "file";

    std::string_view rest = std::string_view(cleaned).substr(colon + 1);
    if (!web) {
        // Another scheme takes any rest; nothing here reads its parts.
        WebUrl url;
        url.scheme = std::move(scheme);
        url.path = std::string(rest);
        return url;
    }

    // A web scheme: any run of slashes (either kind) leads to the authority, and backslashes in the path are
    // slashes. The rest is escaped where the grammar would refuse what a browser takes.
    std::string normalised = scheme + ":";
    std::string_view authority;
    if (!file) {
        rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
        const std::size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
        authority = rest.substr(0, authority_end);
        normalised += "//";
        // Bytes beyond ASCII in a name are escaped for the grammar and decoded again with the host.
        for (const char c : authority) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                append_escaped(normalised, static_cast<unsigned char>(c));
            } else {
                normalised += c;
            }
        }
        std::string tail(rest.substr(authority_end));
        const std::size_t path_end = std::min(tail.find_first_of("?#"), tail.size());
        std::replace(tail.begin(), tail.begin() + std::ptrdiff_t(path_end), '\\', '/');
        normalised += escape_rest(tail);
    } else {
        normalised += escape_rest(rest);
    }

    auto parsed = boost::urls::parse_uri(normalised);
    if (!parsed) return refused(authority_fault(authority));
    const boost::urls::url_view& view = *parsed;
    // The grammar may stop the authority early and take what follows as a path ("h:8a" as host "h", port "8" and
    // path "a"); the authority written here is followed by "/", "?", "#" or nothing.
    const std::string_view raw_path = view.encoded_path();
    if (view.has_authority() && !raw_path.empty() && raw_path.front() != '/')
        return refused(authority_fault(authority));

    WebUrl url;
    url.scheme = scheme;
    url.user_info = view.has_userinfo();
    url.query = view.has_query() ? std::optional<std::string>(std::string(view.encoded_query())) : std::nullopt;
    const std::string written_host(view.encoded_host());
    switch (view.host_type()) {
        case boost::urls::host_type::ipv6:
            url.host = written_host.substr(1, written_host.size() - 2);
            break;
        case boost::urls::host_type::ipvfuture:
            return refused(UrlFault::Invalid);
        default:
            url.host = percent_decode(written_host);
            if (url.host.empty() ? !file : !valid_domain(url.host)) return refused(UrlFault::Invalid);
            break;
    }
    const auto port = read_port(view.has_port() ? std::string_view(view.port()) : std::string_view(), scheme);
    if (!port) return refused(UrlFault::Port);
    url.port = *port;
    url.written_host = written_host;
    url.authority = written_host;
    if (view.has_port() && !view.port().empty()) url.authority += ":" + std::string(view.port());
    url.path = resolve_dots(std::string_view(view.encoded_path()));
    url.bare = !url.user_info && raw_path.empty() && !view.has_query() && !view.has_fragment();
    return url;
}

std::optional<WebUrl> parse_url(std::string_view text) {
    auto url = read_url(text);
    if (!url) return std::nullopt;
    return std::move(*url);
}

}  // namespace tessel::web
