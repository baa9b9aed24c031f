// One running command as its body sees it: the catalogue row, the decoded arguments, the invoking web view's
// handle and the shared environment; and what a body returns (a JSON result or an error text).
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

using CommandOutcome = Expected<nlohmann::ordered_json, std::string>;

inline CommandOutcome reply_null() { return nlohmann::ordered_json(nullptr); }
inline CommandOutcome reply_error(std::string text) { return Unexpected(std::move(text)); }
inline CommandOutcome reply_audio_error(const AudioError& error) { return Unexpected(error.display()); }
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

    // Present whenever the command's row takes it: the dispatcher checks before the body runs.
    const AppState& state() const { return *env.app_state; }
    async::Executor& executor() const { return *env.executor; }
};

}  // namespace tessel::commands
