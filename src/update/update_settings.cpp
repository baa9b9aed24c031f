// See update_settings.h. The build settings arrive as definitions from this folder's CMakeLists.txt.
#include "update/update_settings.h"

#ifndef TESSEL_SERVICE_ORIGIN
// Used only when the build defines no origin; it carries no trailing slash because the feed path
// appended to it starts with one.
#define TESSEL_SERVICE_ORIGIN "https://updates.qova.app"
#endif
#ifndef TESSEL_RELEASES_URL
#define TESSEL_RELEASES_URL "https://api.github.com/repos/Orvane/qova-tessel/releases"
#endif
#ifndef TESSEL_UPDATER_PUBKEY
#define TESSEL_UPDATER_PUBKEY ""
#endif

namespace tessel::update {

std::string service_origin() { return TESSEL_SERVICE_ORIGIN; }

UpdateSettings compiled_update_settings() {
    UpdateSettings settings;
    // One entry is added, though Updater::check walks the whole list.
    settings.endpoints.push_back(service_origin() + "/v1/feed/tessel/latest.json");
    settings.pubkey = TESSEL_UPDATER_PUBKEY;
    settings.releases = TESSEL_RELEASES_URL;
    return settings;
}

nlohmann::ordered_json to_json(const UpdateSettings& settings) {
    // An ordered object keeps insertion order, where the plain json type would sort its keys.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["endpoints"] = settings.endpoints;
    out["pubkey"] = settings.pubkey;
    return out;
}

}  // namespace tessel::update
