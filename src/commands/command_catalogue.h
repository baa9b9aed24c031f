// The 66 commands the front-end may invoke: name, JSON argument keys in decoding order with their kinds, what else
// each takes (managed state, the application handle) and whether it runs on the event loop or as a task.
// Read by the dispatcher, the argument decoder, tessel-cmd and the golden catalogue test.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tessel::commands {

// How the value under one key is read (the JSON form each accepts is in decode_args.h).
enum class ArgKind : std::uint8_t {
    Text,
    Bool,
    F32,
    U16,
    U32,
    I64,
    Json,
    DeviceKind,
    OpusApplication,
    NetCodec,
    WebRtcProfile,
    TextList,
    Graph,
    VirtualDevices,
};

// Short name of a kind as the golden table writes it: "text", "bool", "f32", ...
std::string_view arg_kind_name(ArgKind kind);

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

// Sync: decoded and run inside the dispatcher call on the event-loop thread. Async: run as a task.
enum class Form : std::uint8_t { Sync, Async };

// Parameters that do not come from the JSON object.
enum Takes : std::uint8_t {
    TAKES_NOTHING = 0,
    TAKES_APP_STATE = 1,     // the audio thread's sender
    TAKES_AUTH_MANAGER = 2,  // the account subsystem's shared state
    TAKES_APP_HANDLE = 4,    // the invoking web view's handle, for events
    TAKES_NO_PARAMETERS = 8, // scan_plugins: not even the arguments object
};

struct CommandSpec {
    std::string_view name;
    Form form;
    std::span<const ArgSpec> args;
    std::uint8_t takes = TAKES_NOTHING;

    bool takes_app_state() const { return (takes & TAKES_APP_STATE) != 0; }
    bool takes_auth_manager() const { return (takes & TAKES_AUTH_MANAGER) != 0; }
    bool takes_app_handle() const { return (takes & TAKES_APP_HANDLE) != 0; }
};

inline constexpr std::size_t COMMAND_COUNT = 66;
inline constexpr std::size_t SHORTEST_COMMAND_NAME = 8;
inline constexpr std::size_t LONGEST_COMMAND_NAME = 26;

// Every command, synchronous ones first, each group in catalogue order.
std::span<const CommandSpec> command_catalogue();

// Exact, case-sensitive match of the whole name; null for any other name.
const CommandSpec* find_command(std::string_view name);

// The index of a command in command_catalogue(), for tables kept beside it.
std::size_t command_index(const CommandSpec& spec);

// The page's own plumbing beside the catalogue, matched only when no catalogue name does; the dispatcher runs them
// itself, on the event loop. `show_meter_nodes` {nodeIds: text list, everyNode: bool}: the nodes whose readings a
// shown panel draws (every node when everyNode is true), so the meter tick sends only theirs.
std::span<const CommandSpec> internal_commands();
const CommandSpec* find_internal_command(std::string_view name);

}  // namespace tessel::commands
