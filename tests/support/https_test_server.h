// A loopback HTTPS server for tests of the HTTPS client's users: certificates made by the openssl tool (a test CA,
// a server certificate for 127.0.0.1, one for another name, one from a CA nobody trusts), and a server that
// records every request and answers as the test says (a status and body, a body cut short, a body sent slowly or
// stalling half way, or no answer at all).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessel::test {

// PEM files in a private temporary folder, removed with the object.
struct TestCertificates {
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    std::string folder;
    std::string ca_file;           // the test CA: trust this one
    std::string server_cert;       // for IP 127.0.0.1 and DNS localhost, signed by the test CA
    std::string server_key;
    std::string other_name_cert;   // for DNS other.example only, signed by the test CA
    std::string other_name_key;
    std::string untrusted_cert;    // for 127.0.0.1, signed by a CA that is not the test CA
    std::string untrusted_key;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, names in their sent case
    std::string body;
};

struct ServerReply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool stall = false;          // read the request, then never answer (until the server stops)
    bool cut_body_short = false;  // announce the body's length, send 3 bytes of it and close
    // Announce the body's length and send it in pieces of a twentieth of this many bytes every 50 ms (0: at once).
    std::size_t bytes_per_second = 0;
    bool stall_body = false;  // with bytes_per_second: send the first piece, then nothing more
};

class HttpsTestServer {
public:
    HttpsTestServer(const std::string& cert_file, const std::string& key_file, ServerReply reply);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    unsigned short port() const { return port_; }
    // "https://127.0.0.1:<port><path>"
    std::string url(const std::string& path = "/v1/debug/logs") const;

    // Connections accepted so far (also those whose TLS handshake failed).
    int connections() const;
    std::vector<RecordedRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
};

}  // namespace tessel::test
