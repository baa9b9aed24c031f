// See facility_registry.h.
#include "shell/facility_registry.h"

namespace tessel::shell {

// Keeps one handler for each pair of facility and command in a map, and finds it again by the
// combined key. The other two ways of adding wrap their handler and end in this one, so a second
// registration under the same key replaces the first. A simple handler returns an outcome, which
// answer_simple turns into the reply, either on the calling thread or inside a job passed to a
// blocking runner.
void FacilityRegistry::add(std::string_view facility, std::string_view command, FacilityHandler handler) {
    handlers_[command_key(facility, command)] = std::move(handler);
}

namespace {

void answer_simple(const SimpleFacilityHandler& handler, const nlohmann::json& args, const CallSource& source,
                   const commands::Responder& responder) {
    try {
        // An error outcome becomes a failure reply with its text unchanged; a value goes through
        // json_reply.
        auto outcome = handler(args, source);
        responder.answer(outcome ? json_reply(*outcome) : commands::CommandReply::failure(outcome.error()));
    } catch (const nlohmann::json::exception& error) {
        // The JSON library's own checks: an argument of the wrong type read with a default, an answer that is not
        // valid UTF-8.
        responder.answer(commands::CommandReply::failure(std::string("invalid args: ") + error.what()));
    }
}

}  // namespace

void FacilityRegistry::add_simple(std::string_view facility, std::string_view command,
                                  SimpleFacilityHandler handler) {
    add(facility, command,
        [handler = std::move(handler)](const nlohmann::json& args, const CallSource& source,
                                       commands::Responder responder) { answer_simple(handler, args, source, responder); });
}

void FacilityRegistry::add_blocking(std::string_view facility, std::string_view command, RunBlocking run_blocking,
                                    SimpleFacilityHandler handler) {
    add(facility, command,
        [run_blocking = std::move(run_blocking), handler = std::move(handler)](
            const nlohmann::json& args, const CallSource& source, commands::Responder responder) {
            // The job may run after this call has returned, so it holds its own copies of the
            // arguments, the source and the responder; references would dangle by then. The
            // handler is copied as well, so the registered one can serve further calls.
            run_blocking([handler, args, source, responder] { answer_simple(handler, args, source, responder); });
        });
}

// Null means that nothing is registered under the key.
const FacilityHandler* FacilityRegistry::find(std::string_view key) const {
    auto it = handlers_.find(key);
    return it == handlers_.end() ? nullptr : &it->second;
}

Expected<std::string, std::string> text_arg(const nlohmann::json& args, const char* name) {
    // The order matters: indexing a const JSON object with an absent key is undefined, so
    // contains() has to come before args[name].
    if (!args.is_object() || !args.contains(name) || !args[name].is_string())
        return Unexpected(std::string("invalid args `") + name + "`: expected a string");
    return args[name].get<std::string>();
}

// Writes compact JSON on one line and leaves non-ASCII text unescaped; a null value gives the text
// "null".
commands::CommandReply json_reply(const nlohmann::json& value) {
    // Text that is not UTF-8 is written with U+FFFD in its place, so writing a reply cannot fail.
    return commands::CommandReply::success(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace tessel::shell
