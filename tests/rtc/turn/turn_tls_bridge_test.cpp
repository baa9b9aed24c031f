// The loopback bridge of "turns:" relays with a plain TCP client in the WebRTC stack's place: messages carried to
// a TLS relay of the test CA and back (ChannelData padded on the wire), a relay whose certificate is refused logged
// with the agent's role and the stack's connection closed, and no more than 8 connections at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "async/executor.h"
#include "core/log.h"
#include "rtc/turn/turn_test_peers.h"
#include "rtc/turn/turn_tls_bridge.h"
#include "support/eventually.h"
#include "support/https_test_server.h"
#include "support/manual_clock.h"
#include "web/tls_policy.h"

namespace tessel::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The stack's side: a blocking TCP connection to the bridge.
class StackClient {
public:
    // The kernel completes the TCP handshake, so a successful connect only shows that the bridge
    // listens on loopback, not that it has taken or will keep the connection. A failure is stored
    // for the test to check.
    explicit StackClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~StackClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL keeps a send on a connection the bridge already closed from killing the test
    // process with SIGPIPE. The result is dropped, so lost bytes show up as a short read.
    void write(const Bytes& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Up to `count` bytes within `limit`; fewer when the bridge closed the connection first.
    Bytes read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        Bytes out;
        // One deadline covers the whole call: each poll gets only the time left, so bytes that
        // trickle in cannot extend the limit.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd fd{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t chunk[512];
            // Capped at what is still wanted, so bytes beyond `count` stay in the socket for the
            // next read.
            const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - out.size()), 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as ended. Running out of time leaves the loop earlier, without setting the flag.
            if (n <= 0) {
                ended_ = true;
                break;
            }
            out.insert(out.end(), chunk, chunk + n);
        }
        return out;
    }
    // Whether the bridge closed the connection within `limit`.
    bool closed_by_bridge(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // A byte that arrives is consumed and gives false even if a close follows it. Once seen,
        // an end is remembered for later calls.
        read(1, limit);
        return ended_;
    }

private:
    int fd_;
    bool connected_ = false;
    bool ended_ = false;
};

class TurnTlsBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_console(false);
        // The log is shared by the whole process, so entries of an earlier test could otherwise
        // satisfy logged().
        log::clear_logs();
        auto made = web::make_tls_context({certificates_.ca_file});
        ASSERT_TRUE(made);
        tls_ = *made;
    }

    std::shared_ptr<TurnTlsBridge> start(std::uint16_t relay_port, std::shared_ptr<async::Clock> clock = async::steady_clock()) {
        auto started = TurnTlsBridge::start(
            executor_.tasks(), {"localhost", relay_port, TurnStreamSettings{tls_, std::move(clock), {}}, [] { return std::string("controlled"); }});
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded
        // here and callers must check for null.
        EXPECT_TRUE(started) << (started ? "" : started.error());
        return started ? *started : nullptr;
    }

    // A TLS relay with the given certificate, the bridge to it and the stack's connection to the bridge.
    struct Bridged {
        // Members are destroyed in reverse order: the stack's socket closes first, then this
        // handle to the bridge goes, and the relay last.
        std::unique_ptr<test::TlsTurnPeer> relay;
        std::shared_ptr<TurnTlsBridge> bridge;
        std::unique_ptr<StackClient> stack;
    };
    // The order follows the ports: the bridge needs the relay's and the client needs the bridge's.
    // If the bridge did not start, `stack` stays null.
    Bridged bridged(const std::string& cert, const std::string& key) {
        Bridged made;
        made.relay = std::make_unique<test::TlsTurnPeer>(cert, key);
        made.bridge = start(made.relay->port());
        if (made.bridge) made.stack = std::make_unique<StackClient>(made.bridge->port());
        EXPECT_TRUE(made.stack && made.stack->connected());
        return made;
    }

    static bool logged(log::Level level, const std::string& start) {
        for (const auto& entry : log::get_logs())
            if (entry.level == level && entry.message.starts_with(start)) return true;
        return false;
    }

    test::TestCertificates certificates_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    // Declared last, so it is destroyed before the TLS context and the certificates.
    async::Executor executor_{2};
};

