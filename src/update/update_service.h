// The updater as the application holds it: its configuration and the releases a check found, each kept under a
// resource id until the front-end installs or closes it. The update commands check through it; the updater
// facility downloads and installs a kept release by its id. Calls come from any thread (they block: run them on
// the blocking pool).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "core/expected.h"
#include "update/updater.h"

namespace tessel::update {

class UpdateService {
public:
    // `config` is asked for the updater's configuration at each check (the compiled one in the application).
    explicit UpdateService(std::function<UpdaterConfig()> config = compiled_updater_config)
        : config_(std::move(config)) {}

    // A check whose release is kept: nothing when no newer version is offered, else the release's metadata with
    // "rid", the fresh id it is kept under, and "releaseNotes", the notes of its release on the project's releases
    // endpoint (null when they cannot be read: the page then shows the feed's).
    Expected<std::optional<nlohmann::json>, UpdateError> check_and_keep();
    // A check whose release is dropped.
    Expected<std::optional<Release>, UpdateError> check() const;

    // Downloads and installs the release kept under `rid` (which is then no longer kept).
    Expected<void, UpdateError> download_and_install(std::uint32_t rid, const DownloadEvents& events);

    // Drops the release kept under `rid`; false when none is.
    bool close(std::uint32_t rid);

private:
    std::function<UpdaterConfig()> config_;
    std::mutex mutex_;  // over the kept releases and the next id
    std::map<std::uint32_t, Release> kept_;
    std::uint32_t next_rid_ = 1;
};

// The diagnostic of a failed check: the error's text, "\ndebug: " and its debug form, then for each cause n (from
// 0) "\ncaused by [n]: ", its text, "\n  debug: " and its debug form.
std::string diagnostic_text(const UpdateError& error);

}  // namespace tessel::update
