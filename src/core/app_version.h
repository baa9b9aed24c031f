// The program's identity as the shell, the plug-in host, crash records, debug bundles and tools print it.
// The version is the project's version in the top CMakeLists.txt, given to app_version.cpp alone at build time.
#pragma once

#include <string_view>

namespace tessel {

inline constexpr std::string_view APP_IDENTIFIER = "app.qova.tessel";
inline constexpr std::string_view APP_PRODUCT_NAME = "Qova Tessel";
extern const std::string_view APP_VERSION;  // "<major>.<minor>.<patch>"

}  // namespace tessel
