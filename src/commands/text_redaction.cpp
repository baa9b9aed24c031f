// The debug bundle's rules for secrets written inside free text (log lines, error texts, names): key=value and
// key: value pairs under secret-like keys, JSON members inside text, bearer and basic credentials, cookies, JWTs,
// PEM private keys, and addresses' user information, query, fragment and secret-looking path segments.
// Called by redact_secrets (debug_bundle.cpp) for every text value that is not an address member.
#include <algorithm>
#include <array>
#include <optional>

#include "commands/ascii_chars.h"
#include "commands/debug_bundle.h"
#include "core/utf8.h"
#include "core/white_space.h"

namespace tessel::commands {

namespace {

// Words that make a key secret wherever they stand in it ("x-api-key", "passwordHash", "client_secret").
constexpr std::array<std::string_view, 14> SECRET_WORDS = {
    "token",      "secret",     "apikey",      "password",     "streamkey",     "passphrase", "privatekey",
    "accesstoken", "refreshtoken", "authorization", "credential", "passwd",     "cookie",     "signature",
};
// Keys too short or too common to match inside longer ones, secret when they are the whole key.
constexpr std::array<std::string_view, 8> SECRET_WHOLE_KEYS = {
    "auth", "bearer", "credentials", "pwd", "session", "sessionid", "sid", "pass",
};
// Authorization schemes whose credential follows them after white space.
constexpr std::array<std::string_view, 3> AUTH_SCHEMES = {"bearer", "basic", "token"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }
bool is_base64url_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
bool is_credential_char(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// A character a value's word can start with: ASCII letters, digits and the credential signs, any non-ASCII byte.
bool starts_word(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-' || c == '+' || c == '/' || c == '~' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

std::string normalised_key(std::string_view key) {
    std::string out;
    for (const char c : key)
        if (is_ascii_alnum(c)) out += ascii_lower(c);
    return out;
}

bool starts_with_ignoring_case(std::string_view text, size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (ascii_lower(text[at + i]) != word[i]) return false;
    return true;
}

// The code point at `at` and its length in bytes; a byte that starts no valid sequence counts as itself.
std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t at) {
    const auto [code, length] = decode_utf8_at(text, at);
    if (length == 0) return {static_cast<unsigned char>(text[at]), 1};
    return {code, length};
}

// Where an unquoted secret that starts at `from` ends: white space, a double quote, ampersand, apostrophe or
// comma; inside JSON also a closing brace or bracket.
size_t secret_end(std::string_view text, size_t from, bool in_json) {
    size_t at = from;
    while (at < text.size()) {
        const auto [code, length] = code_point_at(text, at);
        if (is_unicode_white_space(code) || code == '"' || code == '&' || code == '\'' || code == ',') break;
        if (in_json && (code == '}' || code == ']')) break;
        at += length;
    }
    return at;
}

bool is_redacted_at(std::string_view text, size_t at) { return text.substr(at, REDACTED.size()) == REDACTED; }

// Where a credential after an authorization scheme ends: where secret_end says, or at a ":" (not "://") or an
// "=" (not base64 padding at the word's end) that starts another pair.
size_t credential_end(std::string_view text, size_t from, bool in_json) {
    const size_t end = secret_end(text, from, in_json);
    for (size_t at = from; at < end; ++at) {
        if (text[at] == ':' && text.substr(at, 3) != "://") return at;
        if (text[at] != '=') continue;
        // Padding runs to the word's end; "=" before anything else, or before a quote, starts a pair.
        const size_t after = std::min(text.find_first_not_of('=', at), text.size());
        if (after < end || (after < text.size() && (text[after] == '"' || text[after] == '\''))) return at;
    }
    return end;
}

// Where an unquoted value of a pair ends: where secret_end says, or at an "=" or ":" (not "://") that starts
// another pair, so that redacting one value never hides the next pair from the scan.
size_t pair_value_end(std::string_view text, size_t from, bool in_json) {
    const size_t end = secret_end(text, from, in_json);
    for (size_t at = from; at < end; ++at) {
        if (text[at] == '=') return at;
        if (text[at] == ':' && text.substr(at, 3) != "://") return at;
    }
    return end;
}

// Replaces [from, to) by the marker and answers where scanning goes on.
size_t redact_range(std::string& text, size_t from, size_t to) {
    if (is_redacted_at(text, from) && to - from == REDACTED.size()) return to;
    text.replace(from, to - from, REDACTED);
    return from + REDACTED.size();
}

// The end of a quoted text whose opening quote `quote` (one character, or a backslash and a quote for JSON
// written inside a JSON text) ends at `from`; npos when it is never closed.
size_t closing_quote(std::string_view text, size_t from, std::string_view quote) {
    for (size_t at = from; at < text.size(); ++at) {
        if (text.substr(at, quote.size()) == quote) return at;
        if (text[at] == '\\' && quote.size() == 1) ++at;  // an escaped character inside the quotes
    }
    return std::string_view::npos;
}

// The end of the bracketed value opened at `open`: the matching bracket, strings skipped; the text's end if none.
size_t bracket_end(std::string_view text, size_t open) {
    int depth = 0;
    for (size_t at = open; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            const size_t close = closing_quote(text, at + 1, "\"");
            if (close == std::string_view::npos) return text.size();
            at = close;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return at + 1;
        }
    }
    return text.size();
}

// "-----BEGIN ... PRIVATE KEY-----" blocks lose their body.
std::string redact_private_keys(std::string text) {
    static constexpr std::string_view BEGIN = "-----BEGIN ";
    static constexpr std::string_view HEADER_END = "PRIVATE KEY-----";
    size_t search = 0;
    while ((search = text.find(BEGIN, search)) != std::string::npos) {
        const size_t header_end = text.find(HEADER_END, search);
        const size_t line_end = text.find('\n', search);
        if (header_end == std::string::npos || (line_end != std::string::npos && header_end > line_end)) {
            search += BEGIN.size();
            continue;
        }
        const size_t body = header_end + HEADER_END.size();
        const size_t end = std::min(text.find("-----END", body), text.size());
        search = redact_range(text, body, end);
    }
    return text;
}

// JSON web tokens: "eyJ" and three base64url parts joined by dots.
std::string redact_jwts(std::string text) {
    size_t search = 0;
    while ((search = text.find("eyJ", search)) != std::string::npos) {
        if (search > 0 && is_base64url_char(text[search - 1])) {
            search += 3;
            continue;
        }
        size_t at = search;
        int dots = 0;
        while (at < text.size() && (is_base64url_char(text[at]) || (text[at] == '.' && dots < 2))) {
            if (text[at] == '.') ++dots;
            ++at;
        }
        if (dots == 2) search = redact_range(text, search, at);
        else search = at;
    }
    return text;
}

struct Key {
    std::string_view name;
    size_t start;             // where the key (or its opening quote) starts
    std::string_view quote;   // "" for a bare key, else the quote character
};

// The key that ends just before `separator` (after optional blanks): a run of key characters, or a quoted key.
std::optional<Key> key_before(std::string_view text, size_t separator) {
    size_t end = separator;
    while (end > 0 && is_blank(text[end - 1])) --end;
    if (end == 0) return std::nullopt;
    const char last = text[end - 1];
    if (last == '"' || last == '\'') {
        // A quoted key; a closing quote escaped as in JSON written inside JSON ("\"secret\":") ends it too.
        const std::string_view quote = last == '"' ? "\"" : "'";
        size_t close = end - 1;
        if (close > 0 && text[close - 1] == '\\') --close;
        if (close == 0) return std::nullopt;
        const size_t open = text.rfind(quote, close - 1);
        if (open == std::string_view::npos) return std::nullopt;
        return Key{text.substr(open + 1, close - open - 1), open, quote};
    }
    size_t start = end;
    while (start > 0 && is_key_char(text[start - 1])) --start;
    if (start == end) return std::nullopt;
    return Key{text.substr(start, end - start), start, ""};
}

bool is_cookie_key(std::string_view key) {
    const std::string name = normalised_key(key);
    return name == "cookie" || name == "setcookie";
}

}  // namespace

bool is_secret_text_key(std::string_view key) {
    const std::string name = normalised_key(key);
    if (name.empty()) return false;
    for (const std::string_view word : SECRET_WORDS)
        if (name.find(word) != std::string::npos) return true;
    for (const std::string_view word : SECRET_WHOLE_KEYS)
        if (name == word) return true;
    return false;
}

namespace {

// The value of one secret key=value or key: value pair, starting at `value` (blanks after the separator
// skipped); answers where scanning goes on.
size_t redact_value(std::string& text, size_t value, const Key& key, char separator, bool continued) {
    const bool in_json = !key.quote.empty();
    const size_t original_value = value;
    if (value >= text.size()) {
        // "token=" at the end: the marker shows a value was there.
        if (separator == '=' && !continued) text += REDACTED;
        return text.size();
    }
    // A quoted value: its contents.
    for (const std::string_view quote : {std::string_view("\\\""), std::string_view("\""), std::string_view("'")}) {
        if (text.compare(value, quote.size(), quote) != 0) continue;
        const size_t inside = value + quote.size();
        const size_t close = closing_quote(text, inside, quote);
        if (close == std::string::npos) return redact_range(text, inside, pair_value_end(text, inside, in_json));
        const size_t after = redact_range(text, inside, close) + quote.size();
        // A quote with a word right after it opened that word rather than closed this value (an opening quote
        // left alone earlier in the text ran up to "secret='x'"): the word goes as well.
        if (after < text.size() && starts_word(text[after]))
            return redact_range(text, after, pair_value_end(text, after, in_json));
        return after;
    }
    // A JSON object or array under a secret key goes whole.
    if (in_json && (text[value] == '{' || text[value] == '[')) return redact_range(text, value, bracket_end(text, value));
    // "Authorization: Bearer <credential>": the scheme stays readable (a scheme word after a scheme word too).
    for (bool scheme_found = true; scheme_found;) {
        scheme_found = false;
        for (const std::string_view scheme : AUTH_SCHEMES) {
            const size_t after = value + scheme.size();
            if (!starts_with_ignoring_case(text, value, scheme) || after >= text.size() || !is_blank(text[after]))
                continue;
            size_t credential = after;
            while (credential < text.size() && is_blank(text[credential])) ++credential;
            if (credential >= text.size()) break;
            value = credential;
            scheme_found = true;
            break;
        }
        // A credential is one word, padding and all ("dXNlcjpwYXNz=="), up to a pair that follows it.
        if (!scheme_found && value != original_value) {
            // A quoted credential ("token= Bearer \"k9X2\""): its contents, as a bare quoted one's.
            if (text[value] == '"' || text[value] == '\'') ++value;
            return redact_range(text, value, credential_end(text, value, in_json));
        }
    }
    const size_t end = pair_value_end(text, value, in_json);
    // "token: " with nothing after it says no secret; "[redacted]=" after a cut value has nothing more to hide.
    if (end == value && (separator != '=' || continued)) return value;
    return redact_range(text, value, end);
}

// "Cookie: a=1; b=2": every value of the header line; answers where the last value ended.
size_t redact_cookie_values(std::string& text, size_t from) {
    size_t at = from;
    for (;;) {
        const size_t line_end = std::min(text.find_first_of("\r\n", at), text.size());
        size_t name = at;
        while (name < line_end && is_blank(text[name])) ++name;
        size_t equals = name;
        while (equals < line_end && text[equals] != '=' && text[equals] != ';' && !is_blank(text[equals])) ++equals;
        if (equals >= line_end || text[equals] != '=' || equals == name) return at;
        size_t value_end = equals + 1;
        while (value_end < line_end && text[value_end] != ';' && !is_blank(text[value_end])) ++value_end;
        at = redact_range(text, equals + 1, value_end);
        if (at < text.size() && text[at] == ';') ++at;
        else return at;
    }
}

// Every key=value and key: value pair (quoted keys included) whose key names a secret.
std::string redact_pairs(std::string text) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t separator = text.find_first_of("=:", at);
        if (separator == std::string::npos) break;
        const char kind = text[separator];
        at = separator + 1;
        if (kind == ':' && text.compare(separator, 3, "://") == 0) continue;  // an address's scheme
        // A pair right after a redacted value ("[redacted]: x", "[redacted]=x") continues what was cut there.
        size_t key_end = separator;
        while (key_end > 0 && is_blank(text[key_end - 1])) --key_end;
        const bool continued = key_end >= REDACTED.size() && is_redacted_at(text, key_end - REDACTED.size());
        std::optional<Key> key = key_before(text, separator);
        // So does a pair whose quoted key is itself a cut value ("[redacted]":"...").
        const bool continued_quoted = key && !key->quote.empty() && key->name == REDACTED;
        if (!key && !continued) continue;
        if (!key) key = Key{"", separator, ""};
        size_t value = separator + 1;
        while (value < text.size() && is_blank(text[value])) ++value;
        if (kind == ':' && is_cookie_key(key->name)) {
            at = redact_cookie_values(text, value);
            continue;
        }
        if (!continued && !continued_quoted && !is_secret_text_key(key->name)) continue;
        at = redact_value(text, value, *key, kind, continued || continued_quoted);
    }
    return text;
}

