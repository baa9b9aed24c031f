// The developer protocol, one JSON object per line (tessel-cmd) or per WebSocket text frame (developer bridge):
// call {"id":1,"cmd":"start_pipeline","args":{...}}, answer {"id":1,"ok":<reply>} or {"id":1,"err":"<text>"},
// event {"event":"audio://meter","payload":{...}}. A session turns its peer's messages into dispatcher calls and
// writes answers and events back through one writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/command_invocation.h"
#include "commands/dispatcher.h"
#include "commands/event_fanout.h"

namespace tessel::commands {

// {"id":<id>,"ok":<reply json>} or {"id":<id>,"err":<error json string>}, the latter with "facts":{...} beside
// the error when the command gave any
std::string answer_message(const nlohmann::json& id, const CommandReply& reply);
// {"event":<name>,"payload":<payload json>}
std::string event_message(std::string_view event, const std::string& payload_json);

// Writes one whole message; called from any thread, must be safe to call concurrently.
using MessageWriter = std::function<void(std::string message)>;

class JsonLineSession final : public EventSink, public std::enable_shared_from_this<JsonLineSession> {
public:
    JsonLineSession(Dispatcher& dispatcher, AppHandle app, MessageWriter writer);

    // Handles one message. Must be called on the event-loop thread (synchronous commands run inside it).
    void handle_message(std::string_view message);

    // Events go to the peer as event messages.
    void deliver(std::string_view event, const std::string& payload_json) override;

    // Calls handed to the dispatcher and not answered yet.
    std::size_t pending() const { return pending_.load(); }
    // Waits until every call made so far is answered; false at the deadline.
    bool wait_idle(std::chrono::milliseconds timeout) const;

private:
    void write(std::string message);

    Dispatcher& dispatcher_;
    AppHandle app_;
    MessageWriter writer_;
    std::atomic<std::size_t> pending_{0};
    mutable std::mutex idle_mutex_;
    mutable std::condition_variable idle_;
};

}  // namespace tessel::commands
