// The logging stack: one process-wide filter, a console layer on standard output and the in-memory ring.
// Built once at start-up; the ring is read by the get_logs / clear_logs commands.
#include "core/log.h"

#include "core/ascii_chars.h"
#include "core/debug_quote.h"
#include "core/outside_text.h"
#include "core/utf8.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <nlohmann/json.hpp>

namespace tessel::log {
namespace {

// Filters log events, prints the accepted ones to the console and keeps them in a bounded
// in-memory ring. Directive text is parsed into a list sorted by target length, and an event is
// tested against it before any formatting is done. The console line and the ring entry are then
// built separately from the same message and fields. All state sits in one process-wide object,
// with one lock for the filter and another for the ring. Events reach the ring at the default info
// filter even before installation, which applies the environment settings and turns the console
// on.
struct Directive {
    std::string target;  // empty: every target
    std::optional<Level> level;  // nullopt: off
};

struct Filter {
    std::vector<Directive> directives;  // most specific first

    // The first matching directive decides, so the list must stay sorted. With
    // "a=warn,a::b=debug", a debug event from a::b::c passes through a::b, while one from a::x is
    // refused by a. Target "ab" does not match "a", because "::" must follow the prefix. A target
    // that nothing matches is refused.
    bool passes(Level level, std::string_view target) const {
        for (const auto& d : directives) {
            if (d.target.empty()) return d.level && level >= *d.level;
            if (target.starts_with(d.target) &&
                (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::"))) {
                return d.level && level >= *d.level;
            }
        }
        return false;
    }
};

// A level word, or "off". Returns false for anything else.
bool parse_level(std::string_view text, std::optional<Level>& out) {
    const std::string lower = ascii_lowercase(text);
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info}, {"warn", Level::Warn}, {"error", Level::Error}};
    for (const auto& [name, level] : names) {
        if (lower == name) {
            out = level;
            return true;
        }
    }
    // Off succeeds with an empty level; on failure `out` is left untouched.
    if (lower == "off") {
        out.reset();
        return true;
    }
    return false;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == ':' || c == '-'; });
}

