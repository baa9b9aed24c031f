// The program's identity as crash records, debug bundles and tools print it.
// Read by the panic hook and the developer tools.
#pragma once

#include <string_view>

namespace tessel {

inline constexpr std::string_view APP_IDENTIFIER = "app.qova.tessel";
inline constexpr std::string_view APP_VERSION = "0.5.16";
inline constexpr std::string_view APP_PRODUCT_NAME = "Qova Tessel";

}  // namespace tessel
