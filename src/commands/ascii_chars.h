// The ASCII character tests of the debug bundle's redaction (debug_bundle.cpp and text_redaction.cpp): keys and
// credentials are matched byte by byte, whatever the locale, and a byte outside ASCII is neither letter nor digit.
#pragma once

#include "core/ascii_chars.h"

namespace tessel::commands {

using tessel::ascii_lower;
using tessel::is_ascii_alnum;

}  // namespace tessel::commands
