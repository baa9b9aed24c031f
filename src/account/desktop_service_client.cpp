// The desktop service's client over the web kit's HTTPS requests. See desktop_service_client.h.
#include "account/desktop_service_client.h"

#include "web/https_client.h"
#include "web/https_url.h"

namespace tessel::account {

namespace asio = boost::asio;

namespace {

// An answer body larger than this is not read (no answer of the service comes near it).
constexpr std::uint64_t BODY_LIMIT = 8 * 1024 * 1024;

// Builds the text for both failure paths of send: no answer at all, and an answer whose body broke
// off. A timeout wins over the step at which it happened.
std::string transport_text(const web::HttpsFailure& failure, const std::string& host) {
    if (failure.timed_out) return "error sending request: operation timed out";
    std::string_view step;
    switch (failure.step) {
        case web::HttpsStep::ServerName:
            // Returns directly, without the system's message; the host decides between the address
            // and the name wording.
            return web::is_ip_literal(host) ? "error sending request: invalid server address"
                                            : "error sending request: invalid server name";
        case web::HttpsStep::Resolve: step = "dns error"; break;
        // TCP connection and TLS handshake failures share one wording, so only the appended system
        // message tells them apart.
        case web::HttpsStep::Connect:
        case web::HttpsStep::Handshake: step = "error trying to connect"; break;
        case web::HttpsStep::Write: step = "error writing request"; break;
        case web::HttpsStep::ReadBody: step = "error reading response body"; break;
        default: step = "error reading response"; break;
    }
    return "error sending request: " + std::string(step) + ": " + failure.error.message();
}

}  // namespace

// Names the two specific mistakes, wrong scheme and bad port, before the general message. That
// last one also covers a URL which parses but is more than an origin, such as one with a path.
Expected<web::HttpsAddress, std::string> desktop_service_address(const std::string& origin) {
    auto url = web::parse_https_url(origin);
    if (!url && url.error() == web::HttpsUrlError::NotHttps)
        return Unexpected("the desktop service origin must be an https origin: " + origin);
    if (!url && url.error() == web::HttpsUrlError::InvalidPort)
        return Unexpected("the desktop service origin has an invalid port: " + origin);
    if (!url || !url->origin) return Unexpected("the desktop service origin must be scheme, host and port only: " + origin);
    return url->address;
}

// Built once in create and only read afterwards. The member order matters, because create fills
// the struct by position.
struct DesktopServiceClient::Impl {
    DesktopServiceConfig config;
    web::HttpsAddress address;
    web::HttpsClient https;
};

DesktopServiceConfig default_desktop_service_config() {
    DesktopServiceConfig config;
    config.origin = TESSEL_DESKTOP_SERVICE_ORIGIN;
    return config;
}

// send adds no authorization of its own, so a request that needs it must carry this header in its
// header list.
HttpHeader bearer_header(const std::string& access_token) { return {"Authorization", "Bearer " + access_token}; }

// Validates the origin before setting up TLS, so a bad origin is reported without loading
// certificates. No client exists unless both steps succeed.
Expected<std::shared_ptr<DesktopServiceClient>, std::string> DesktopServiceClient::create(DesktopServiceConfig config) {
    auto address = desktop_service_address(config.origin);
    if (!address) return Unexpected(std::move(address).error());
    auto https = web::HttpsClient::create({config.extra_ca_file, config.timeout});
    if (!https) {
        const web::TlsSetupError& error = https.error();
        // An empty file name marks a failure with the system's roots; otherwise the named file is
        // at fault.
        if (error.file.empty()) return Unexpected("could not load the system's certificate roots: " + error.reason);
        return Unexpected("could not load " + error.file + ": " + error.reason);
    }
    // config is moved from here, so the TLS setup and its error handling have to come earlier.
    auto impl = std::unique_ptr<Impl>(new Impl{std::move(config), std::move(*address), std::move(*https)});
    return std::shared_ptr<DesktopServiceClient>(new DesktopServiceClient(std::move(impl)));
}

DesktopServiceClient::DesktopServiceClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
DesktopServiceClient::~DesktopServiceClient() = default;

const std::string& DesktopServiceClient::origin() const { return impl_->config.origin; }

asio::awaitable<ServiceResult> DesktopServiceClient::send(ServiceRequest request) const {
    web::HttpsRequest exchange;
    exchange.method = request.method == HttpMethod::Post ? "POST" : "GET";
    exchange.address = impl_->address;
    exchange.target = std::move(request.target);
    exchange.headers = {{"Accept", "*/*"}, {"Connection", "close"}};
    // The caller's headers follow the two fixed ones and do not replace them.
    for (auto& header : request.headers) exchange.headers.push_back({std::move(header.name), std::move(header.value)});
    // Content-Type is sent only with a body, so a request without one carries neither.
    if (request.json_body) {
        exchange.headers.push_back({"Content-Type", "application/json"});
        exchange.body = std::move(*request.json_body);
    }
    exchange.body_limit = BODY_LIMIT;
    auto sending = impl_->https.send(std::move(exchange));
    auto sent = co_await std::move(sending);
    // Unexpected means no usable status was received. A non-success status is still a normal
    // answer, which callers judge through success().
    if (!sent) co_return Unexpected(transport_text(sent.error(), impl_->address.host));

    ServiceAnswer answer;
    answer.status = sent->status;
    answer.body = std::move(sent->body);
    // A body failure keeps the status, so callers can still tell a refusal from a success and must
    // test body before using it.
    if (sent->body_failure) answer.body_failure = transport_text(*sent->body_failure, impl_->address.host);
    co_return answer;
}

}  // namespace tessel::account
