// One running command as its body sees it: the catalogue row, the decoded arguments, the invoking web view's
// handle and the shared environment; and what a body returns (a JSON result, or an error text with its facts).
// Made by the dispatcher; passed to every body.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/command_args.h"
#include "commands/command_catalogue.h"
#include "commands/command_environment.h"
#include "core/app_handle.h"
#include "core/audio_result.h"
#include "core/expected.h"

namespace tessel::commands {

// A body's failure: the text the user reads, and facts beside it that the front-end acts on (a JSON object with
// camelCase keys, or null when there are none). A plain text converts to an error without facts.
struct CommandError {
    std::string text;
    nlohmann::ordered_json facts;

    CommandError(std::string message, nlohmann::ordered_json error_facts = nullptr)
        : text(std::move(message)), facts(std::move(error_facts)) {}
    CommandError(const char* message) : text(message) {}
};

using CommandOutcome = Expected<nlohmann::ordered_json, CommandError>;

// The facts of an audio error: "chooseFileNodeId" (the recorder whose file cannot be used), "timedOut" (the audio
// thread did not answer in time and may still do the work), "notRunning" (no pipeline runs); null when none holds.
inline nlohmann::ordered_json audio_error_facts(const AudioError& error) {
    nlohmann::ordered_json facts = nullptr;
    if (!error.choose_file_node_id().empty()) facts["chooseFileNodeId"] = error.choose_file_node_id();
    if (error.timed_out()) facts["timedOut"] = true;
    if (error.kind() == AudioError::Kind::NotRunning) facts["notRunning"] = true;
    return facts;
}

inline CommandOutcome reply_null() { return nlohmann::ordered_json(nullptr); }
inline CommandOutcome reply_error(std::string text) { return Unexpected(CommandError(std::move(text))); }
inline CommandOutcome reply_audio_error(const AudioError& error) {
    return Unexpected(CommandError(error.display(), audio_error_facts(error)));
}
// Null on success, the error's display text otherwise.
inline CommandOutcome reply_result(const AudioResult& result) {
    if (result.ok()) return reply_null();
    return reply_audio_error(result.error());
}

inline constexpr std::string_view COMMANDS_LOG_TARGET = "qova_tessel_lib::commands";

struct CommandCall {
    const CommandSpec& spec;
    CommandArgs args;
    AppHandle app;
    CommandEnvironment& env;

    const AppState& state() const { return env.state; }
    async::Executor& executor() const { return env.executor; }
};

}  // namespace tessel::commands
