// The installed form of the application: an install root holding "versions/<version>/" (each an unpacked install
// tree, the program in "bin/qova-tessel"), the link "current" -> "versions/<version>" that the desktop entry
// starts, and "install-state.json", which names the version that last reached its main window ("good") and the
// version on trial with its starts so far. The per-user installer (bin/qova-tessel-install, through the program's
// --install-from) and the updater both install through this class: "current" switches in one rename, the new
// version goes on trial while there is a good one to go back to, and no version the user could still be running
// is removed. The start-up asks it whether a start is a trial's (see install_trial.h); the process facility asks
// it which program a restart runs.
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

    // The version folder a program at `program` (as of_program takes it) lies in.
    static std::string version_of_program(const std::filesystem::path& program);

    // Moves the unpacked tree `unpacked` (a folder on the same file system) to versions/<version> (replacing a
    // leftover of that version that nothing below keeps), puts it on trial when there is a good version to go
    // back to, switches "current" to it in one rename, then removes every other version but those the user could
    // still be running or need: the one "current" named before, the good one, the one on trial before, and
    // `running` (the version of the program that installs, if it is one of this layout's).
    Expected<void, UpdateError> install(const std::filesystem::path& unpacked, const std::string& version,
                                        const std::optional<std::string>& running = std::nullopt) const;

    // The per-user installer's step: copies the install tree `tree` (an unpacked archive, its program of
    // `version`) into a work folder and installs the copy as above. Nothing to do when `version` is "current"
    // already. Answers the version's folder.
    Expected<std::filesystem::path, UpdateError> install_copy(const std::filesystem::path& tree,
                                                              const std::string& version,
                                                              const std::optional<std::string>& running) const;

    // What "install-state.json" holds; all empty when it is missing or unreadable (then no start is a trial's).
    struct State {
        std::optional<std::string> good;     // the version that last reached its main window
        std::optional<std::string> trial;    // the version installed since, not yet confirmed
        int starts = 0;                      // the trial's starts so far
        std::optional<std::string> rolled_back;  // a trial given up, still to be told at the next start
        bool operator==(const State&) const = default;
    };
    State state() const;
    Expected<void, UpdateError> write_state(const State& state) const;

    // The program `version` installs, or nothing when the name cannot be a version folder of this layout.
    std::optional<std::filesystem::path> program_of(const std::string& version) const;
    // Switches "current" to versions/<version> in one rename.
    Expected<void, UpdateError> switch_current(const std::string& version) const;

    // A folder for downloads and unpacking beside "versions" (same file system), made fresh and private, held for
    // one update attempt and removed when it ends. Work folders that no attempt holds any more (left by one that was
    // killed) are removed first.
    Expected<WorkFolder, UpdateError> make_work_folder() const;

private:
    std::filesystem::path root_;
};

// The program a restart runs: "current"'s program when `running` lies in an install layout whose "current" has
// one (after an update it is the new version's), else `running` itself. While "current" is on trial, `running`
// itself: that start watches the trial's (see install_trial.h), so a new version that cannot start at all is
// still rolled back.
std::filesystem::path program_to_restart(const std::filesystem::path& running);

}  // namespace tessel::update
