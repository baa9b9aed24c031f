// The store file of the shell's form. See json_file_store.h.
#include "account/json_file_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/app_version.h"
#include "core/json_parse.h"

namespace tessel::account {

namespace {

// Keeps a JSON object in memory behind a mutex and writes it to disk as a whole. Opening parses an
// existing file or starts from an empty object; lookups and changes then touch just the memory
// copy, so a change reaches the disk with the next save. Saving turns the object into text, writes
// that to a temporary file, flushes it and renames it over the target.
std::string errno_text(std::string_view what, const std::filesystem::path& file) {
    return std::string(what) + " " + file.string() + ": " + std::strerror(errno);
}

}  // namespace

Expected<std::shared_ptr<JsonFileStore>, std::string> JsonFileStore::open(std::filesystem::path file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return std::shared_ptr<JsonFileStore>(new JsonFileStore(std::move(file), nlohmann::json::object()));
    std::ifstream in(file, std::ios::binary);
    if (!in) return Unexpected(errno_text("failed to read store", file));
    std::stringstream text;
    text << in.rdbuf();
    auto value = parse_json(text.str());
    if (!value) return Unexpected("failed to parse store " + file.string() + ": " + value.error());
    if (!value->is_object()) return Unexpected("failed to parse store " + file.string() + ": not a JSON object");
    return std::shared_ptr<JsonFileStore>(new JsonFileStore(std::move(file), std::move(*value)));
}

// The value is copied out under the lock, so what the caller holds does not change when another
// thread sets or removes the key.
std::optional<nlohmann::json> JsonFileStore::get(std::string_view key) const {
    std::lock_guard hold(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

void JsonFileStore::set(std::string_view key, nlohmann::json value) {
    std::lock_guard hold(mutex_);
    data_[std::string(key)] = std::move(value);
}

void JsonFileStore::remove(std::string_view key) {
    std::lock_guard hold(mutex_);
    data_.erase(std::string(key));
}

Expected<void, std::string> JsonFileStore::save() {
    std::string text;
    {
        // The lock covers just the conversion to text. The slow disk work runs on that text, and a
        // change made meanwhile waits for the next save.
        std::lock_guard hold(mutex_);
        text = data_.dump(2);
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) return Unexpected("failed to create " + file_.parent_path().string() + ": " + ec.message());
    std::filesystem::path temporary = file_;
    // Staying in the target's directory keeps the rename within one file system; the process id
    // keeps two processes from sharing a temporary file.
    temporary += ".tmp-" + std::to_string(::getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Unexpected(errno_text("failed to write store", temporary));
    std::size_t written = 0;
    while (written < text.size()) {
        // A write may take fewer bytes than offered: of 10000 bytes it may take 4096, and the next
        // round offers the remaining 5904 from offset 4096.
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The text is built before close and unlink, since either may overwrite errno.
            auto failure = errno_text("failed to write store", temporary);
            ::close(fd);
            ::unlink(temporary.c_str());
            return Unexpected(std::move(failure));
        }
        written += std::size_t(n);
    }
    // Flushing comes before the rename, so the store's name is not moved to contents whose write
    // has failed.
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed) {
        auto failure = errno_text("failed to write store", temporary);
        ::unlink(temporary.c_str());
        return Unexpected(std::move(failure));
    }
    if (::rename(temporary.c_str(), file_.c_str()) != 0) {
        auto failure = errno_text("failed to replace store", file_);
        ::unlink(temporary.c_str());
        return Unexpected(std::move(failure));
    }
    return {};
}

std::filesystem::path application_data_file(std::string_view name) {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : "/") / ".local" / "share";
    }
    return base / APP_IDENTIFIER / name;
}

}  // namespace tessel::account
