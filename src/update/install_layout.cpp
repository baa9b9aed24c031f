// See install_layout.h.
#include "update/install_layout.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessel::update {

namespace fs = std::filesystem;

namespace {

constexpr const char* PROGRAM = "qova-tessel";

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

Expected<void, UpdateError> InstallLayout::install(const fs::path& unpacked, const std::string& version) const {
    if (version.empty() || version.find('/') != std::string::npos || version == "." || version == "..")
        return Unexpected(install_failed("the version \"" + version + "\" cannot name a folder"));
    const auto previous = current_version();
    if (previous == version) return Unexpected(install_failed("version " + version + " is the one installed"));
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

    // A new link beside "current", renamed over it: "current" names the old or the new version, never neither.
    const fs::path next = root_ / ".current.next";
    fs::remove(next, ec);
    fs::create_symlink(fs::path("versions") / version, next, ec);
    if (!ec) fs::rename(next, root_ / "current", ec);
    if (ec) {
        const std::string reason = ec.message();
        fs::remove(next, ec);
        fs::remove_all(folder, ec);
        return Unexpected(install_failed("cannot switch " + (root_ / "current").string() + ": " + reason));
    }
    flush_folder(root_);  // "current" has switched; a power cut before this flush at worst keeps the old version

    for (const auto& entry : fs::directory_iterator(root_ / "versions", ec)) {
        const std::string name = entry.path().filename().string();
        if (name == version || (previous && name == *previous)) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);  // an old version left behind costs space, nothing else
    }
    return {};
}

fs::path program_to_restart(const fs::path& running) {
    auto layout = InstallLayout::of_program(running);
    if (!layout) return running;
    const fs::path current = layout->current_program();
    if (::access(current.c_str(), X_OK) != 0) return running;
    return current;
}

}  // namespace tessel::update
