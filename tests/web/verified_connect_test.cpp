// The one connect against the loopback test server: each way it can fail is reported at its step with what the
// step said (a refused connection, a certificate for another name, one from a CA nobody trusts, a host name the
// TLS layer refuses, no address of the wanted family, a handshake cut short by its limit), and a certificate for
// the host passes. The secure WebSocket's open words those failures its own way, and drop() ends an open at once,
// before it starts or while its handshake waits.
#include "web/verified_connect.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/https_test_server.h"
#include "web/secure_web_socket.h"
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

// The servers both tests connect to, on one loop.
class VerifiedConnectTest : public ::testing::Test {
protected:
    VerifiedConnectTest() {
        tcp::acceptor gone(loop, loopback(0));
        refusing_port = gone.local_endpoint().port();
    }

    // Runs `open` on the loop until it and all it started have ended.
    template <typename Result, typename Open>
    std::optional<Result> run(Open open) {
        std::optional<Result> result;
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                auto opening = open();
                result.emplace(co_await std::move(opening));
            },
            asio::detached);
        loop.restart();
        loop.run();
        return result;
    }

    TestCertificates certificates;
    HttpsTestServer trusted{certificates.server_cert, certificates.server_key, ServerReply{}};
    HttpsTestServer other_name{certificates.other_name_cert, certificates.other_name_key, ServerReply{}};
    HttpsTestServer untrusted{certificates.untrusted_cert, certificates.untrusted_key, ServerReply{}};
    asio::io_context loop;
    // Takes connections (the kernel completes them) and never answers a handshake.
    tcp::acceptor silent{loop, loopback(0)};
    unsigned short refusing_port = 0;  // nothing listens there any more
};

TEST_F(VerifiedConnectTest, EachFailureIsReportedAtItsStep) {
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
        auto result = run<Expected<tcp::endpoint, ConnectFailure>>(
            [&] { return connect_verified_tls(stream, stream.next_layer(), std::move(target)); });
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

enum class Drop { Never, BeforeOpen, InHandshake };

TEST_F(VerifiedConnectTest, TheSecureWebSocketWordsAFailedOpenItsOwnWay) {

    const struct {
        const char* name;
        std::string host;
        unsigned short port;
        Drop drop;
        std::string error;
        bool whole;  // the whole text, else its start (the rest is the TLS library's)
    } cases[] = {
        {"TLS passes, the server speaks no WebSocket", "127.0.0.1", trusted.port(), Drop::Never,
         "WebSocket handshake: ", false},
        {"refused", "127.0.0.1", refusing_port, Drop::Never, "error trying to connect: Connection refused", true},
        {"a certificate for another name", "localhost", other_name.port(), Drop::Never,
         "TLS error: certificate verify failed", false},
        {"dropped before the open", "127.0.0.1", trusted.port(), Drop::BeforeOpen, "connection dropped", true},
        {"dropped while the handshake waits", "127.0.0.1", silent.local_endpoint().port(), Drop::InHandshake,
         "TLS error: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = SecureWebSocket::make(loop.get_executor(), {certificates.ca_file}, 1024);
        ASSERT_TRUE(made);
        auto socket = *made;
        if (c.drop == Drop::BeforeOpen) socket->drop();
        tcp::socket accepted(loop);
        char hello = 0;
        // The first byte of the client's hello: the handshake is under way.
        if (c.drop == Drop::InHandshake)
            silent.async_accept(accepted, [&](const boost::system::error_code&) {
                accepted.async_read_some(asio::buffer(&hello, 1),
                                         [socket](const boost::system::error_code&, std::size_t) { socket->drop(); });
            });
        auto result = run<Expected<bool, std::string>>(
            [&] { return socket->open(WssAddress{c.host, std::to_string(c.port), "/"}, std::nullopt); });
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        const std::string& error = result->error();
        if (c.whole) {
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_TRUE(error.starts_with(c.error)) << error;
        }
    }
}

}  // namespace
}  // namespace tessel::web
