// Redaction, stamping and upload of the debug bundle that the Logs page assembles.
#include "commands/debug_bundle.h"

#include <array>
#include <cstdlib>

#include "commands/ascii_chars.h"
#include "core/app_version.h"
#include "core/host_platform.h"
#include "core/log.h"
#include "core/utf8.h"
#include "update/update_settings.h"
#include "web/https_client.h"
#include "web/https_url.h"

namespace tessel::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Both key tests lower-case the key before comparing, and looks_like_secret_key also drops
// everything but letters and digits, so an entry with a capital, underscore or hyphen would not
// match there. Keep the array size equal to the number of words: a spare slot would be an empty
// entry, which every key contains, and every named member would then be redacted.
constexpr std::array<std::string_view, 10> SECRET_KEYS = {
    "token",     "secret",     "apikey",     "password",    "streamkey",
    "passphrase", "privatekey", "accesstoken", "refreshtoken", "authorization",
};

}  // namespace

bool is_secret_key(std::string_view key) {
    const std::string lowered = ascii_lowercase(key);
    for (const std::string_view secret : SECRET_KEYS)
        if (lowered == secret) return true;
    return false;
}

// Separators are dropped before the search, so "x-access-token" becomes "xaccesstoken" and matches
// on "token". The match is a substring one and deliberately broad: "tokenCount" matches too,
// whatever its value is.
bool looks_like_secret_key(std::string_view key) {
    std::string normalised;
    for (const char c : key)
        if (is_ascii_alnum(c)) normalised += ascii_lower(c);
    for (const std::string_view secret : SECRET_KEYS)
        if (normalised.find(secret) != std::string::npos) return true;
    return false;
}

// Splits the address by hand into scheme, host and first path segment, then rebuilds it from those
// parts alone. A path of /hooks/abc?x=1 comes out as /hooks/[redacted].
std::string redact_url(std::string_view url) {
    const size_t separator = url.find("://");
    // Without a scheme separator there are no parts to tell apart, so the whole value goes.
    if (separator == std::string_view::npos) return std::string(REDACTED);
    const std::string_view scheme = url.substr(0, separator);
    const std::string_view rest = url.substr(separator + 3);
    const size_t first_slash = rest.find('/');
    std::string_view host = rest.substr(0, first_slash);
    std::string_view segment;
    // The guard matters: with no slash, first_slash is npos and adding 1 would wrap to 0. For
    // "h/ab/c" the slashes are at 1 and 4, so the segment is the 4 - 1 - 1 = 2 characters "ab".
    if (first_slash != std::string_view::npos) {
        const size_t second_slash = rest.find('/', first_slash + 1);
        segment = rest.substr(first_slash + 1, second_slash == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : second_slash - first_slash - 1);
    }
    // Beyond cutting after the first segment: a query or fragment in the host or the segment goes too, and so
    // does user information before the host.
    bool removed = false;
    // Must run before the '@' search: in "host?x=a@b" the last '@' belongs to the query, and
    // searching first would keep "b" as the host.
    if (const size_t cut = host.find_first_of("?#"); cut != std::string_view::npos) {
        host = host.substr(0, cut);
        removed = true;
    }
    // The last '@' ends the user information, so an earlier one inside it does not leave a remnant
    // in front of the host.
    if (const size_t at_sign = host.rfind('@'); at_sign != std::string_view::npos) host = host.substr(at_sign + 1);
    if (const size_t cut = segment.find_first_of("?#"); cut != std::string_view::npos) {
        segment = segment.substr(0, cut);
        removed = true;
    }
    std::string out = std::string(scheme) + "://" + std::string(host);
    // The marker follows a kept segment even when nothing came after it. With no segment it
    // appears only if a query or fragment was cut, so a bare scheme and host stay as they are.
    if (!segment.empty()) out += "/" + std::string(segment) + "/" + std::string(REDACTED);
    else if (removed) out += "/" + std::string(REDACTED);
    return out;
}

