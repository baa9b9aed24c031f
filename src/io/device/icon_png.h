// Icons as the front-end shows them: RGBA pixels made opaque when they carry no alpha, encoded as PNG and then as
// standard padded Base64. Used by the audio-application icon lookup.
#pragma once

#include "core/base64.h"
#include "io/device/audio_host.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessel {

// An 8-bit RGBA PNG of the image (not interlaced), or none when the image is empty or inconsistent.
std::optional<std::vector<std::uint8_t>> encode_png_rgba(const IconImage& image);

// Sets every alpha byte to 255 when all of them are 0; otherwise leaves the pixels as they are.
void make_opaque_without_alpha(IconImage& image);

// The Base64 PNG text of an icon, after the alpha rule; none when it cannot be encoded.
std::optional<std::string> icon_png_base64(IconImage image);

}  // namespace tessel
