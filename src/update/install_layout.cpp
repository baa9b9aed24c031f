// See install_layout.h.
#include "update/install_layout.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tessel::update {

namespace fs = std::filesystem;

namespace {

constexpr const char* PROGRAM = "qova-tessel";
constexpr const char* STATE_FILE = "install-state.json";
// The state file is ours, but a damaged or planted one is read with a bound all the same.
constexpr std::uintmax_t STATE_LIMIT = 4096;
constexpr int STARTS_LIMIT = 1000;

bool folder_name(const std::string& version) {
    return !version.empty() && version.size() <= 255 && version.find('/') == std::string::npos && version != "." &&
           version != "..";
}

std::optional<std::string> version_member(const nlohmann::json& json, const char* name) {
    auto it = json.find(name);
    if (it == json.end() || !it->is_string() || !folder_name(it->get<std::string>())) return std::nullopt;
    return it->get<std::string>();
}

UpdateError install_failed(const std::string& reason) {
    return update_error("The update could not be installed: " + reason, "Install(\"" + reason + "\")");
}

// Makes a folder's entries (a rename into it, a new link) last through a power cut. Empty, or why it could not.
std::string flush_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    const std::string reason = ::fsync(fd) == 0 ? "" : std::strerror(errno);
    ::close(fd);
    return reason;
}

}  // namespace

std::optional<InstallLayout> InstallLayout::of_program(const fs::path& program) {
    // <root>/versions/<version>/bin/qova-tessel
    const fs::path bin = program.parent_path();
    const fs::path version = bin.parent_path();
    const fs::path versions = version.parent_path();
    if (program.filename() != PROGRAM || bin.filename() != "bin" || versions.filename() != "versions" ||
        version.filename().empty())
        return std::nullopt;
    return InstallLayout(versions.parent_path());
}

std::string InstallLayout::version_of_program(const fs::path& program) {
    return program.parent_path().parent_path().filename().string();
}

std::optional<fs::path> InstallLayout::program_of(const std::string& version) const {
    if (!folder_name(version)) return std::nullopt;
    return version_folder(version) / "bin" / PROGRAM;
}

InstallLayout::State InstallLayout::state() const {
    const fs::path path = root_ / STATE_FILE;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > STATE_LIMIT) return {};
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (!json.is_object()) return {};
    State state;
    state.good = version_member(json, "good");
    state.trial = version_member(json, "trial");
    state.rolled_back = version_member(json, "rolledBack");
    if (auto it = json.find("starts"); state.trial && it != json.end() && it->is_number_integer())
        state.starts = int(std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, STARTS_LIMIT));
    return state;
}

Expected<void, UpdateError> InstallLayout::write_state(const State& state) const {
    nlohmann::json json = nlohmann::json::object();
    if (state.good) json["good"] = *state.good;
    if (state.trial) {
        json["trial"] = *state.trial;
        json["starts"] = state.starts;
    }
    if (state.rolled_back) json["rolledBack"] = *state.rolled_back;
    const std::string text = json.dump() + "\n";
    // Written beside the file, flushed, and renamed over it: a power cut leaves the old state or the new one.
    const fs::path path = root_ / STATE_FILE;
    const fs::path next = root_ / (std::string(STATE_FILE) + ".next");
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Unexpected(install_failed("cannot write " + next.string() + ": " + std::strerror(errno)));
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    std::error_code ec;
    if (!written) {
        fs::remove(next, ec);
        return Unexpected(install_failed("cannot write " + next.string() + ": " + std::strerror(saved)));
    }
    fs::rename(next, path, ec);
    if (ec) {
        const std::string reason = ec.message();
        fs::remove(next, ec);
        return Unexpected(install_failed("cannot replace " + path.string() + ": " + reason));
    }
    return {};
}

Expected<void, UpdateError> InstallLayout::switch_current(const std::string& version) const {
    // A new link beside "current", renamed over it: "current" names the old or the new version, never neither.
    const fs::path next = root_ / ".current.next";
    std::error_code ec;
    fs::remove(next, ec);
    fs::create_symlink(fs::path("versions") / version, next, ec);
    if (!ec) fs::rename(next, root_ / "current", ec);
    if (ec) {
        const std::string reason = ec.message();
        fs::remove(next, ec);
        return Unexpected(install_failed("cannot switch " + (root_ / "current").string() + ": " + reason));
    }
    return {};
}

fs::path InstallLayout::current_program() const { return root_ / "current" / "bin" / PROGRAM; }

std::optional<std::string> InstallLayout::current_version() const {
    std::error_code ec;
    const fs::path target = fs::read_symlink(root_ / "current", ec);
    if (ec || target.parent_path() != "versions") return std::nullopt;
    return target.filename().string();
}

WorkFolder::~WorkFolder() {
    if (lock_ < 0) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    ::close(lock_);
}

