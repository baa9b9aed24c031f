// The update settings in one place: the maker's update service, the feed address on it and the public key that
// verifies update archives, all fixed when the program is built. Read by the shell's compiled configuration (its
// "updater" facility settings), the updater facility and the debug bundle, which goes to the same service.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessel::update {

struct UpdateSettings {
    std::vector<std::string> endpoints;  // the feed addresses, checked in order
    std::string pubkey;                  // base64 of a minisign public key file; empty: nothing verifies
    // The releases endpoint of the project's repository on its code-hosting service: a release's notes are the
    // "body" of "<releases>/tags/v<version>". Empty: the feed's notes only.
    std::string releases;
};

// The origin (scheme and host) of the maker's update and diagnostics service: "https://updates.qova.app" unless
// the build names another.
std::string service_origin();

// The one feed on the service ("<origin>/v1/feed/tessel/latest.json"), the build's key and releases endpoint
// ("https://api.github.com/repos/Orvane/qova-tessel/releases" unless the build names another).
UpdateSettings compiled_update_settings();

// {"endpoints": [...], "pubkey": "..."} in that order: the updater's entry of the facility settings (the releases
// endpoint is the update flow's, not the facility's).
nlohmann::ordered_json to_json(const UpdateSettings& settings);

}  // namespace tessel::update
