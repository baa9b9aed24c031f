// Appending to and collecting the crash log, with a rename before reading so no record is lost to a race.
// Called by the panic hook (append) and the take_crash_reports command (collect).
#include "core/crash_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/app_version.h"
#include "core/json_parse.h"
#include "core/signal_crash_record.h"
#include "core/utf8.h"

namespace tessel {

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

void parse_lines(std::string_view text, std::vector<nlohmann::json>& out) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t\r\v\f") != std::string_view::npos) {
            if (auto value = parse_json(line)) {
                complete_signal_crash_record(*value);
                out.push_back(std::move(*value));
            }
        }
        if (end == text.size()) break;
        start = end + 1;
    }
}

}  // namespace

std::optional<std::string> default_log_folder() {
    std::filesystem::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        base = data;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        return std::nullopt;
    }
    return (base / std::string(APP_IDENTIFIER) / "logs").string();
}

bool append_crash_line(const std::string& path, std::string_view line) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text(line);
    text.push_back('\n');
    // One write of the whole line: concurrent appenders never interleave within a line.
    const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
    return written == static_cast<ssize_t>(text.size());
}

std::vector<nlohmann::json> take_crash_reports(const std::string& path) {
    std::vector<nlohmann::json> out;
    const std::string taking = path + ".taking";
    // A collection that died between its rename and its delete left its records behind: they come first.
    if (auto leftover = read_file(taking)) {
        if (!is_valid_utf8(*leftover)) return out;
        parse_lines(*leftover, out);
        std::remove(taking.c_str());
    }
    if (::rename(path.c_str(), taking.c_str()) != 0) return out;
    auto text = read_file(taking);
    if (!text || !is_valid_utf8(*text)) {
        // Left in place: put it back unless a new log was started meanwhile, which then receives its lines.
        if (::renameat2(AT_FDCWD, taking.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 && text) {
            (void)append_crash_line(path, std::string_view(*text).substr(0, text->empty() || text->back() != '\n' ? text->size() : text->size() - 1));
            std::remove(taking.c_str());
        }
        return out;
    }
    std::remove(taking.c_str());
    parse_lines(*text, out);
    return out;
}

}  // namespace tessel
