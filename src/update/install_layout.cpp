// See install_layout.h.
#include "update/install_layout.h"

#include <stdlib.h>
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

Expected<fs::path, UpdateError> InstallLayout::make_work_folder() const {
    std::error_code ec;
    fs::create_directories(root_ / "versions", ec);
    if (ec) return Unexpected(install_failed("cannot create " + (root_ / "versions").string() + ": " + ec.message()));
    std::string pattern = (root_ / ".update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return Unexpected(install_failed("cannot create a folder in " + root_.string() + ": " + std::strerror(errno)));
    return fs::path(pattern);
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
