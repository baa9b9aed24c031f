// The one door to the core: dispatch_command matches a call's name against the catalogue, decodes its arguments,
// runs its body on the calling (event-loop) thread or as a task, and answers it exactly once.
// Called by every transport; the shell answers "Command {name} not found" when it returns false.
#pragma once

#include <string>
#include <string_view>

#include "commands/command_bodies.h"
#include "commands/command_environment.h"
#include "commands/command_invocation.h"
#include "core/shown_nodes.h"

namespace tessel::commands {

// "Command {name} not found": what a transport answers when dispatch_command returned false.
std::string command_not_found_text(std::string_view name);
// What show_meter_nodes answers for a list longer than MAX_SHOWN_NODES.
std::string too_many_shown_nodes_text();

class Dispatcher {
public:
    // `env.executor` runs the asynchronous commands; `shown` is what show_meter_nodes writes (the process's record
    // unless a test gives its own).
    Dispatcher(CommandEnvironment& env, CommandBodies bodies, ShownNodes& shown = shown_nodes());

    // True when the name is one of the 66 commands or an internal one, whatever the outcome (the answer may come later for async
    // commands); false otherwise, with the invocation released and its responder left unanswered.
    bool dispatch_command(CommandInvocation invocation);

    CommandEnvironment& environment() { return env_; }

private:
    void run_sync(const CommandSpec& spec, CommandInvocation invocation);
    void spawn_async(const CommandSpec& spec, CommandInvocation invocation);
    void run_internal(const CommandSpec& spec, CommandInvocation invocation);

    CommandEnvironment& env_;
    CommandBodies bodies_;
    ShownNodes& shown_;
};

}  // namespace tessel::commands
