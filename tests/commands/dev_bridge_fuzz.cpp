// libFuzzer target: any bytes sent to the developer bridge over loopback, as the whole connection (the upgrade
// request: request line, headers, token, Origin) or after a valid upgrade (WebSocket frames: lengths, masks,
// fragments, control frames, text that becomes calls). "@TOKEN@" in the input stands for this run's token. Every
// connection must be closed by the bridge once the client has sent everything; crashes and hangs are findings.
// The dispatcher has no command bodies, so a call that gets through is answered "... is not available".
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "commands/command_bodies.h"
#include "command_services.h"
#include "commands/dispatcher.h"
#include "commands/event_fanout.h"
#include "commands/transport/dev_bridge.h"
#include "core/log.h"

namespace {

namespace asio = boost::asio;
using namespace tessel;

struct Bridge {
    test::CommandServices services{test::CommandServiceParts{.workers = 1}};
    std::shared_ptr<commands::EventFanout> fanout = std::make_shared<commands::EventFanout>();
    AppHandle app{fanout};
    std::unique_ptr<commands::Dispatcher> dispatcher;
    asio::io_context loop;
    asio::executor_work_guard<asio::io_context::executor_type> guard{loop.get_executor()};
    std::thread loop_thread{[this] { loop.run(); }};
    std::unique_ptr<commands::DevBridge> bridge;

    Bridge() {
        log::set_console(false);
        dispatcher = std::make_unique<commands::Dispatcher>(services.env, commands::CommandBodies{});
        commands::DevBridgeOptions options;
        options.allowed_origins = {"http://localhost:5173"};
        options.handshake_time_limit = std::chrono::seconds(2);
        std::string error;
        bridge = commands::DevBridge::start(
            *dispatcher, *fanout, app, [this](std::function<void()> work) { asio::post(loop, std::move(work)); },
            options, &error);
        if (!bridge) std::abort();
    }
};

Bridge& bridge() {
    static Bridge* instance = new Bridge();  // lives for the whole run
    return *instance;
}

std::string upgrade(const std::string& token) {
    return "GET /?token=" + token +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Bridge& b = bridge();
    const std::string& token = b.bridge->token();
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (std::size_t at; (at = bytes.find("@TOKEN@")) != std::string::npos;) bytes.replace(at, 7, token);
    if ((data[0] & 1) != 0) bytes = upgrade(token) + bytes;  // frames after a valid upgrade

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(b.bridge->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each connection's local port stays taken for the minute of its TIME_WAIT (this side closes first), so
    // thousands of runs a second can use up the machine's local ports: that is the machine's limit, not a
    // finding, and a port is free again soon. libFuzzer's timer signal can interrupt the connect: it is made
    // again. Any other failure to connect is a finding.
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) std::abort();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        const int error = errno;
        ::close(fd);
        if (error == EINTR) continue;
        if (error != EADDRNOTAVAIL || attempt == 1200) {
            std::fprintf(stderr, "dev_bridge_fuzz: connect failed: %s\n", std::strerror(error));
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Send while reading what comes back, so neither side waits on a full buffer.
    std::size_t sent = 0;
    bool write_open = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (write_open && sent == bytes.size()) {
            ::shutdown(fd, SHUT_WR);
            write_open = false;
        }
        pollfd waiting{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) std::abort();  // the bridge kept a finished client open: a hang
        if (::poll(&waiting, 1, static_cast<int>(left.count())) < 0) continue;
        if ((waiting.revents & POLLOUT) != 0 && write_open) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN) write_open = false;
        }
        if ((waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        }
    }
    ::close(fd);
    return 0;
}
