// HTTPS requests under the one TLS policy, in a coroutine form (on the caller's executor) and a blocking form (on a
// private loop, for threads that may wait), and downloads to a file with progress. No redirect is followed, a
// connection carries one request, and the policy's time limit covers each exchange from the name look-up to the
// last body byte, except a download's body, which only may not stall (no byte for the policy's stall limit). Used
// by the account's desktop service client, the debug bundle upload and the updater.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/expected.h"
#include "web/tls_policy.h"

namespace tessel::web {

struct HttpHeader {
    std::string name;
    std::string value;
};

// Where a request goes.
struct HttpsAddress {
    std::string host;  // looked up and checked against the certificate: a name, or an IP address (IPv6 unbracketed)
    std::string port = "443";
    std::string host_header;  // the Host header, as the caller writes the authority
};

struct HttpsRequest {
    std::string method = "GET";
    HttpsAddress address;
    std::string target = "/";  // path and query
    // Set in this order; a later header replaces an earlier one of the same name.
    std::vector<HttpHeader> headers;
    std::string body;
    // The largest answer body (or download) read; a larger one is a body failure.
    std::uint64_t body_limit = 8 * 1024 * 1024;
};

// The step an exchange failed at, with the error the connection reported.
enum class HttpsStep { ServerName, Resolve, Connect, Handshake, Write, ReadHeader, ReadBody, File };

struct HttpsFailure {
    HttpsStep step = HttpsStep::Connect;
    boost::system::error_code error;
    bool timed_out = false;  // the time limit ran out during this step
};

struct HttpsResponse {
    unsigned status = 0;
    // The whole body, or none when it could not be read after the status arrived (body_failure says why).
    std::optional<std::string> body;
    std::optional<HttpsFailure> body_failure;
    bool success() const { return status >= 200 && status <= 299; }
};

// A request that produced no status fails with where it stopped.
using HttpsResult = Expected<HttpsResponse, HttpsFailure>;

// Bytes received so far, and the announced length when the server gave one.
struct DownloadProgress {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
};
using ProgressHandler = std::function<void(const DownloadProgress&)>;

struct HttpsDownload {
    unsigned status = 0;
    // A 2xx answer: the bytes now in the file. Any other status: nothing is written and its body is kept here.
    std::uint64_t bytes = 0;
    std::optional<std::string> error_body;
};
using DownloadResult = Expected<HttpsDownload, HttpsFailure>;

class HttpsClient {
public:
    // Loads the policy's trusted certificates once; the client may then be copied and used from any thread.
    static Expected<HttpsClient, TlsSetupError> create(const TlsPolicy& policy);

    // Runs on the calling coroutine's executor; several requests may run at once.
    boost::asio::awaitable<HttpsResult> send(HttpsRequest request) const;
    // Blocks the calling thread for at most the time limit once the request is under way.
    HttpsResult send_blocking(HttpsRequest request) const;

    // Writes a 2xx answer's body to `file` (through "<file>.part", renamed once whole, so no partial file is left
    // under the name), telling `progress` when the header arrived and after each piece. The time limit ends at the
    // header; the body fails only when no byte of it comes for the stall limit.
    boost::asio::awaitable<DownloadResult> download(HttpsRequest request, std::string file,
                                                    ProgressHandler progress = {}) const;
    DownloadResult download_blocking(HttpsRequest request, std::string file, ProgressHandler progress = {}) const;

    std::chrono::milliseconds time_limit() const { return time_limit_; }

private:
    HttpsClient(std::shared_ptr<boost::asio::ssl::context> tls, std::chrono::milliseconds time_limit,
                std::chrono::milliseconds stall_limit)
        : tls_(std::move(tls)), time_limit_(time_limit), stall_limit_(stall_limit) {}
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::chrono::milliseconds time_limit_;
    std::chrono::milliseconds stall_limit_;
};

// "413 Payload Too Large"; "599 <unknown status code>" for a number without a registered reason phrase.
std::string status_text(unsigned status);

}  // namespace tessel::web
