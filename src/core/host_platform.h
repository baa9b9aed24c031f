// What the program runs on, as the shell's os facility and the debug bundle report it: the platform name and the
// machine's architecture. Called by the os facility and the debug bundle upload.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// "linux".
inline constexpr std::string_view HOST_PLATFORM = "linux";

// The kernel's name for the machine ("x86_64", "aarch64").
std::string host_arch();

}  // namespace tessel
