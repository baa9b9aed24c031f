// The bodies of the catalogue's rows: one slot per command, synchronous or asynchronous as its row says. A row
// whose slot is empty answers "<command> is not available in this build". Adding a body for an existing row is
// one call of set() in its group's registration function (register_command_bodies lists the groups).
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/command_call.h"
#include "commands/command_catalogue.h"

namespace tessel::commands {

using SyncBody = std::function<CommandOutcome(CommandCall&)>;
using AsyncBody = std::function<boost::asio::awaitable<CommandOutcome>(CommandCall&)>;

class CommandBodies {
public:
    // Throws std::logic_error for a name that is not in the catalogue or a body of the other form.
    void set(std::string_view name, SyncBody body);
    void set(std::string_view name, AsyncBody body);

    const SyncBody* sync_body(const CommandSpec& spec) const;
    const AsyncBody* async_body(const CommandSpec& spec) const;
    bool has_body(const CommandSpec& spec) const;

private:
    std::array<SyncBody, COMMAND_COUNT> sync_{};
    std::array<AsyncBody, COMMAND_COUNT> async_{};
};

// "<command> is not available in this build"
std::string not_available_text(std::string_view command);

// Every body this build has.
CommandBodies builtin_command_bodies();

// The groups (each in its own file).
void register_lifecycle_commands(CommandBodies& bodies);
void register_control_commands(CommandBodies& bodies);
void register_device_commands(CommandBodies& bodies);
void register_diagnostics_commands(CommandBodies& bodies);
void register_virtual_device_commands(CommandBodies& bodies);
void register_account_commands(CommandBodies& bodies);
void register_net_commands(CommandBodies& bodies);
void register_webrtc_commands(CommandBodies& bodies);
void register_webrtc_room_commands(CommandBodies& bodies);
void register_plugin_commands(CommandBodies& bodies);
void register_plugin_editor_commands(CommandBodies& bodies);
void register_update_commands(CommandBodies& bodies);

}  // namespace tessel::commands
