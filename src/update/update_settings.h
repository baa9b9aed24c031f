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
};

// The origin (scheme and host) of the maker's update and diagnostics service: "https://updates.qova.app" unless
// the build names another.
std::string service_origin();

// The one feed on the service ("<origin>/v1/feed/tessel/latest.json") and the build's key.
UpdateSettings compiled_update_settings();

// {"endpoints": [...], "pubkey": "..."} in that order: the updater's entry of the facility settings.
nlohmann::ordered_json to_json(const UpdateSettings& settings);

}  // namespace tessel::update
