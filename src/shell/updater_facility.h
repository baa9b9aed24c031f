// The updater facility's commands (check, download, download_and_install, install). Until the feed check and the
// archive verification are built, each ends the update attempt with the feed's error text and the installed version
// keeps running. Registered by the desktop shell at start.
#pragma once

#include "shell/facility_registry.h"

namespace tessel::shell {

inline constexpr const char* UPDATE_FEED_INVALID = "Could not fetch a valid release JSON from the remote";

void register_updater_facility(FacilityRegistry& registry);

}  // namespace tessel::shell
