// The 20 events the core emits to the front-end: name, payload form and the payload keys every emission carries.
// The event counterpart of command_catalogue.h. The producers live in their own subsystems and emit these names
// as literals; tessel-cmd --catalogue prints this table, and the front-end's facade is checked against it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tessel::commands {

// An object with camelCase keys, or a bare JSON string ("auth://login_error", "plugin://editor-closed").
enum class EventPayload : unsigned char { Object, Text };

struct EventSpec {
    std::string_view name;
    EventPayload payload;
    // The keys present in every emission, in the order the producer writes them ("audio://state" has three
    // forms that share only `kind`; optional keys such as the recorder's `stopped` and `error` are not listed).
    std::span<const std::string_view> keys;
};

inline constexpr std::size_t EVENT_COUNT = 20;

// Every event, in the order of the event catalogue.
std::span<const EventSpec> event_catalogue();

// Exact, case-sensitive match of the whole name; null for any other name.
const EventSpec* find_event(std::string_view name);

}  // namespace tessel::commands