// Walks the value depth first, rebuilding arrays and objects. The key tests come before the type
// tests, so a whole object or array under a secret key is replaced without being entered.
json redact_secrets(json value, std::string_view key) {
    if (!key.empty() && (is_secret_key(key) || looks_like_secret_key(key))) return std::string(REDACTED);
    // Keys such as "auth", "session" or "credentials" hide a secret when they hold a plain value; an object under
    // them (the sign-in state) keeps what is not secret inside it.
    if (!key.empty() && !value.is_object() && !value.is_array() && !value.is_null() && is_secret_text_key(key))
        return std::string(REDACTED);
    if (value.is_string()) {
        const std::string lowered = ascii_lowercase(key);
        // An OAuth authorization code ("code" of a sign-in callback) signs a user in until it is exchanged. Numbers
        // under the key (status and error codes) stay.
        if (lowered == "code") return std::string(REDACTED);
        const std::string& text = value.get_ref<const std::string&>();
        if (lowered == "url" || lowered == "uri") return redact_url(text);
        return redact_text(text);
    }
    if (value.is_array()) {
        json out = json::array();
        // Elements have no name of their own, so their strings are judged by content through
        // redact_text, while objects among them are again judged by their own member names.
        for (json& element : value) out.push_back(redact_secrets(std::move(element), ""));
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (auto& [member, member_value] : value.items()) out[member] = redact_secrets(std::move(member_value), member);
        return out;
    }
    // Numbers, booleans and nulls under keys that passed the tests above.
    return value;
}

DebugUploadSettings debug_upload_settings_from_environment() {
    DebugUploadSettings settings;
    // The copy into a std::string supplies the terminating zero getenv needs, which a string_view
    // does not promise. A variable that is set but empty counts as unset.
    const char* url = std::getenv(std::string(DIAGNOSTICS_URL_ENV).c_str());
    settings.url = url != nullptr && *url != '\0' ? std::string(url) : update::service_origin() + "/v1/debug/logs";
    return settings;
}

namespace {

// The service's answer is small; a larger one is not read.
constexpr std::uint64_t RECEIPT_LIMIT = 64 * 1024 * 1024;

// Whole seconds are written as seconds: 15000 gives "15 s", 1500 gives "1500 ms".
std::string format_timeout(std::chrono::milliseconds timeout) {
    if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000) + " s";
    return std::to_string(timeout.count()) + " ms";
}

std::string tls_setup_text(const web::TlsSetupError& error) {
    if (error.file.empty()) return "cannot load the system's trusted certificates: " + error.reason;
    return "cannot load trusted certificates from " + error.file + ": " + error.reason;
}

// The user-information case leaves the address out of its text, since quoting it would repeat the
// credentials.
std::string url_text(web::HttpsUrlError error, const std::string& url) {
    switch (error) {
        case web::HttpsUrlError::NotHttps: return "only https addresses are allowed: " + url;
        case web::HttpsUrlError::UserInfo: return "addresses with user information are not allowed";
        case web::HttpsUrlError::Invalid: return "invalid address: " + url;
        case web::HttpsUrlError::InvalidPort: return "invalid port in address: " + url;
    }
    return "invalid address: " + url;
}

// An exchange that ended before the status arrived.
std::string failure_text(const web::HttpsFailure& failure, const web::HttpsAddress& address,
                         std::chrono::milliseconds timeout) {
    const std::string& where = address.host_header;
    // Tested first: a time-out is reported the same way whichever step it interrupted.
    if (failure.timed_out) return "request to " + where + " timed out after " + format_timeout(timeout);
    const std::string reason = failure.error.message();
    switch (failure.step) {
        case web::HttpsStep::ServerName: return "cannot set the TLS server name " + address.host;
        case web::HttpsStep::Resolve: return "cannot resolve " + address.host + ": " + reason;
        case web::HttpsStep::Connect: return "cannot connect to " + where + ": " + reason;
        case web::HttpsStep::Handshake: return "TLS handshake with " + where + " failed: " + reason;
        case web::HttpsStep::Write: return "sending the request to " + where + " failed: " + reason;
        default: return "reading the answer of " + where + " failed: " + reason;
    }
}

// For a failure after the status has arrived, while the body was still being read.
std::string body_failure_text(const web::HttpsFailure& failure, std::chrono::milliseconds timeout) {
    if (failure.timed_out) return "reading the body timed out after " + format_timeout(timeout);
    return "reading the body failed: " + failure.error.message();
}