Expected<WorkFolder, UpdateError> InstallLayout::make_work_folder() const {
    std::error_code ec;
    fs::create_directories(root_ / "versions", ec);
    if (ec) return Unexpected(install_failed("cannot create " + (root_ / "versions").string() + ": " + ec.message()));
    // The root's own lock orders the sweep and the making of a folder with its lock, so no attempt takes another's
    // fresh folder, not yet locked, for a left-over.
    const int root_lock = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_lock < 0 || ::flock(root_lock, LOCK_EX) != 0) {
        const std::string reason = std::strerror(errno);
        if (root_lock >= 0) ::close(root_lock);
        return Unexpected(install_failed("cannot lock " + root_.string() + ": " + reason));
    }
    for (const auto& entry : fs::directory_iterator(root_, ec)) {
        if (entry.path().filename().string().rfind(".update-", 0) != 0 || !entry.is_directory(ec) || entry.is_symlink(ec))
            continue;
        const int held = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (held < 0) continue;
        if (::flock(held, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);  // no attempt holds it: a killed one left it
        }
        ::close(held);
    }
    std::string pattern = (root_ / ".update-XXXXXX").string();
    int lock = -1;
    std::string reason;
    if (::mkdtemp(pattern.data()) == nullptr) {
        reason = "cannot create a folder in " + root_.string() + ": " + std::strerror(errno);
    } else if ((lock = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 || ::flock(lock, LOCK_EX) != 0) {
        reason = "cannot lock " + pattern + ": " + std::strerror(errno);
        if (lock >= 0) ::close(lock);
        lock = -1;
        fs::remove(pattern, ec);
    }
    ::close(root_lock);
    if (lock < 0) return Unexpected(install_failed(reason));
    return WorkFolder(fs::path(pattern), lock);
}

Expected<void, UpdateError> InstallLayout::install(const fs::path& unpacked, const std::string& version,
                                                   const std::optional<std::string>& running) const {
    if (!folder_name(version)) return Unexpected(install_failed("the version \"" + version + "\" cannot name a folder"));
    const auto previous = current_version();
    if (previous == version) return Unexpected(install_failed("version " + version + " is the one installed"));
    const State before = state();
    // What the user could still be running or go back to: none of it is replaced or removed.
    std::set<std::string> kept;
    for (const auto& name : {previous, before.good, before.trial, running})
        if (name) kept.insert(*name);
    if (kept.count(version))
        return Unexpected(install_failed("version " + version + " is still in use and cannot be replaced"));
    const fs::path folder = version_folder(version);
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return Unexpected(install_failed("cannot remove the old " + folder.string() + ": " + ec.message()));
    fs::rename(unpacked, folder, ec);
    if (ec) return Unexpected(install_failed("cannot move the new version to " + folder.string() + ": " + ec.message()));
    // The tree's files are on the disk (the unpacking flushed them); its name in "versions" must be too before
    // "current" names it.
    if (const std::string reason = flush_folder(root_ / "versions"); !reason.empty()) {
        fs::remove_all(folder, ec);
        return Unexpected(install_failed("cannot flush " + (root_ / "versions").string() + ": " + reason));
    }

    // The version to go back to is the last one that reached its main window: the previous one, unless that was
    // itself still on trial. With none (a first install), the new version has nothing to be tried against.
    State after;
    after.good = previous && before.trial != previous ? previous : before.good;
    if (after.good) after.trial = version;
    if (auto written = write_state(after); !written) {
        fs::remove_all(folder, ec);
        return Unexpected(written.error());
    }
    if (auto switched = switch_current(version); !switched) {
        (void)write_state(before);
        fs::remove_all(folder, ec);
        return Unexpected(switched.error());
    }
    flush_folder(root_);  // "current" has switched; a power cut before this flush at worst keeps the old version

    kept.insert(version);
    for (const auto& entry : fs::directory_iterator(root_ / "versions", ec)) {
        if (kept.count(entry.path().filename().string())) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);  // an old version left behind costs space, nothing else
    }
    return {};
}

Expected<fs::path, UpdateError> InstallLayout::install_copy(const fs::path& tree, const std::string& version,
                                                           const std::optional<std::string>& running) const {
    if (!folder_name(version)) return Unexpected(install_failed("the version \"" + version + "\" cannot name a folder"));
    if (current_version() == version) return version_folder(version);
    auto work = make_work_folder();
    if (!work) return Unexpected(work.error());
    const fs::path copy = work->path() / "tree";
    std::error_code ec;
    fs::copy(tree, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return Unexpected(install_failed("cannot copy " + tree.string() + ": " + ec.message()));
    // The copy's files reach the disk before "current" can name them, as an unpacked update's do.
    const int fd = ::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::syncfs(fd) == 0;
    const std::string reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (!synced) return Unexpected(install_failed("cannot flush " + copy.string() + ": " + reason));
    if (auto installed = install(copy, version, running); !installed) return Unexpected(installed.error());
    return version_folder(version);
}

fs::path program_to_restart(const fs::path& running) {
    auto layout = InstallLayout::of_program(running);
    if (!layout) return running;
    if (const auto trial = layout->state().trial; trial && trial == layout->current_version()) return running;
    const fs::path current = layout->current_program();
    if (::access(current.c_str(), X_OK) != 0) return running;
    return current;
}

}  // namespace tessel::update
