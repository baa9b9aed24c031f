// The loopback HTTPS server as a program, for suites outside C++ (the front-end's run against the real core):
// it makes the test certificates, answers every request with 200 and a diagnostics receipt, and prints one JSON
// line {"url": ..., "ca": ..., "cert": ..., "key": ...} (the test CA, and the server's certificate and key for a
// server of the suite's own). Each line read from standard input is answered with one JSON line listing the
// requests so far ({method, target, headers, body}); the end of input ends it and removes the certificates.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/https_test_server.h"

int main() {
    tessel::test::TestCertificates certificates;
    tessel::test::ServerReply reply;
    reply.body = R"({"ok":true,"id":"dbg-loopback-1","receivedAt":"2026-01-01T00:00:00Z","key":null})";
    tessel::test::HttpsTestServer server(certificates.server_cert, certificates.server_key, reply);
    std::cout << nlohmann::json{{"url", server.url()}, {"ca", certificates.ca_file},
                                 {"cert", certificates.server_cert}, {"key", certificates.server_key}}.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        auto list = nlohmann::json::array();
        for (const auto& request : server.requests()) {
            auto headers = nlohmann::json::object();
            for (const auto& [name, value] : request.headers) headers[name] = value;
            list.push_back({{"method", request.method}, {"target", request.target}, {"headers", headers},
                            {"body", request.body}});
        }
        std::cout << list.dump() << std::endl;
    }
    return 0;
}