// A credential after "Bearer" or "Basic" standing on its own ("sent Bearer abc.def", "Bearer 'k9X2'").
std::string redact_bare_credentials(std::string text) {
    for (size_t at = 0; at < text.size(); ++at) {
        if (at > 0 && is_ascii_alnum(text[at - 1])) continue;
        const bool bearer = starts_with_ignoring_case(text, at, "bearer");
        const bool basic = !bearer && starts_with_ignoring_case(text, at, "basic");
        if (!bearer && !basic) continue;
        size_t credential = at + (bearer ? 6 : 5);
        if (credential >= text.size() || !is_blank(text[credential])) continue;
        while (credential < text.size() && is_blank(text[credential])) ++credential;
        if (bearer && credential < text.size() && (text[credential] == '"' || text[credential] == '\'')) ++credential;
        if (is_redacted_at(text, credential)) continue;
        size_t end = credential;
        if (bearer) {
            // A bearer credential is whatever word follows, signs and all ("abc%21def!x").
            end = secret_end(text, credential, false);
        } else {
            while (end < text.size() && is_credential_char(text[end])) ++end;
        }
        const std::string_view word = std::string_view(text).substr(credential, end - credential);
        if (word.empty()) continue;
        // "bearer Bearer k9X2": a scheme word after a scheme word is the scheme of what follows, not its credential.
        if ((word.size() == 6 && starts_with_ignoring_case(word, 0, "bearer")) ||
            (word.size() == 5 && starts_with_ignoring_case(word, 0, "basic")))
            continue;
        // Both are ordinary words too ("the bearer of news", "Basic mode"): a short bearer word of lower-case
        // letters only is a word; a basic credential reads as base64 ("dXNlcjpwYXNz").
        if (bearer && word.size() < 8 &&
            std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
            continue;
        if (basic && (word.size() < 8 || word.size() % 4 != 0 ||
                      std::none_of(word.begin() + 1, word.end(), [](char c) {
                          return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || c == '=' || c == '+' || c == '/';
                      })))
            continue;
        at = redact_range(text, credential, end) - 1;
    }
    return text;
}

// A path segment that reads as a generated secret: at least 16 base64url characters, letters and digits both.
bool looks_like_secret_segment(std::string_view segment) {
    if (segment.size() < 16) return false;
    bool letter = false;
    bool digit = false;
    for (const char c : segment) {
        if (!is_base64url_char(c)) return false;
        if (is_ascii_digit(c)) digit = true;
        else if (is_ascii_alnum(c)) letter = true;
    }
    return letter && digit;
}

bool contains_ignoring_case(std::string_view text, std::string_view word) {
    for (size_t at = 0; at + word.size() <= text.size(); ++at)
        if (starts_with_ignoring_case(text, at, word)) return true;
    return false;
}

// One address without its scheme: user information, query and fragment go; so does every path segment after the
// first of a web hook's address, and any segment that reads as a generated secret.
std::string redact_address(std::string address) {
    const size_t authority_end = std::min(address.find_first_of("/?#"), address.size());
    const size_t at_sign = address.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    size_t path = authority_end;
    if (at_sign != std::string::npos && at_sign < authority_end) {
        address.replace(0, at_sign, REDACTED);
        path = path - at_sign + REDACTED.size();
    }
    if (const size_t query = address.find('?'); query != std::string::npos) {
        const size_t fragment = address.find('#', query);
        address.replace(query + 1, (fragment == std::string::npos ? address.size() : fragment) - query - 1,
                        REDACTED);
    }
    if (const size_t fragment = address.find('#'); fragment != std::string::npos)
        address.replace(fragment + 1, std::string::npos, REDACTED);
    size_t path_end = std::min(address.find_first_of("?#", path), address.size());
    if (path >= path_end) return address;
    // Web hooks carry their secret in the path ("https://hooks.example/services/T0/B0/<secret>"): everything
    // after the first segment goes as one.
    if (contains_ignoring_case(std::string_view(address).substr(0, path_end), "hook")) {
        const size_t second = address.find('/', path + 1);
        if (second != std::string::npos && second + 1 < path_end)
            address.replace(second + 1, path_end - second - 1, REDACTED);
        return address;
    }
    size_t segment = path + 1;
    while (segment < path_end) {
        const size_t end = std::min(address.find('/', segment), path_end);
        if (looks_like_secret_segment(std::string_view(address).substr(segment, end - segment))) {
            address.replace(segment, end - segment, REDACTED);
            path_end = path_end - (end - segment) + REDACTED.size();
            segment += REDACTED.size() + 1;
        } else {
            segment = end + 1;
        }
    }
    return address;
}

// Every address "scheme://..." in the text, through redact_address.
std::string redact_addresses(std::string text) {
    size_t search = 0;
    while ((search = text.find("://", search)) != std::string::npos) {
        size_t scheme_start = search;
        while (scheme_start > 0 && (is_ascii_alnum(text[scheme_start - 1]) || text[scheme_start - 1] == '+' ||
                                    text[scheme_start - 1] == '-' || text[scheme_start - 1] == '.'))
            --scheme_start;
        const size_t rest = search + 3;
        if (scheme_start == search) {
            search = rest;
            continue;
        }
        // The address ends at white space or a character that cannot stand in one unescaped.
        size_t end = rest;
        while (end < text.size()) {
            const auto [code, length] = code_point_at(text, end);
            if (is_unicode_white_space(code) || code == '"' || code == '\'' || code == '<' || code == '>') break;
            end += length;
        }
        const std::string address = redact_address(text.substr(rest, end - rest));
        text.replace(rest, end - rest, address);
        search = rest + address.size();
    }
    return text;
}

}  // namespace

std::string redact_text(std::string_view input) {
    std::string text = redact_private_keys(std::string(input));
    text = redact_jwts(std::move(text));
    text = redact_pairs(std::move(text));
    text = redact_bare_credentials(std::move(text));
    return redact_addresses(std::move(text));
}

}  // namespace tessel::commands
