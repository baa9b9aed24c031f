// The one HTTPS client of the account: requests to the desktop service's origin over TLS with verification always
// on, no redirects followed, and a total time limit per request (20 s) from connecting to the last body byte.
// Made by the account manager; every request of the account, the TTS client and the dashboard input goes through it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "web/https_client.h"

namespace tessel::account {

struct DesktopServiceConfig {
    // The HTTPS origin requests go to ("https://host" or "https://host:port"); fixed at build time in production.
    std::string origin;
    // A further trusted root (PEM file) beside the system's roots; tests hand in their own test CA here.
    std::string extra_ca_file;
    std::chrono::milliseconds timeout{20000};
};

// The origin the build was configured with.
DesktopServiceConfig default_desktop_service_config();

enum class HttpMethod { Get, Post };

struct HttpHeader {
    std::string name;
    std::string value;
};

struct ServiceRequest {
    HttpMethod method = HttpMethod::Get;
    std::string target;  // path and query under the origin: "/api/desktop-auth/requests"
    std::vector<HttpHeader> headers;
    std::optional<std::string> json_body;  // sent with content-type application/json
};

struct ServiceAnswer {
    unsigned status = 0;
    // None when the body could not be read whole (broken connection, the time limit, an oversized body).
    std::optional<std::string> body;
    // Why the body is missing, in the client's words.
    std::string body_failure;
    bool success() const { return status >= 200 && status <= 299; }
};

// A request that produced no answer fails with the client's description (no connection, TLS, time-out).
using ServiceResult = Expected<ServiceAnswer, std::string>;

class DesktopServiceClient {
public:
    // Fails with a text when the origin is not an https origin or the TLS context cannot be made.
    static Expected<std::shared_ptr<DesktopServiceClient>, std::string> create(DesktopServiceConfig config);
    ~DesktopServiceClient();

    // Runs on the calling coroutine's executor; safe to call from several tasks at once.
    boost::asio::awaitable<ServiceResult> send(ServiceRequest request) const;

    const std::string& origin() const;

private:
    struct Impl;
    explicit DesktopServiceClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Where the requests to an origin go ("https://host" or "https://host:port", an IPv6 host in brackets), or why the
// origin is refused: not https, an invalid port, or anything besides scheme, host and port.
Expected<web::HttpsAddress, std::string> desktop_service_address(const std::string& origin);

// The header pair of a request that carries a bearer token.
HttpHeader bearer_header(const std::string& access_token);

}  // namespace tessel::account
