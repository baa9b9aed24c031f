// The updater: asks the feed whether a newer version than the running one is offered, and downloads, verifies and
// installs an offered one. Every step fails with an UpdateError and leaves the installed version as it was. The
// calls block (network and disk), so the update commands and the updater facility run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/expected.h"
#include "update/release_manifest.h"
#include "update/update_error.h"
#include "update/update_settings.h"
#include "web/tls_policy.h"

namespace tessel::update {

struct UpdaterConfig {
    UpdateSettings settings;
    web::TlsPolicy tls;
    std::string current_version;                    // the running program's
    std::string target{UPDATE_TARGET};              // its entry in the feed's "platforms"
    std::filesystem::path program;                  // the running program (its install layout receives updates)
};

// The compiled settings, the system's roots, this program's version and path.
UpdaterConfig compiled_updater_config();

// A newer version the feed offers.
struct Release {
    std::string current_version;
    ReleaseManifest manifest;
};

// What a download reports: the announced length when the answer starts, each piece's length, then its end.
struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::uint64_t chunk_length)> progress;
    std::function<void()> finished;
};

class Updater {
public:
    explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

    // Nothing when the feed offers no newer version than the running one.
    Expected<std::optional<Release>, UpdateError> check() const;

    // Downloads the release's archive into the install layout of the running program, checks its signature against
    // the compiled key, unpacks it into a new version folder and switches "current" to it. On any failure nothing
    // of the attempt is left behind and "current" is unchanged.
    Expected<void, UpdateError> download_and_install(const Release& release, const DownloadEvents& events) const;

    // The notes of `version`'s release on the releases endpoint: its "body", trimmed; nothing when there is no
    // endpoint, the answer is not a success or holds no readable body, or the request fails.
    std::optional<std::string> release_notes(const std::string& version) const;

    const UpdaterConfig& config() const { return config_; }

private:
    UpdaterConfig config_;
};

// The reply of an update check that found a release, without its resource id: currentVersion, version, date,
// body, rawJson.
nlohmann::json release_metadata(const Release& release);

}  // namespace tessel::update
