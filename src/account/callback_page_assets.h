// The sign-in result page's embedded files: the four Poppins Latin fonts and the product wordmark, copied byte for
// byte from the front-end's static files when the program is built. Read by the callback page only.
#pragma once

#include <string_view>

namespace tessel::account::callback_assets {

std::string_view poppins_400();
std::string_view poppins_500();
std::string_view poppins_600();
std::string_view poppins_700();
std::string_view wordmark();

}  // namespace tessel::account::callback_assets
