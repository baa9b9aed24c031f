// The front-end build (ui/build) as packed into this program at build time; see embedded_asset_set.h.
#pragma once

#include "assets/embedded_asset_set.h"

namespace tessel::assets {

// Lives as long as the program; generated into the tessel_frontend_assets library.
const EmbeddedAssetSet& frontend_assets();

}  // namespace tessel::assets
