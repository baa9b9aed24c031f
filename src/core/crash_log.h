// The crash log "crashes.jsonl": one compact crash record per line, appended by the panic hook and collected (then
// removed) by take_crash_reports at the next start. Called by the panic hook and the take_crash_reports command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessel {

inline constexpr std::string_view CRASH_LOG_FILE = "crashes.jsonl";

// The log folder of the application's data: $XDG_DATA_HOME/app.qova.tessel/logs (or ~/.local/share/...), none when
// neither variable names a folder.
std::optional<std::string> default_log_folder();

// Appends one line (a line feed is added) with a single write, creating the file with mode 0600 and its folder when
// missing. False on any failure. Safe to call from several threads and processes at once.
bool append_crash_line(const std::string& path, std::string_view line);

// The records in file order, and the file removed. It is renamed before it is read, so a record appended meanwhile
// lands in a new file for the next collection. Blank lines and lines that are not JSON are skipped; a file that is
// not valid UTF-8 yields nothing and is left in place. A record a fatal signal's handler wrote gets its backtrace text
// from its raw frames here.
std::vector<nlohmann::json> take_crash_reports(const std::string& path);

}  // namespace tessel
