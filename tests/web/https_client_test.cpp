// The HTTPS client against the loopback test server: both forms deliver the same answer, the TLS policy refuses an
// untrusted CA and a certificate for another name, the time limit ends a stalled exchange, and downloads land whole
// in their file with progress (or leave no file at all), however long a slow body takes, unless it stalls.
#include "web/https_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/https_test_server.h"
#include "web/https_url.h"

namespace tessel::web {
namespace {

using test::HttpsTestServer;
using test::ServerReply;
using test::TestCertificates;
using namespace std::chrono_literals;

// Runs real HTTPS exchanges against servers the tests start and checks both what the client
// returns and what the server saw. A test starts a server with a prepared reply, builds a request
// from that server's URL, sends it through a client made for the case, and then reads the result,
// the server's list of requests or the files on disk. One set of certificates serves the whole
// suite through a static pointer, which has to be set before a client or server is made. The
// download folder belongs to a single test.
class HttpsClientTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so the certificates outlive each fixture object;
    // client() and server() dereference the pointer without a check.
    static void SetUpTestSuite() { certificates = new TestCertificates(); }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
    }

    // Without trust in the test CA the client gets an empty file name instead of the CA's, which
    // the policy test uses to have a certificate with the right name refused.
    static HttpsClient client(std::chrono::milliseconds limit = 15s, bool trust_test_ca = true) {
        auto made = HttpsClient::create({trust_test_ca ? certificates->ca_file : std::string(), limit});
        EXPECT_TRUE(made.has_value());
        return std::move(*made);
    }
    // An empty certificate or key is replaced by the suite's own, each by itself. A caller with
    // another certificate must therefore pass its key too, or it would be paired with the wrong
    // one.
    static std::unique_ptr<HttpsTestServer> server(ServerReply reply, const std::string& cert = {},
                                                   const std::string& key = {}) {
        return std::make_unique<HttpsTestServer>(cert.empty() ? certificates->server_cert : cert,
                                                 key.empty() ? certificates->server_key : key, std::move(reply));
    }
    // A URL that does not parse records a failure without ending the test, since gtest's ASSERT
    // macros need a function returning void; the request then comes back without address or
    // target.
    static HttpsRequest request_to(const std::string& url, std::string method = "GET") {
        HttpsRequest request;
        request.method = std::move(method);
        auto parsed = parse_https_url(url);
        EXPECT_TRUE(parsed.has_value()) << url;
        if (parsed) {
            request.address = parsed->address;
            request.target = parsed->target;
        }
        return request;
    }
    // A fresh folder for downloads, removed with the fixture.
    std::filesystem::path folder() {
        // The first call makes the folder and later calls return the same one. The process id in
        // the name keeps test runs at the same time apart.
        if (folder_.empty()) {
            folder_ = std::filesystem::temp_directory_path() / ("tessel-https-" + std::to_string(::getpid()));
            std::filesystem::create_directories(folder_);
        }
        return folder_;
    }
    // Also runs after a failed ASSERT, so leftovers of a broken download do not reach the next
    // test, which uses the same folder name in this process.
    ~HttpsClientTest() override {
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    static TestCertificates* certificates;
    std::filesystem::path folder_;
};

TestCertificates* HttpsClientTest::certificates = nullptr;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a comparison with the archive fails rather than throws.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(HttpsClientTest, BothFormsSendTheRequestAndReadTheAnswer) {
    auto service = server(ServerReply{201, R"({"ok":true})"});
    HttpsRequest request = request_to(service->url("/v1/things?x=1"), "POST");
    request.headers = {{"Content-Type", "application/json"}, {"X-Extra", "1"}};
    request.body = R"({"a":1})";

    const HttpsResult blocking = client().send_blocking(request);

    boost::asio::io_context loop;
    std::optional<HttpsResult> awaited;
    // The coroutine holds references to this client, the request and the result, so they must live
    // until loop.run() returns.
    const HttpsClient coroutine_client = client();
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
            auto sending = coroutine_client.send(request);
            awaited.emplace(co_await std::move(sending));
        },
        boost::asio::detached);
    loop.run();
    ASSERT_TRUE(awaited.has_value());

    for (const HttpsResult* result : std::initializer_list<const HttpsResult*>{&blocking, &*awaited}) {
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->status, 201u);
        EXPECT_TRUE((*result)->success());
        EXPECT_EQ((*result)->body, R"({"ok":true})");
    }
    const auto requests = service->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& seen : requests) {
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/v1/things?x=1");
        EXPECT_EQ(seen.body, R"({"a":1})");
        // Name and value must match in the same header, and |= keeps an earlier match while the
        // remaining headers are read. The expected Host value includes the server's port.
        bool host = false, extra = false;
        for (const auto& [name, value] : seen.headers) {
            host |= name == "Host" && value == "127.0.0.1:" + std::to_string(service->port());
            extra |= name == "X-Extra" && value == "1";
        }
        EXPECT_TRUE(host);
        EXPECT_TRUE(extra);
    }
}

