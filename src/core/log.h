// Structured logging for the whole process: level, target, message and named fields.
// Every subsystem logs through these functions; the command layer reads the ring with get_logs / clear_logs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessel::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Upper-case name as shown in the ring: "TRACE" .. "ERROR".
std::string_view level_name(Level level);

// One named value attached to an event.
struct Field {
    enum class Kind : std::uint8_t { Text, Display, Int, Uint, Float, Bool };
    std::string_view name;
    Kind kind = Kind::Text;
    std::string text;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0.0;
    bool b = false;
};

// A text value in its debug form: double quotes, with escapes.
inline Field field(std::string_view name, std::string_view value) {
    Field out;
    out.name = name;
    out.text = value;
    return out;
}
inline Field field(std::string_view name, const char* value) { return field(name, std::string_view(value)); }
inline Field field(std::string_view name, const std::string& value) { return field(name, std::string_view(value)); }
inline Field field(std::string_view name, bool value) {
    Field out;
    out.name = name;
    out.kind = Field::Kind::Bool;
    out.b = value;
    return out;
}
template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Field field(std::string_view name, T value) {
    Field out;
    out.name = name;
    if constexpr (std::is_signed_v<T>) {
        out.kind = Field::Kind::Int;
        out.i = value;
    } else {
        out.kind = Field::Kind::Uint;
        out.u = value;
    }
    return out;
}
template <typename T>
    requires std::is_floating_point_v<T>
Field field(std::string_view name, T value) {
    Field out;
    out.name = name;
    out.kind = Field::Kind::Float;
    out.f = static_cast<double>(value);
    return out;
}
// A value shown in its display form: plain text, no quotes.
inline Field display(std::string_view name, std::string_view value) {
    Field out;
    out.name = name;
    out.kind = Field::Kind::Display;
    out.text = value;
    return out;
}

// One captured event, as kept in the ring and returned by get_logs.
struct LogEntry {
    std::uint64_t at = 0;  // wall-clock milliseconds since the Unix epoch
    Level level = Level::Info;
    std::string target;
    std::string message;
    bool operator==(const LogEntry&) const = default;
};

inline constexpr std::size_t LOG_RING_CAPACITY = 2000;

// Bounds on what outside text can make of a log line. Every text field is cut to LOG_FIELD_KEEP bytes and the
// whole message to LOG_MESSAGE_KEEP bytes (each cut form ends in "… (<n> bytes)", outside_text.h), on the console
// as in the ring; the ring holds at most LOG_RING_MAX_BYTES of targets and messages, dropping its oldest entries
// to stay under it (so 2000 entries of the largest message do not fit: about 500 of them do).
inline constexpr std::size_t LOG_FIELD_KEEP = 1024;
inline constexpr std::size_t LOG_MESSAGE_KEEP = 8192;
inline constexpr std::size_t LOG_RING_MAX_BYTES = std::size_t(4) << 20;

// Name of the environment variable holding the filter directives, e.g. "info" or
// "warn,qova_tessel_lib::audio=debug". Any invalid directive makes the whole filter "info".
inline constexpr const char* FILTER_ENV = "TESSEL_LOG";

// Builds the process-wide filter from the environment and reads NO_COLOR. Calling it again
// replaces nothing: the first installation stays (as a set-once default).
void install();

// Replaces the filter (tests and tools only). Returns false and installs "info" when a directive is invalid.
bool set_filter(std::string_view directives);
// Console output on or off (tests keep it off to stay quiet).
void set_console(bool enabled);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Error, t, m, f); }

// The ring: a copy, oldest first; and emptying it.
std::vector<LogEntry> get_logs();
void clear_logs();

// The ring entry text of an event: the message, then " name=value" per field in order.
std::string format_message(std::string_view message, std::initializer_list<Field> fields);

// JSON of one entry, members in the order at, level, target, message.
std::string to_json(const LogEntry& entry);

}  // namespace tessel::log
