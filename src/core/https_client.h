// One HTTPS request with the certificate checked against the system's trust store (and an optional extra one),
// the host name verified, and one time limit over the whole exchange (name look-up to the last body byte).
// Used by the debug bundle upload; the caller runs it where blocking is allowed (the command blocking pool).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.h"

namespace tessel::https {

struct Request {
    std::string method = "POST";
    std::string url;  // "https://host[:port]/path"; any other scheme is refused
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct Options {
    std::chrono::milliseconds timeout{15000};
    // PEM file of further trusted certificates, used beside the system's; empty for the system's alone.
    std::string extra_ca_file;
};

struct Response {
    unsigned status = 0;
    // The whole body, or nothing when it could not be read after the status line arrived (body_error says why).
    std::optional<std::string> body;
    std::string body_error;
};

// A client: the trust store loaded once, requests sent one at a time by whoever holds it.
class Client {
public:
    // Fails with the reason when the trusted certificates cannot be loaded.
    static Expected<Client, std::string> create(const Options& options);

    // Fails with the client's error text when no status arrived (an address that is not https, no connection,
    // a certificate that does not verify, the time limit).
    Expected<Response, std::string> send(const Request& request) const;

private:
    struct Tls;
    Client(std::shared_ptr<Tls> tls, std::chrono::milliseconds timeout) : tls_(std::move(tls)), timeout_(timeout) {}
    std::shared_ptr<Tls> tls_;
    std::chrono::milliseconds timeout_;
};

// "413 Payload Too Large"; "599 <unknown status code>" for a number without a standard reason phrase.
std::string status_text(unsigned status);

}  // namespace tessel::https
