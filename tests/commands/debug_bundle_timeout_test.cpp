// The debug bundle's upload with its built-in 15 s limit, through the dispatcher, against a server that reads the
// request and never answers (label slow: it waits the whole 15 s).
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "command_harness.h"
#include "support/https_test_server.h"

namespace {

TEST(DebugBundleTimeout, TheBuiltInLimitEndsAStalledUploadAfterFifteenSeconds) {
    tessel::test::TestCertificates certificates;
    tessel::test::ServerReply stall;
    stall.stall = true;
    tessel::test::HttpsTestServer service(certificates.server_cert, certificates.server_key, stall);
    ::setenv("TESSEL_DIAGNOSTICS_URL", service.url().c_str(), 1);
    ::setenv("SSL_CERT_FILE", certificates.ca_file.c_str(), 1);

    tessel::test::CommandHarness harness;
    const auto started = std::chrono::steady_clock::now();
    auto reply = harness.start("submit_debug_logs", nlohmann::json{{"payload", nlohmann::json::object()}});
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto answer = reply.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error_text(), "Unable to send debug logs: request to 127.0.0.1:" + std::to_string(service.port()) +
                                       " timed out after 15 s");
    EXPECT_GE(elapsed, std::chrono::seconds(15));
    EXPECT_EQ(service.requests().size(), 1u);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("TESSEL_DIAGNOSTICS_URL");
}

}  // namespace
