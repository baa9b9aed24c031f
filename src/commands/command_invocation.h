// One call of a command as a transport hands it to the dispatcher: name, body, origin and a one-shot responder;
// and the reply it gets (a success value or an error text, both as JSON text). Made by every transport (in-process,
// JSON lines, developer bridge, the web view); consumed by dispatch_command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "commands/decode_args.h"
#include "core/app_handle.h"

namespace tessel::commands {

// The longest error text a reply carries: a longer one (an error quoting a value some caller or peer made huge)
// keeps its first COMMAND_ERROR_KEEP bytes and its length (outside_text.h), so no input can make an error reply
// much longer than this. Error texts quote each outside value cut to OUTSIDE_TEXT_KEEP bytes already; this is
// the bound for the texts that quote what others wrote whole (a service's answer, a library's message).
inline constexpr std::size_t COMMAND_ERROR_KEEP = 4096;

// What the front-end receives: the result as JSON text, or the error text as a JSON string. Beside an error may
// travel facts the front-end acts on (the recorder whose file must be chosen again, a time-out), so it never
// reads them out of the text; transports send them next to the error, which stays the plain text.
struct CommandReply {
    bool ok = true;
    std::string json;        // "null", "{...}", or "\"error text\""
    std::string facts_json;  // a JSON object's text, or empty: no facts

    static CommandReply success(std::string json_text) { return {true, std::move(json_text), {}}; }
    // `facts` is a JSON object or null (none).
    static CommandReply failure(const std::string& text, const nlohmann::ordered_json& facts = nullptr);
    // The error text (for failures): the JSON string decoded.
    std::string error_text() const;
    bool operator==(const CommandReply&) const = default;
};

// The web view (or other transport endpoint) a call came from.
struct Origin {
    AppHandle app;       // events go to every web view through it
    std::string window;  // "main" for the main window; transports without windows leave it empty
};

// Answers a call once; later answers are dropped. Copies share the one answer.
class Responder {
public:
    Responder() = default;
    explicit Responder(std::function<void(CommandReply)> deliver)
        : state_(std::make_shared<State>(State{std::move(deliver), false})) {}

    void answer(CommandReply reply) const;
    bool answered() const;

private:
    struct State {
        std::function<void(CommandReply)> deliver;
        bool answered;
    };
    std::shared_ptr<State> state_;
};

struct CommandInvocation {
    std::string name;
    CallBody body = nlohmann::json::object();
    Origin origin;
    Responder responder;
};

}  // namespace tessel::commands
