// The developer bridge: a WebSocket server on 127.0.0.1 only, off unless a tool starts it, speaking the JSON-line
// protocol one message per text frame. A client must connect to ws://127.0.0.1:<port>/?token=<token> with this
// run's random token; a wrong or missing token, or an Origin header not given with --bridge-origin, is refused
// with HTTP 403. Connections are bounded (and so are those still in their handshake, which get a short time
// limit), a full descriptor table refuses the waiting connection, and a client that falls too far behind in
// reading is closed. Started by tools/tessel-cmd --bridge (the front-end's tests reach a real core through it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/event_fanout.h"

namespace tessel::commands {

struct DevBridgeOptions {
    std::uint16_t port = 0;                    // 0: an ephemeral port
    std::vector<std::string> allowed_origins;  // exact Origin header values accepted
    // Open connections at once, handshakes among them included; one more is closed as soon as it is accepted.
    std::size_t max_connections = 32;
    // Connections that have not finished their upgrade (no token checked yet), and the time each is given.
    std::size_t max_handshakes = 8;
    std::chrono::milliseconds handshake_time_limit{3000};
    // Answers and events waiting for a client that does not read; beyond this the client is closed.
    std::size_t max_queued_bytes = 16 * 1024 * 1024;
};

// Runs `work` on the event-loop thread (the dispatcher's sync commands run there).
using EventLoopRunner = std::function<void(std::function<void()>)>;

class DevBridge {
public:
    // Binds 127.0.0.1 and starts serving on a thread of its own ("dev-bridge"). Null with `error` set on failure.
    static std::unique_ptr<DevBridge> start(Dispatcher& dispatcher, EventFanout& events, AppHandle app,
                                            EventLoopRunner event_loop, DevBridgeOptions options, std::string* error);
    ~DevBridge();  // closes every connection and joins the thread

    std::uint16_t port() const;
    const std::string& token() const;
    // ws://127.0.0.1:<port>/?token=<token>
    std::string url() const;

    struct State;

private:
    explicit DevBridge(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// 32 bytes from the system's cryptographic random generator, as lower-case hex; none when it failed.
std::optional<std::string> random_token();

}  // namespace tessel::commands