TEST_F(TurnTlsBridgeTest, CarriesMessagesToATlsRelayAndBack) {
    auto [relay, bridge, stack] = bridged(certificates_.server_cert, certificates_.server_key);
    ASSERT_TRUE(stack && stack->connected());
    Bytes stun(20, 0);
    stun[1] = 0x03;  // an allocate request without attributes
    // Channel 0x4000 with length 1: the 4-byte header and the single byte 0x99 make 5, padded with
    // three zeros to 8. With the 20-byte STUN header before it, 28 bytes are sent and expected
    // back.
    const Bytes channel_data{0x40, 0x00, 0x00, 0x01, 0x99, 0, 0, 0};
    Bytes both = stun;
    both.insert(both.end(), channel_data.begin(), channel_data.end());
    stack->write(both);
    EXPECT_EQ(stack->read(both.size()), both);
    EXPECT_EQ(relay->messages_echoed(), 2);
    EXPECT_EQ(relay->offered_alpn(), (std::vector<std::string>{"stun.turn"}));
    EXPECT_EQ(bridge->connections(), 1u);

    bridge->close();
    EXPECT_TRUE(stack->closed_by_bridge());
    // The count may drop after the client sees the close, so it is polled. The init-capture is
    // there because not every compiler lets a lambda capture a structured binding directly.
    EXPECT_TRUE(test::eventually([&bridge = bridge] { return bridge->connections() == 0; }));
}

TEST_F(TurnTlsBridgeTest, ARefusedRelayIsLoggedWithTheRoleAndClosesTheStacksConnection) {
    auto [relay, bridge, stack] = bridged(certificates_.untrusted_cert, certificates_.untrusted_key);
    ASSERT_TRUE(stack && stack->connected());
    EXPECT_TRUE(stack->closed_by_bridge());
    const std::string expected = "[controlled]: Failed to connect to TURN server localhost:" + std::to_string(relay->port()) +
                                 ": certificate verify failed";
    EXPECT_TRUE(test::eventually([&] { return logged(log::Level::Warn, expected); }));
    bridge->close();
}

TEST_F(TurnTlsBridgeTest, TakesAtMostEightConnectionsAtOnce) {
    test::HangingListener relay;
    auto clock = std::make_shared<test::ManualClock>();
    // With the relay hanging and the manual clock standing still, no connect can finish or time
    // out, so every accepted connection keeps its place.
    auto bridge = start(relay.port(), clock);
    ASSERT_TRUE(bridge);
    std::vector<std::unique_ptr<StackClient>> stacks;
    for (std::size_t i = 0; i < TURN_BRIDGE_MAX_CONNECTIONS; ++i) stacks.push_back(std::make_unique<StackClient>(bridge->port()));
    // Connected clients may still be waiting to be accepted, so the extra one comes only after the
    // bridge has counted all the others.
    ASSERT_TRUE(test::eventually([&] { return bridge->connections() == TURN_BRIDGE_MAX_CONNECTIONS; }));
    StackClient one_more(bridge->port());
    EXPECT_TRUE(one_more.closed_by_bridge());
    EXPECT_TRUE(logged(log::Level::Warn, "TURN over TLS bridge refused a connection"));
    // Each check waits out its full 20 ms when the connection is still open, hence the short
    // limit.
    for (auto& stack : stacks) EXPECT_FALSE(stack->closed_by_bridge(std::chrono::milliseconds(20)));

    // The relay's connects time out; each of the stack's connections is closed with its failure.
    ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == TURN_BRIDGE_MAX_CONNECTIONS; }));
    // Advanced only once every connect sleeps on the clock: a timeout that began after the jump
    // would count from the new time and not fire.
    clock->advance(TCP_CONNECT_TIMEOUT);
    for (auto& stack : stacks) EXPECT_TRUE(stack->closed_by_bridge());
    EXPECT_TRUE(test::eventually([&] { return bridge->connections() == 0; }));
    EXPECT_TRUE(logged(log::Level::Warn, "[controlled]: Failed to connect to TURN server localhost:" +
                                             std::to_string(relay.port()) + ": TURN TCP connection to 127.0.0.1:" +
                                             std::to_string(relay.port()) + " timed out"));
    bridge->close();
}

}  // namespace
}  // namespace tessel::rtc
