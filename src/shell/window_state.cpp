// See window_state.h.
#include "shell/window_state.h"

#include <nlohmann/json.hpp>

#include "shell/store_facility.h"

namespace tessel::shell {

namespace {
// Holds window geometries in a map by label: the constructor fills it from the JSON file, restore
// and remember work on memory alone, and write puts the whole map back. The label and the size are
// checked both on loading and on remembering, so the map never holds the splash or an empty size.
constexpr const char* SPLASH = "splash";
}

WindowStateFile::WindowStateFile(std::string path) : path_(std::move(path)) {
    // Read at start on the window's thread: never a FIFO or a device in the file's place.
    auto bytes = read_store_bytes(path_);
    if (!bytes || !*bytes) return;
    // With exceptions off, broken JSON gives a discarded value, which is not an object, so the
    // next test covers it together with arrays and scalars.
    auto parsed = nlohmann::json::parse(**bytes, nullptr, false);
    if (!parsed.is_object()) return;
    for (auto& [label, value] : parsed.items()) {
        if (label == SPLASH || !value.is_object()) continue;
        try {
            // at() throws on a missing key and get() on a wrong type; the catch is inside the
            // loop, so one bad entry is dropped and the others still load.
            WindowGeometry g{value.at("x").get<int>(), value.at("y").get<int>(), value.at("width").get<int>(),
                             value.at("height").get<int>(), value.at("maximized").get<bool>()};
            if (g.width > 0 && g.height > 0) windows_[label] = g;
        } catch (const nlohmann::json::exception&) {
        }
    }
}

std::optional<WindowGeometry> WindowStateFile::restore(const std::string& label) const {
    if (label == SPLASH) return std::nullopt;
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

void WindowStateFile::remember(const std::string& label, const WindowGeometry& geometry) {
    if (label == SPLASH || geometry.width <= 0 || geometry.height <= 0) return;
    windows_[label] = geometry;
}

bool WindowStateFile::write() const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [label, g] : windows_)
        out[label] = {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
    std::string error;
    return write_file_atomically(path_, out.dump(2), error);
}

}  // namespace tessel::shell
