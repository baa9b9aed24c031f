// PNG encoding through libpng's simplified API; the Base64 text comes from core.
// Called when the front-end asks for application icons.
#include "io/device/icon_png.h"

#include <png.h>

#include <algorithm>

namespace tessel {

// Turns raw RGBA pixels into Base64 PNG text in three steps: repair the alpha, encode, convert to
// text. The pixel buffer must hold exactly width * height * 4 bytes, so 2 by 3 pixels need 24.
std::optional<std::vector<std::uint8_t>> encode_png_rgba(const IconImage& image) {
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4) {
        return std::nullopt;
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports the size needed; stride 0 means tightly packed rows.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
    // The second call sets size to the bytes written, so any surplus is cut off.
    out.resize(size);
    return out;
}

void make_opaque_without_alpha(IconImage& image) {
    bool any_alpha = false;
    // Alpha is every fourth byte, starting at index 3.
    for (std::size_t i = 3; i < image.rgba.size(); i += 4) any_alpha = any_alpha || image.rgba[i] != 0;
    if (any_alpha) return;
    for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
}

std::optional<std::string> icon_png_base64(IconImage image) {
    make_opaque_without_alpha(image);
    auto png = encode_png_rgba(image);
    if (!png) return std::nullopt;
    return base64_encode(*png);
}

}  // namespace tessel
