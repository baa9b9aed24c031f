// Freedesktop icon lookup (hicolor and the common themes, then pixmaps) and rendering through gdk-pixbuf.
// Called by the PulseAudio host when the application list asks for icons.
#include "platform/pulse/icon_lookup.h"

#include "platform/pulse/pulse_introspect.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessel::pulse {
namespace {

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

std::string file_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// The first word of an Exec line, without quotes.
std::string exec_program(const std::string& exec) {
    std::string out;
    bool quoted = false;
    for (char c : exec) {
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && (c == ' ' || c == '\t')) {
            if (!out.empty()) break;
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

std::vector<std::string> xdg_data_dirs() {
    std::vector<std::string> dirs;
    const char* home = std::getenv("HOME");
    dirs.push_back(env_or("XDG_DATA_HOME", home ? std::string(home) + "/.local/share" : "/root/.local/share"));
    std::stringstream rest(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"));
    std::string dir;
    while (std::getline(rest, dir, ':')) {
        if (!dir.empty()) dirs.push_back(dir);
    }
    return dirs;
}

std::optional<std::string> find_icon_file(const std::string& icon_name) {
    if (!is_theme_icon_name(icon_name)) return std::nullopt;
    static const char* themes[] = {"hicolor", "Adwaita", "breeze", "gnome"};
    static const char* sizes[] = {"32x32", "48x48", "64x64", "128x128", "256x256", "24x24", "22x22", "16x16",
                                  "scalable", "512x512"};
    static const char* extensions[] = {".png", ".svg", ".xpm"};
    const auto dirs = xdg_data_dirs();
    for (const char* theme : themes) {
        for (const char* size : sizes) {
            for (const auto& base : dirs) {
                for (const char* ext : extensions) {
                    std::filesystem::path path =
                        std::filesystem::path(base) / "icons" / theme / size / "apps" / (icon_name + ext);
                    if (is_file(path)) return path.string();
                }
            }
        }
    }
    for (const auto& base : dirs) {
        for (const char* ext : extensions) {
            std::filesystem::path path = std::filesystem::path(base) / "pixmaps" / (icon_name + ext);
            if (is_file(path)) return path.string();
        }
    }
    return std::nullopt;
}

std::optional<std::string> desktop_entry_icon(const std::string& executable_name) {
    for (const auto& base : xdg_data_dirs()) {
        std::error_code ec;
        std::filesystem::directory_iterator it(std::filesystem::path(base) / "applications", ec);
        if (ec) continue;
        for (const auto& entry : it) {
            if (entry.path().extension() != ".desktop") continue;
            std::ifstream in(entry.path());
            std::string line;
            std::string icon;
            bool runs_it = false;
            bool in_main_group = false;
            while (std::getline(in, line)) {
                if (!line.empty() && line.front() == '[') {
                    in_main_group = line == "[Desktop Entry]";
                    continue;
                }
                if (!in_main_group) continue;
                if (line.rfind("Icon=", 0) == 0) icon = line.substr(5);
                if (line.rfind("Exec=", 0) == 0 && file_name(exec_program(line.substr(5))) == executable_name) {
                    runs_it = true;
                }
                if (line.rfind("TryExec=", 0) == 0 && file_name(exec_program(line.substr(8))) == executable_name) {
                    runs_it = true;
                }
            }
            if (runs_it && !icon.empty()) return icon;
        }
    }
    return std::nullopt;
}

std::optional<IconImage> load_icon_file(const std::string& path) {
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file_at_size(path.c_str(), ICON_SIZE, ICON_SIZE, &error);
    if (!loaded) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    // Square icons come back at the size asked for; others are scaled to fill it.
    GdkPixbuf* pixbuf = loaded;
    if (gdk_pixbuf_get_width(loaded) != ICON_SIZE || gdk_pixbuf_get_height(loaded) != ICON_SIZE) {
        pixbuf = gdk_pixbuf_scale_simple(loaded, ICON_SIZE, ICON_SIZE, GDK_INTERP_BILINEAR);
        g_object_unref(loaded);
        if (!pixbuf) return std::nullopt;
    }
    IconImage image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
    image.rgba.resize(std::size_t{image.width} * image.height * 4);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            std::uint8_t* out = image.rgba.data() + (std::size_t{y} * image.width + x) * 4;
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
            out[3] = alpha ? p[3] : 0;
        }
    }
    g_object_unref(pixbuf);
    return image;
}

std::optional<IconImage> find_application_icon(const ApplicationImage& image) {
    std::vector<std::string> files;
    if (image.icon_name) {
        if (auto file = find_icon_file(*image.icon_name)) files.push_back(*file);
    }
    const std::string executable = file_name(image.path);
    if (auto icon = desktop_entry_icon(executable)) {
        // Installed entries may name an icon file directly.
        if (!icon->empty() && icon->front() == '/') {
            files.push_back(*icon);
        } else if (auto file = find_icon_file(*icon)) {
            files.push_back(*file);
        }
    }
    if (auto file = find_icon_file(executable)) files.push_back(*file);
    for (const auto& file : files) {
        if (auto loaded = load_icon_file(file)) return loaded;
    }
    return std::nullopt;
}

}  // namespace tessel::pulse
