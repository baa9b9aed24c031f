// See updater_facility.h.
#include "shell/updater_facility.h"

namespace tessel::shell {

void register_updater_facility(FacilityRegistry& registry) {
    for (const char* command : {"check", "download", "download_and_install", "install"})
        registry.add_simple("updater", command,
                            [](const nlohmann::json&, const CallSource&) { return facility_error(UPDATE_FEED_INVALID); });
}

}  // namespace tessel::shell
