// The body slots and the list of command groups this build registers.
// Later subsystems (plug-ins, network streams, rooms, account, updates) add their group's call here.
#include "commands/command_bodies.h"

#include <stdexcept>

namespace tessel::commands {

namespace {

// Both set() overloads check their name and form here before a slot is touched. The result refers
// to the catalogue's own row, not a copy, because command_index works from the row's address.
const CommandSpec& row(std::string_view name, Form form) {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr) throw std::logic_error("no command named " + std::string(name));
    if (spec->form != form) throw std::logic_error("command " + std::string(name) + " has a body of the other form");
    return *spec;
}

}  // namespace

// The slot number is the row's position in the catalogue, so "get_logs", the first row, fills
// sync_[0] and async_[0] stays empty. Setting the same name again replaces the earlier body
// without an error.
void CommandBodies::set(std::string_view name, SyncBody body) {
    sync_[command_index(row(name, Form::Sync))] = std::move(body);
}

void CommandBodies::set(std::string_view name, AsyncBody body) {
    async_[command_index(row(name, Form::Async))] = std::move(body);
}

// An empty std::function becomes null, so callers test the pointer before calling. The pointer
// leads into this object's array and must not outlive it.
const SyncBody* CommandBodies::sync_body(const CommandSpec& spec) const {
    const SyncBody& body = sync_[command_index(spec)];
    return body ? &body : nullptr;
}

const AsyncBody* CommandBodies::async_body(const CommandSpec& spec) const {
    const AsyncBody& body = async_[command_index(spec)];
    return body ? &body : nullptr;
}

// Looking only at the array for the row's own form is enough, since set() refuses a body of the
// other form.
bool CommandBodies::has_body(const CommandSpec& spec) const {
    return spec.form == Form::Sync ? sync_body(spec) != nullptr : async_body(spec) != nullptr;
}

std::string not_available_text(std::string_view command) {
    return std::string(command) + " is not available in this build";
}

// The order of the groups matters only if two of them set the same name, in which case the later
// one wins. An exception from a group leaves this function, so no partly filled set is returned.
CommandBodies builtin_command_bodies() {
    CommandBodies bodies;
    register_lifecycle_commands(bodies);
    register_control_commands(bodies);
    register_device_commands(bodies);
    register_diagnostics_commands(bodies);
    register_virtual_device_commands(bodies);
    register_account_commands(bodies);
    register_net_commands(bodies);
    register_webrtc_commands(bodies);
    register_webrtc_room_commands(bodies);
    register_plugin_commands(bodies);
    register_plugin_editor_commands(bodies);
    register_update_commands(bodies);
    return bodies;
}

}  // namespace tessel::commands
