// See update_service.h.
#include "update/update_service.h"

namespace tessel::update {

Expected<std::optional<Release>, UpdateError> UpdateService::check() const { return Updater(config_()).check(); }

// The network work runs before the lock is taken, so a slow feed does not hold up close or the
// start of an install.
Expected<std::optional<nlohmann::json>, UpdateError> UpdateService::check_and_keep() {
    const Updater updater(config_());
    auto found = updater.check();
    if (!found) return Unexpected(found.error());
    if (!*found) return std::optional<nlohmann::json>{};
    // The metadata is built while the release is still whole; it is moved into the map further
    // down.
    nlohmann::json metadata = release_metadata(**found);
    const auto notes = updater.release_notes((*found)->manifest.version);
    metadata["releaseNotes"] = notes ? nlohmann::json(*notes) : nlohmann::json();
    std::lock_guard lock(mutex_);
    const std::uint32_t rid = next_rid_++;
    metadata["rid"] = rid;
    kept_.emplace(rid, std::move(**found));
    return std::optional<nlohmann::json>(std::move(metadata));
}

Expected<void, UpdateError> UpdateService::download_and_install(std::uint32_t rid, const DownloadEvents& events) {
    // The release is moved out and its entry erased under one lock, so of two calls with the same
    // id only one installs and the other gets BadResourceId. The download runs unlocked. A failed
    // install does not put the release back: another check is needed.
    std::optional<Release> release;
    {
        std::lock_guard lock(mutex_);
        auto it = kept_.find(rid);
        if (it != kept_.end()) {
            release = std::move(it->second);
            kept_.erase(it);
        }
    }
    if (!release)
        return Unexpected(update_error("no update is kept under resource id " + std::to_string(rid), "BadResourceId"));
    return Updater(config_()).download_and_install(*release, events);
}

bool UpdateService::close(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    // The ids are map keys, so erase returns 0 or 1.
    return kept_.erase(rid) > 0;
}

std::string diagnostic_text(const UpdateError& error) {
    std::string text = error.text + "\ndebug: " + error.debug;
    for (std::size_t n = 0; n < error.causes.size(); ++n)
        text += "\ncaused by [" + std::to_string(n) + "]: " + error.causes[n].text + "\n  debug: " + error.causes[n].debug;
    return text;
}

}  // namespace tessel::update
