// UTF-8 checks for text that comes from outside (plug-in names, file paths as bytes): validity, and the lossy
// form in which every invalid sequence becomes U+FFFD. Used by plug-in scanning and parameter lists.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

bool is_valid_utf8(std::string_view text);
std::string utf8_lossy(std::string_view text);

}  // namespace tessel
