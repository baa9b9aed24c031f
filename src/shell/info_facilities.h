// The facilities that only report facts: os (the operating system) and app (the application's identity).
// Registered by the shell at start.
#pragma once

#include <string>

#include "shell/shell_config.h"
#include "shell/facility_registry.h"

namespace tessel::shell {

// The version the shell reports as its own.
inline constexpr const char* SHELL_VERSION = "0.1.0";

// "en_US.UTF-8" -> "en-US"; none for "C"/"POSIX"/empty.
std::string locale_tag(const std::string& posix_locale);

void register_os_facility(FacilityRegistry& registry);
void register_app_facility(FacilityRegistry& registry, const AppIdentity& identity);

}  // namespace tessel::shell
