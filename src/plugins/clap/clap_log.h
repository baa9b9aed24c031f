// The log target of the CLAP host: instances, their host callbacks and the registry that runs them.
#pragma once

#include <string_view>

namespace tessel {

inline constexpr std::string_view CLAP_HOST_TARGET = "qova_tessel_lib::audio::plugins::clap_host";

}  // namespace tessel