// The service's receipt, read strictly: ok, id and receivedAt required; key optional (null when absent).
Expected<ordered_json, std::string> read_receipt(const std::string& body) {
    json parsed;
    try {
        parsed = json::parse(body);
    } catch (const json::exception& error) {
        return Unexpected(std::string(error.what()));
    }
    if (!parsed.is_object()) return Unexpected(std::string("expected a JSON object, found ") + parsed.type_name());
    // Returns null for an absent member, which keeps it distinct from a member holding JSON null.
    // The pointers point into `parsed`, so it must not change while they are in use.
    const auto member = [&](const char* name) -> const json* {
        const auto it = parsed.find(name);
        return it == parsed.end() ? nullptr : &*it;
    };
    // Built afresh in the order ok, id, receivedAt, key; other members of the answer are dropped.
    ordered_json receipt = ordered_json::object();
    const json* ok = member("ok");
    if (ok == nullptr) return Unexpected(std::string("missing field `ok`"));
    if (!ok->is_boolean()) return Unexpected(std::string("invalid type for `ok`: expected a boolean, found ") + ok->type_name());
    // Only the type is checked, so a false value is passed on to the caller.
    receipt["ok"] = ok->get<bool>();
    for (const char* name : {"id", "receivedAt"}) {
        const json* text = member(name);
        if (text == nullptr) return Unexpected("missing field `" + std::string(name) + "`");
        if (!text->is_string())
            return Unexpected("invalid type for `" + std::string(name) + "`: expected a string, found " + text->type_name());
        receipt[name] = text->get<std::string>();
    }
    const json* key = member("key");
    if (key != nullptr && !key->is_null() && !key->is_string())
        return Unexpected("invalid type for `key`: expected a string or null, found " + std::string(key->type_name()));
    receipt["key"] = key != nullptr && key->is_string() ? ordered_json(key->get<std::string>()) : ordered_json(nullptr);
    return receipt;
}

}  // namespace

// Redaction comes first, so nothing later handles the raw payload and the stamps below are not
// subject to it. Each failure returns early with its text, and the bundle is checked for shape and
// size before a client is made.
Expected<ordered_json, std::string> submit_debug_bundle(json payload, const DebugUploadSettings& settings) {
    json bundle = redact_secrets(std::move(payload), "");
    if (!bundle.is_object()) return Unexpected(std::string("Debug bundle must be a JSON object."));
    // Assignment replaces members of the same names that the payload brought along.
    bundle["app"] = "tessel";
    bundle["appName"] = APP_PRODUCT_NAME;
    bundle["appVersion"] = APP_VERSION;
    // What the program runs on, as the os facility reports it to the page.
    bundle["platform"] = HOST_PLATFORM;
    bundle["arch"] = host_arch();

    std::string text;
    try {
        // dump throws on a string that is not valid UTF-8; the catch turns that into an error
        // text.
        text = bundle.dump();  // compact; members in byte order of their keys
    } catch (const json::exception& error) {
        return Unexpected(std::string(error.what()));
    }
    // Measures the bytes that would be sent, after redaction and stamping; exactly 5,000,000 still
    // passes.
    if (text.size() > DEBUG_BUNDLE_MAX_BYTES)
        return Unexpected("Debug bundle is too large (" + std::to_string(text.size()) + " bytes; maximum is " +
                          std::to_string(DEBUG_BUNDLE_MAX_BYTES) + ").");

    auto client = web::HttpsClient::create({settings.extra_ca_file, settings.timeout});
    if (!client) return Unexpected(tls_setup_text(client.error()));
    auto url = web::parse_https_url(settings.url);
    if (!url) return Unexpected("Unable to send debug logs: " + url_text(url.error(), settings.url));
    web::HttpsRequest request;
    request.method = "POST";
    request.address = url->address;
    request.target = url->target;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(text);
    request.body_limit = RECEIPT_LIMIT;
    auto response = client->send_blocking(std::move(request));
    // No response object means that no status arrived; an error status is handled below.
    if (!response)
        return Unexpected("Unable to send debug logs: " + failure_text(response.error(), url->address, settings.timeout));

    const web::HttpsResponse& answer = response.value();
    if (!answer.success()) {
        // The error body may be any bytes, hence the lossy conversion before it joins the text.
        // One that could not be read does not hide the status.
        const std::string body = answer.body ? utf8_lossy(*answer.body) : std::string("No response body");
        return Unexpected("Debug log upload failed with " + web::status_text(answer.status) + ": " + body);
    }
    // Relies on the client filling body_failure whenever body is empty.
    if (!answer.body)
        return Unexpected("Invalid debug upload response: " + body_failure_text(*answer.body_failure, settings.timeout));
    auto receipt = read_receipt(*answer.body);
    if (!receipt) return Unexpected("Invalid debug upload response: " + receipt.error());
    // read_receipt has already ensured that id is a string, so get_ref cannot throw here.
    log::info(DEBUG_LOG_TARGET, "submitted debug logs",
              {log::field("submission_id", receipt.value()["id"].get_ref<const std::string&>())});
    return receipt;
}

}  // namespace tessel::commands
