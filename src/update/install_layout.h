// The installed form of the application: an install root holding "versions/<version>/" (each an unpacked install
// tree, the program in "bin/qova-tessel") and the link "current" -> "versions/<version>" that the desktop entry
// starts. The per-user installer (bin/qova-tessel-install) and the updater lay it out the same way; the updater
// switches "current" in one rename and keeps the version it replaced for a rollback. The process facility asks it
// which program a restart runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/expected.h"
#include "update/update_error.h"

namespace tessel::update {

// A work folder of an update attempt: locked (flock) while the attempt holds it, so the next attempt can tell it
// from one that a killed attempt left behind; removed when the object goes.
class WorkFolder {
public:
    WorkFolder(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}
    WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)), lock_(std::exchange(other.lock_, -1)) {}
    WorkFolder& operator=(WorkFolder&&) = delete;
    ~WorkFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int lock_ = -1;
};

class InstallLayout {
public:
    explicit InstallLayout(std::filesystem::path root) : root_(std::move(root)) {}

    // The layout a program at `program` ("<root>/versions/<version>/bin/qova-tessel", links resolved) lies in;
    // nothing for a program elsewhere (a build tree, a system-wide install).
    static std::optional<InstallLayout> of_program(const std::filesystem::path& program);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path version_folder(const std::string& version) const { return root_ / "versions" / version; }
    // "<root>/current/bin/qova-tessel": what the desktop entry starts.
    std::filesystem::path current_program() const;
    // The version "current" points to, if it is a link into "versions".
    std::optional<std::string> current_version() const;

    // Moves the unpacked tree `unpacked` (a folder on the same file system) to versions/<version> (replacing a
    // leftover of that version that "current" does not point to), switches "current" to it in one rename, then
    // removes every version but the new one and the one "current" pointed to before.
    Expected<void, UpdateError> install(const std::filesystem::path& unpacked, const std::string& version) const;

    // A folder for downloads and unpacking beside "versions" (same file system), made fresh and private, held for
    // one update attempt and removed when it ends. Work folders that no attempt holds any more (left by one that was
    // killed) are removed first.
    Expected<WorkFolder, UpdateError> make_work_folder() const;

private:
    std::filesystem::path root_;
};

// The program a restart runs: "current"'s program when `running` lies in an install layout whose "current" has
// one (after an update it is the new version's), else `running` itself.
std::filesystem::path program_to_restart(const std::filesystem::path& running);

}  // namespace tessel::update