// Empty parts are skipped, but one bad part rejects the whole text, as does text with no parts at
// all. When a target is given twice, the stable sort leaves the earlier one in front:
// "net=info,net=debug" acts as info.
std::optional<Filter> parse_filter(std::string_view text) {
    Filter filter;
    bool any = false;
    while (true) {
        auto comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty()) {
            any = true;
            auto eq = part.find('=');
            Directive d;
            if (eq == std::string_view::npos) {
                // A bare level applies to every target; a bare target enables all of its levels.
                if (!parse_level(part, d.level)) {
                    if (!valid_target(part)) return std::nullopt;
                    d.target = part;
                    d.level = Level::Trace;
                }
            } else {
                // Only the ends of a part were trimmed, so "net = debug" is refused, and so is
                // "=debug" for its empty target.
                if (!parse_level(part.substr(eq + 1), d.level) || !valid_target(part.substr(0, eq))) return std::nullopt;
                d.target = part.substr(0, eq);
            }
            filter.directives.push_back(std::move(d));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    // Longest target first; the global directive (empty target) last.
    std::stable_sort(filter.directives.begin(), filter.directives.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

Filter default_filter() { return *parse_filter("info"); }

// `filter_lock` guards `filter`, shared for the check each event makes and exclusive for
// replacement. `ring_lock` guards `ring` and `ring_bytes`, which must change together.
struct Stack {
    std::shared_mutex filter_lock;
    Filter filter = default_filter();
    std::atomic<bool> console{false};
    std::atomic<bool> colour{true};
    std::atomic<bool> installed{false};

    std::mutex ring_lock;
    std::deque<LogEntry> ring;
    std::size_t ring_bytes = 0;  // targets and messages of the entries in `ring`
};

std::size_t entry_bytes(const LogEntry& entry) { return entry.target.size() + entry.message.size(); }

// Never destroyed: threads that are never joined (the "audio" thread above all) may still log while the process
// runs its exit handlers, so the store they log into must outlive every static destructor.
Stack& stack() {
    static Stack* const s = new Stack();
    return *s;
}

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void append_debug_text(std::string& out, std::string_view text) { append_debug_quoted(out, text); }

void append_float(std::string& out, double value) {
    if (value != value) {
        out += "NaN";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string_view s(buf, res.ptr - buf);
    out += s;
    // Keeps a float recognisable: 5.0 converts to "5" and becomes "5.0". The letters searched for
    // leave "1e+30" and "inf" as they are.
    if (s.find_first_of(".eni") == std::string_view::npos) out += ".0";
}

void append_value(std::string& out, const Field& f) {
    switch (f.kind) {
        case Field::Kind::Text: append_debug_text(out, outside_text(f.text, LOG_FIELD_KEEP)); break;
        case Field::Kind::Display: out += outside_text(f.text, LOG_FIELD_KEEP); break;
        case Field::Kind::Int: out += std::to_string(f.i); break;
        case Field::Kind::Uint: out += std::to_string(f.u); break;
        case Field::Kind::Float: append_float(out, f.f); break;
        case Field::Kind::Bool: out += f.b ? "true" : "false"; break;
    }
}

const char* level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

// The line is assembled in full and handed over in one fwrite, so lines from several threads do
// not mix. Only the message with its fields is bounded, not the target.
void write_console(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
    auto now = std::chrono::system_clock::now();
    // Rounding down, not towards zero, keeps the milliseconds between 0 and 999.
    auto secs = std::chrono::floor<std::chrono::seconds>(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(millis));
    bool colour = stack().colour.load(std::memory_order_relaxed);
    std::string line = stamp;
    line += ' ';
    if (colour) line += level_colour(level);
    std::string_view name = level_name(level);
    // Pads INFO and WARN to five characters so that targets line up.
    if (name.size() < 5) line += ' ';
    line += name;
    if (colour) line += "\x1b[0m";
    line += ' ';
    line += target;
    line += ": ";
    std::string text(message);
    for (const auto& f : fields) {
        text += ' ';
        text += f.name;
        text += '=';
        append_value(text, f);
    }
    line += outside_text(text, LOG_MESSAGE_KEEP);  // the console keeps the bytes as they came
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

void install() {
    auto& s = stack();
    // The exchange lets just one caller through, even when two threads arrive together.
    if (s.installed.exchange(true)) return;
    const char* env = std::getenv(FILTER_ENV);
    // The result can be ignored, since unreadable or empty text already leaves the info filter in
    // place.
    set_filter(env ? env : "info");
    const char* no_colour = std::getenv("NO_COLOR");
    // NO_COLOR set to an empty string keeps colour on; any other content, even "0", turns it off.
    s.colour = !(no_colour && *no_colour);
    s.console = true;
}

bool set_filter(std::string_view directives) {
    // The caller's text is parsed before the lock is taken, so logging threads do not wait for it.
    auto parsed = parse_filter(directives);
    std::unique_lock lock(stack().filter_lock);
    stack().filter = parsed ? std::move(*parsed) : default_filter();
    // Moving the filter out does not empty the optional, so this still tells whether the text was
    // accepted.
    return parsed.has_value();
}

void set_console(bool on) { stack().console = on; }

bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(stack().filter_lock);
    return stack().filter.passes(level, target);
}

std::string format_message(std::string_view message, std::initializer_list<Field> fields) {
    std::string out(message);
    for (const auto& f : fields) {
        out += ' ';
        out += f.name;
        out += '=';
        append_value(out, f);
    }
    // Made valid before it is cut, so that the cut form is the bound and nothing grows it afterwards.
    return outside_text(utf8_lossy(out), LOG_MESSAGE_KEEP);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    auto& s = stack();
    if (s.console.load(std::memory_order_relaxed)) write_console(level, target, message, fields);
    // Paths and names from the system are bytes: the ring keeps only UTF-8, so reading it back can never fail.
    LogEntry entry{now_ms(), level, outside_text(utf8_lossy(target), LOG_FIELD_KEEP), format_message(message, fields)};
    const std::size_t bytes = entry_bytes(entry);
    std::lock_guard lock(s.ring_lock);
    // Drops the oldest entries until both bounds hold. With a limit of 100 bytes, 90 held and 20
    // arriving, entries leave until at most 80 remain. The empty check ends the loop for an entry
    // that exceeds the limit alone, which is then stored by itself.
    while (!s.ring.empty() && (s.ring.size() >= LOG_RING_CAPACITY || s.ring_bytes + bytes > LOG_RING_MAX_BYTES)) {
        s.ring_bytes -= entry_bytes(s.ring.front());
        s.ring.pop_front();
    }
    s.ring_bytes += bytes;
    s.ring.push_back(std::move(entry));
}

std::vector<LogEntry> get_logs() {
    auto& s = stack();
    // Copies under the lock, oldest first, so the caller's list is unaffected by later events.
    std::lock_guard lock(s.ring_lock);
    return {s.ring.begin(), s.ring.end()};
}

void clear_logs() {
    auto& s = stack();
    std::lock_guard lock(s.ring_lock);
    s.ring.clear();
    // A stale count would make later events evict entries too early.
    s.ring_bytes = 0;
}

std::string to_json(const LogEntry& entry) {
    // Members in a fixed order; nlohmann's object would sort them.
    std::string out = "{\"at\":" + std::to_string(entry.at) + ",\"level\":";
    out += nlohmann::json(std::string(level_name(entry.level))).dump();
    // The replace handler substitutes U+FFFD for invalid UTF-8, where the default one would throw.
    out += ",\"target\":" + nlohmann::json(entry.target).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ",\"message\":" + nlohmann::json(entry.message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '}';
    return out;
}

}  // namespace tessel::log