TEST_F(HttpsClientTest, ThePolicyRefusesWhatItCannotVerify) {
    struct Case {
        const char* name;
        bool trust_test_ca;
        bool other_name;  // a certificate that names other.example, not 127.0.0.1
        bool untrusted;   // a certificate from a CA nobody trusts
    };
    for (const Case c : {Case{"test CA not trusted", false, false, false}, Case{"certificate for another name", true, true, false},
                         Case{"untrusted issuer", true, false, true}}) {
        SCOPED_TRACE(c.name);
        auto service = c.other_name   ? server({}, certificates->other_name_cert, certificates->other_name_key)
                       : c.untrusted ? server({}, certificates->untrusted_cert, certificates->untrusted_key)
                                     : server({});
        const auto result = client(15s, c.trust_test_ca).send_blocking(request_to(service->url("/")));
        ASSERT_FALSE(result.has_value());
        // The refusal must come before the request is sent: the failed step is the handshake, the
        // 15 s limit has not run out, and the server has recorded nothing.
        EXPECT_EQ(result.error().step, HttpsStep::Handshake);
        EXPECT_FALSE(result.error().timed_out);
        EXPECT_TRUE(service->requests().empty());
    }
    // A CA file that does not exist fails when the client is made, before there is a connection,
    // and the error names the file.
    auto missing = HttpsClient::create({"/nonexistent/ca.pem", 15s});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().file, "/nonexistent/ca.pem");
}

TEST_F(HttpsClientTest, TheTimeLimitEndsAStalledExchange) {
    auto service = server(ServerReply{200, "{}", "application/json", true});
    const auto result = client(300ms).send_blocking(request_to(service->url("/")));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().timed_out);
    // Connecting and the handshake must finish within the 300 ms for the wait to end at this step.
    EXPECT_EQ(result.error().step, HttpsStep::ReadHeader);
}

TEST_F(HttpsClientTest, DownloadsLandWholeWithProgressOrLeaveNoFile) {
    std::string archive(200 * 1024, '\0');
    // The values repeat every 251 bytes, which does not divide the usual block sizes: a lost
    // 4096-byte block shifts the pattern by 80 places, so the comparison with the file would show
    // it.
    for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = char(i * 7 % 251);
    auto service = server(ServerReply{200, archive, "application/octet-stream"});
    const auto file = folder() / "update.tar";
    std::vector<DownloadProgress> seen;
    const auto result = client().download_blocking(request_to(service->url("/latest.tar")), file.string(),
                                                   [&](const DownloadProgress& p) { seen.push_back(p); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 200u);
    EXPECT_EQ(result->bytes, archive.size());
    EXPECT_FALSE(result->error_body.has_value());
    EXPECT_EQ(read_file(file), archive);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".part"));
    // There must be at least the report of 0 bytes at the start and one with the whole size.
    // Counts have to rise strictly, so a repeated count fails too.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().received, 0u);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].received, seen[i - 1].received);
    EXPECT_EQ(seen.back().received, archive.size());
    for (const auto& p : seen) EXPECT_EQ(p.total, archive.size());

    // An error answer writes nothing and hands its body back.
    auto missing = server(ServerReply{404, "no such release", "text/plain"});
    const auto not_found = folder() / "missing.tar";
    const auto refused = client().download_blocking(request_to(missing->url("/missing.tar")), not_found.string());
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 404u);
    EXPECT_EQ(refused->error_body, "no such release");
    EXPECT_FALSE(std::filesystem::exists(not_found));
    EXPECT_FALSE(std::filesystem::exists(not_found.string() + ".part"));

    // A body cut short fails and leaves neither the file nor its partial copy.
    ServerReply cut{200, archive, "application/octet-stream"};
    cut.cut_body_short = true;
    auto broken = server(cut);
    const auto partial = folder() / "broken.tar";
    const auto failed = client().download_blocking(request_to(broken->url("/broken.tar")), partial.string());
    ASSERT_FALSE(failed.has_value());
    // The header with status 200 arrives before the cut, so the failure belongs to the body and
    // not to an earlier step.
    EXPECT_EQ(failed.error().step, HttpsStep::ReadBody);
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_FALSE(std::filesystem::exists(partial.string() + ".part"));
}

// The time limit ends a download at its header, not during its body: a body at 50 KB/s (two seconds of it) lands
// whole through a client whose time limit is 300 ms, while one that stops sending fails after the stall limit.
TEST_F(HttpsClientTest, ASlowDownloadCompletesAndAStalledOneEnds) {
    std::string archive(100 * 1000, '\0');
    for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = char(i * 13 % 241);
    ServerReply paced{200, archive, "application/octet-stream"};
    paced.bytes_per_second = 50 * 1000;
    auto slow = server(paced);
    auto made = HttpsClient::create({certificates->ca_file, 300ms});
    ASSERT_TRUE(made.has_value());
    const auto file = folder() / "slow.tar";
    std::vector<DownloadProgress> seen;
    const auto result = made->download_blocking(request_to(slow->url("/slow.tar")), file.string(),
                                                [&](const DownloadProgress& p) { seen.push_back(p); });
    ASSERT_TRUE(result.has_value()) << "step " << int(result.error().step) << ", timed out " << result.error().timed_out;
    EXPECT_EQ(result->bytes, archive.size());
    EXPECT_EQ(read_file(file), archive);
    EXPECT_GE(seen.size(), 10u);  // the pieces as they came
    EXPECT_EQ(seen.back().received, archive.size());

    ServerReply stalling = paced;
    stalling.stall_body = true;
    auto silent = server(stalling);
    // The limits are the other way round from the client above: 15 s for the exchange up to the
    // header and 300 ms for a silent body, so a timeout this early comes from the third value.
    auto patient = HttpsClient::create({certificates->ca_file, 15s, 300ms});
    ASSERT_TRUE(patient.has_value());
    const auto stalled_file = folder() / "stalled.tar";
    const auto stalled = patient->download_blocking(request_to(silent->url("/stalled.tar")), stalled_file.string());
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error().step, HttpsStep::ReadBody);
    EXPECT_TRUE(stalled.error().timed_out);
    EXPECT_FALSE(std::filesystem::exists(stalled_file));
    EXPECT_FALSE(std::filesystem::exists(stalled_file.string() + ".part"));
}

}  // namespace
}  // namespace tessel::web
