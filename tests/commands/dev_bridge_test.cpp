// The developer bridge under clients that misbehave: silent connections get a short handshake time and a bounded
// number of slots, connections beyond the bound are closed at once, a full descriptor table refuses the waiting
// connection instead of spinning, and a client that stops reading is closed once its queue passes the limit.
// The bridge runs in-process on the command harness; clients are plain sockets and Beast WebSockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "command_harness.h"
#include "commands/transport/dev_bridge.h"
#include "core/log.h"
#include "support/eventually.h"

namespace tessel::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using namespace std::chrono_literals;

// The harness's dispatcher behind a bridge; sync commands run on a loop thread of the test's own.
class Bridge {
public:
    explicit Bridge(commands::DevBridgeOptions options)
        : guard_(loop_.get_executor()), loop_thread_([this] { loop_.run(); }) {
        std::string error;
        bridge_ = commands::DevBridge::start(
            *harness_.dispatcher, harness_.fanout(), harness_.app,
            [this](std::function<void()> work) { asio::post(loop_, std::move(work)); }, std::move(options), &error);
        EXPECT_NE(bridge_, nullptr) << error;
    }
    ~Bridge() {
        bridge_.reset();
        guard_.reset();
        loop_.stop();
        loop_thread_.join();
    }
    std::uint16_t port() const { return bridge_->port(); }
    std::string target() const { return "/?token=" + bridge_->token(); }

private:
    CommandHarness harness_;
    asio::io_context loop_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread loop_thread_;
    std::unique_ptr<commands::DevBridge> bridge_;
};

