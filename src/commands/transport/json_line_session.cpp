// Reading developer-protocol calls, dispatching them and writing answers and events. See json_line_session.h.
#include "commands/transport/json_line_session.h"

#include "commands/transport/call_text.h"

namespace tessel::commands {

namespace {

// By default dump() throws on a string that is not valid UTF-8; the replace handler substitutes
// U+FFFD instead, so the id's text cannot stop an answer from being built.
std::string dump_id(const nlohmann::json& id) { return id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

// The reply's json and facts_json are spliced in as they are, so each must already be serialized
// JSON. Id 7 with a successful reply of 3 and no facts gives {"id":7,"ok":3}.
std::string answer_message(const nlohmann::json& id, const CommandReply& reply) {
    std::string facts = reply.facts_json.empty() ? std::string() : ",\"facts\":" + reply.facts_json;
    return "{\"id\":" + dump_id(id) + (reply.ok ? ",\"ok\":" : ",\"err\":") + reply.json + facts + "}";
}

// The bridge's write pump recognises events by the leading {"event": when it lowers its count of
// queued events, so this key must stay first and unspaced.
std::string event_message(std::string_view event, const std::string& payload_json) {
    return "{\"event\":" + nlohmann::json(std::string(event)).dump() + ",\"payload\":" + payload_json + "}";
}

JsonLineSession::JsonLineSession(Dispatcher& dispatcher, AppHandle app, MessageWriter writer)
    : dispatcher_(dispatcher), app_(std::move(app)), writer_(std::move(writer)) {}

void JsonLineSession::write(std::string message) { writer_(std::move(message)); }

void JsonLineSession::deliver(std::string_view event, const std::string& payload_json) {
    write(event_message(event, payload_json));
}

void JsonLineSession::handle_message(std::string_view message) {
    if (message.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
    auto parsed = parse_call_text(message);
    if (!parsed) {
        // Text that did not parse has no id to echo, so the answer carries null.
        write(answer_message(nullptr, CommandReply::failure(parsed.error())));
        return;
    }
    nlohmann::json& call = *parsed;
    if (!call.is_object()) {
        write(answer_message(nullptr, CommandReply::failure("a call must be a JSON object with \"id\" and \"cmd\"")));
        return;
    }
    nlohmann::json id = call.contains("id") ? call["id"] : nlohmann::json(nullptr);
    const auto cmd = call.find("cmd");
    if (cmd == call.end() || !cmd->is_string()) {
        write(answer_message(id, CommandReply::failure("a call needs \"cmd\": the command's name as a string")));
        return;
    }
    CommandInvocation invocation;
    invocation.name = cmd->get<std::string>();
    const auto args = call.find("args");
    invocation.body = args == call.end() ? nlohmann::json::object() : std::move(*args);
    invocation.origin = Origin{app_, {}};
    const std::string name = invocation.name;
    // Counted before dispatch, because a synchronous command may answer inside that call and lower
    // the count.
    ++pending_;
    // The session outlives its calls: the answer holds a reference to it.
    invocation.responder = Responder([self = shared_from_this(), id](CommandReply reply) {
        // Written before the count drops, so wait_idle returns true only once the writer has been
        // handed the counted answers.
        self->write(answer_message(id, reply));
        {
            // Without the lock, the count could reach zero between a waiter's check and its sleep,
            // and the notification would be missed.
            std::lock_guard lock(self->idle_mutex_);
            --self->pending_;
        }
        self->idle_.notify_all();
    });
    // Kept because the invocation is moved away; an unknown command is answered through the same
    // callback, which also lowers pending_.
    Responder responder = invocation.responder;
    if (!dispatcher_.dispatch_command(std::move(invocation)))
        responder.answer(CommandReply::failure(command_not_found_text(name)));
}

// False means the timeout passed with calls still unanswered.
bool JsonLineSession::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(idle_mutex_);
    return idle_.wait_for(lock, timeout, [&] { return pending_.load() == 0; });
}

}  // namespace tessel::commands
