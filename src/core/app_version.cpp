// The version the build was configured with (the project's version in the top CMakeLists.txt).
// Only this file sees the definition, so a new version recompiles one object and not every user of core.
#include "core/app_version.h"

namespace tessel {

extern const std::string_view APP_VERSION = TESSEL_APP_VERSION;

}  // namespace tessel