// A plain TCP connection to the bridge that sends nothing; -1 when it could not connect.
int connect_silent(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the connection (end of stream or reset) within `limit`.
bool closed_by_server(int fd, std::chrono::milliseconds limit) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A WebSocket client that finished its upgrade, or an error text.
struct Client {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    boost::system::error_code error;

    Client(std::uint16_t port, const std::string& target) {
        beast::get_lowest_layer(ws).expires_after(10s);
        beast::get_lowest_layer(ws).socket().connect(
            asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
        if (!error) ws.handshake("127.0.0.1:" + std::to_string(port), target, error);
        beast::get_lowest_layer(ws).expires_never();
    }
    // One call and its answer.
    json call(const json& message) {
        ws.text(true);
        ws.write(asio::buffer(message.dump()));
        for (;;) {
            beast::flat_buffer frame;
            beast::get_lowest_layer(ws).expires_after(10s);
            ws.read(frame);
            json reply = json::parse(beast::buffers_to_string(frame.data()));
            if (reply.contains("id")) return reply;
        }
    }
};

bool logged(std::string_view start) {
    for (const auto& entry : log::get_logs())
        if (entry.message.rfind(start, 0) == 0) return true;
    return false;
}

TEST(DevBridgeLimits, ASilentConnectionIsClosedAfterTheHandshakeTimeLimit) {
    commands::DevBridgeOptions options;
    options.handshake_time_limit = 200ms;
    Bridge bridge(options);
    const int silent = connect_silent(bridge.port());
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(closed_by_server(silent, 5s));
    ::close(silent);
    // The bridge still serves.
    Client client(bridge.port(), bridge.target());
    ASSERT_FALSE(client.error) << client.error.message();
    EXPECT_EQ(client.call({{"id", 1}, {"cmd", "get_logs"}})["id"], 1);
}

TEST(DevBridgeLimits, HandshakesAndConnectionsAreBoundedAndFreedSlotsServeAgain) {
    log::clear_logs();
    commands::DevBridgeOptions options;
    options.max_connections = 3;
    options.max_handshakes = 2;
    options.handshake_time_limit = 60s;
    Bridge bridge(options);

    // Two silent connections fill the handshake slots: the third is closed at once, even with the right token.
    const int first = connect_silent(bridge.port());
    const int second = connect_silent(bridge.port());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    Client refused(bridge.port(), bridge.target());
    EXPECT_TRUE(refused.error);
    EXPECT_TRUE(logged("bridge connection refused reason=\"handshakes\""));

    // A freed handshake slot takes a client; with three connections open the next is refused.
    ::close(first);
    std::unique_ptr<Client> accepted;
    ASSERT_TRUE(eventually([&] {
        accepted = std::make_unique<Client>(bridge.port(), bridge.target());
        return !accepted->error;
    }));
    EXPECT_EQ(accepted->call({{"id", 2}, {"cmd", "get_logs"}})["id"], 2);
    const int third = connect_silent(bridge.port());  // the third connection: a handshake slot is free
    const int fourth = connect_silent(bridge.port());
    ASSERT_GE(third, 0);
    ASSERT_GE(fourth, 0);
    EXPECT_TRUE(closed_by_server(fourth, 5s));
    EXPECT_TRUE(logged("bridge connection refused reason=\"connections\""));
    for (const int fd : {second, third, fourth}) ::close(fd);
}

// With every descriptor taken, the waiting connection is closed (before, the accept loop spun on EMFILE and the
// connection sat in the backlog); once descriptors are free again, clients are served.
TEST(DevBridgeLimits, AFullDescriptorTableRefusesTheConnectionAndTheBridgeRecovers) {
#if defined(__SANITIZE_ADDRESS__) && defined(__clang__)
    // UBSan's dynamic type check asks whether a vtable is readable by writing it to a pipe; under clang it checks
    // the bridge's timer queue while no descriptor is left and takes it for an invalid object. The release build
    // and g++'s ASan tree run this test.
    GTEST_SKIP() << "needs a free descriptor under clang's UBSan";
#endif
    log::clear_logs();
    Bridge bridge(commands::DevBridgeOptions{});
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(bridge.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const bool refused = closed_by_server(client, 5s);

    for (const int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ::close(client);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(logged("bridge connection refused reason=\"descriptors\""));

    Client served(bridge.port(), bridge.target());
    ASSERT_FALSE(served.error) << served.error.message();
    EXPECT_EQ(served.call({{"id", 3}, {"cmd", "get_logs"}})["id"], 3);
    EXPECT_TRUE(logged("bridge accepting connections again"));
}

// A client that sends calls and never reads: once its unsent answers pass the limit it is closed with a log line,
// instead of the bridge holding every answer (hundreds of megabytes) for it.
TEST(DevBridgeLimits, AClientThatNeverReadsIsClosedWhenItFallsTooFarBehind) {
    log::clear_logs();
    // Large log lines make each get_logs answer about 100 KB. The calls are written faster than the bridge answers
    // them, and each one written is answered even after the client is closed, so the answers stay small (under the
    // thread sanitizer a megabyte answer each made this test take a minute).
    const std::string line(1000, 'x');
    for (int i = 0; i < 100; ++i) log::info("qova_tessel_lib::test", line);
    commands::DevBridgeOptions options;
    options.max_queued_bytes = 256 * 1024;
    Bridge bridge(options);

    Client reader_that_never_reads(bridge.port(), bridge.target());
    ASSERT_FALSE(reader_that_never_reads.error) << reader_that_never_reads.error.message();
    auto& socket = beast::get_lowest_layer(reader_that_never_reads.ws).socket();
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    reader_that_never_reads.ws.text(true);
    boost::system::error_code error;
    for (int id = 0; id < 200 && !error && !logged("bridge client closed: too far behind"); ++id)
        reader_that_never_reads.ws.write(asio::buffer(json{{"id", id}, {"cmd", "get_logs"}}.dump()), error);
    EXPECT_TRUE(eventually([] { return logged("bridge client closed: too far behind"); }));

    // The bridge goes on serving others.
    Client other(bridge.port(), bridge.target());
    ASSERT_FALSE(other.error) << other.error.message();
    EXPECT_EQ(other.call({{"id", 9}, {"cmd", "get_logs"}})["id"], 9);
}

}  // namespace
}  // namespace tessel::test
