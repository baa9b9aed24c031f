// The one connect against the loopback test server: each way it can fail is reported at its step with what the
// step said (a refused connection, a certificate for another name, one from a CA nobody trusts, a host name the
// TLS layer refuses, no address of the wanted family, a handshake cut short by its limit), and a certificate for
// the host passes.
#include "web/verified_connect.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/https_test_server.h"
#include "web/tls_policy.h"

namespace tessel::web {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::HttpsTestServer;
using test::ServerReply;
using test::TestCertificates;

// Every name is at `address`.
AddressLookup always(tcp::endpoint address) {
    return [address](std::string, std::string) -> asio::awaitable<Expected<Addresses, boost::system::error_code>> {
        co_return Addresses{address};
    };
}

asio::awaitable<void> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
}

asio::awaitable<void> at_once() { co_return; }

// Only `step` is limited, and its limit has already run out when it starts.
StepLimit only_cut_short(ConnectStep step) {
    return [step](ConnectStep which) { return which == step ? at_once() : never(); };
}

tcp::endpoint loopback(unsigned short port, const char* address = "127.0.0.1") {
    return {asio::ip::make_address(address), port};
}

TEST(VerifiedConnectTest, EachFailureIsReportedAtItsStep) {
    TestCertificates certificates;
    HttpsTestServer trusted(certificates.server_cert, certificates.server_key, ServerReply{});
    HttpsTestServer other_name(certificates.other_name_cert, certificates.other_name_key, ServerReply{});
    HttpsTestServer untrusted(certificates.untrusted_cert, certificates.untrusted_key, ServerReply{});
    asio::io_context loop;
    // Takes connections (the kernel completes them) and never answers a handshake.
    tcp::acceptor silent(loop, loopback(0));
    unsigned short refusing_port = 0;
    {
        tcp::acceptor gone(loop, loopback(0));
        refusing_port = gone.local_endpoint().port();
    }
    auto tls = make_tls_context({certificates.ca_file});
    ASSERT_TRUE(tls);

    struct Case {
        const char* name;
        std::string host;
        tcp::endpoint address;
        bool ipv4_only = false;
        std::optional<ConnectStep> cut_short;  // the one limited step
        std::optional<ConnectStep> failed_at;  // none: connected
        bool timed_out = false;
        boost::system::error_code error;  // empty: not checked
        long verdict = X509_V_OK;  // the certificate check's
    };
    const Case cases[] = {
        {"a certificate for the host", "127.0.0.1", loopback(trusted.port()), false, std::nullopt, std::nullopt, false,
         {}, X509_V_OK},
        {"a certificate for the host, by name", "localhost", loopback(trusted.port()), false, std::nullopt,
         std::nullopt, false, {}, X509_V_OK},
        {"refused", "127.0.0.1", loopback(refusing_port), false, std::nullopt, ConnectStep::Connect, false,
         asio::error::connection_refused, X509_V_OK},
        {"a certificate for another name", "localhost", loopback(other_name.port()), false, std::nullopt,
         ConnectStep::Handshake, false, {}, X509_V_ERR_HOSTNAME_MISMATCH},
        {"a certificate from a CA nobody trusts", "127.0.0.1", loopback(untrusted.port()), false, std::nullopt,
         ConnectStep::Handshake, false, {}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"a name the TLS layer refuses", std::string(300, 'a'), loopback(trusted.port()), false, std::nullopt,
         ConnectStep::ServerName, false, asio::error::invalid_argument, X509_V_OK},
        {"IPv6 only where IPv4 is wanted", "localhost", loopback(trusted.port(), "::1"), true, std::nullopt,
         ConnectStep::Connect, false, asio::error::not_found, X509_V_OK},
        {"a handshake that outlasts its limit", "127.0.0.1", silent.local_endpoint(), false, ConnectStep::Handshake,
         ConnectStep::Handshake, true, {}, X509_V_OK},
        // The host check is never limited: every step that is waits on a limit that does not run out.
        {"limits that do not run out", "127.0.0.1", loopback(trusted.port()), false, ConnectStep::ServerName,
         std::nullopt, false, {}, X509_V_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::ssl::stream<tcp::socket> stream(loop, **tls);
        ConnectTarget target;
        target.host = c.host;
        target.port = std::to_string(c.address.port());
        target.resolve = always(c.address);
        target.ipv4_only = c.ipv4_only;
        if (c.cut_short) target.limit = only_cut_short(*c.cut_short);
        std::optional<Expected<tcp::endpoint, ConnectFailure>> result;
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                auto connecting = connect_verified_tls(stream, stream.next_layer(), std::move(target));
                result.emplace(co_await std::move(connecting));
            },
            asio::detached);
        loop.restart();
        loop.run();
        ASSERT_TRUE(result);
        if (!c.failed_at) {
            ASSERT_TRUE(*result) << result->error().error.message();
            EXPECT_EQ(**result, c.address);
            continue;
        }
        ASSERT_FALSE(*result);
        const ConnectFailure& failed = result->error();
        EXPECT_EQ(failed.step, *c.failed_at);
        EXPECT_EQ(failed.timed_out, c.timed_out);
        if (c.error) {
            EXPECT_EQ(failed.error, c.error) << failed.error.message();
        }
        EXPECT_EQ(SSL_get_verify_result(stream.native_handle()), c.verdict);
        if (c.verdict != X509_V_OK) {
            EXPECT_NE(failed.error.message().find("certificate verify failed"), std::string::npos);
        }
        // The address tried last, where there was one to try.
        const bool tried = failed.step == ConnectStep::Connect || failed.step == ConnectStep::Handshake;
        EXPECT_EQ(failed.address.has_value(), tried && c.error != asio::error::not_found);
    }
}

}  // namespace
}  // namespace tessel::web
