// Freedesktop icon lookup through GTK's icon theme and GIO's desktop entries, rendered through gdk-pixbuf.
// Called by the PulseAudio host when the application list asks for icons.
#include "platform/pulse/icon_lookup.h"

#include "platform/pulse/pulse_introspect.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <utility>
#include <vector>

namespace tessel::pulse {
namespace {

// Owns one reference of a GObject.
template <typename T>
class Ref {
public:
    explicit Ref(T* object = nullptr) : object_(object) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_) g_object_unref(object_);
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_;
};

std::string file_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The program an Exec line runs: its first word, unquoted as GLib does when it launches the entry.
std::string exec_program(const char* exec) {
    gint argc = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(exec, &argc, &argv, nullptr)) return {};
    std::string program = argc > 0 ? argv[0] : "";
    g_strfreev(argv);
    return program;
}

std::string owned_text(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// An icon we look up: theme names that are plain names, or a local file named by an absolute path.
std::optional<std::string> icon_text(GIcon* icon) {
    if (G_IS_THEMED_ICON(icon)) {
        // The first name is the entry's own; GIO adds its symbolic variant after it.
        const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
        if (!names || !names[0] || !is_theme_icon_name(names[0])) return std::nullopt;
        return std::string(names[0]);
    }
    if (G_IS_FILE_ICON(icon)) {
        const std::string path = owned_text(g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon))));
        if (!path.empty() && path.front() == '/') return path;
    }
    return std::nullopt;
}

std::optional<IconImage> image_of(GdkPixbuf* loaded) {
    // Square icons come back at the size asked for; others are scaled to fill it.
    Ref<GdkPixbuf> pixbuf(loaded);
    if (gdk_pixbuf_get_width(loaded) != ICON_SIZE || gdk_pixbuf_get_height(loaded) != ICON_SIZE) {
        pixbuf = Ref<GdkPixbuf>(gdk_pixbuf_scale_simple(loaded, ICON_SIZE, ICON_SIZE, GDK_INTERP_BILINEAR));
        if (!pixbuf) return std::nullopt;
    }
    IconImage image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf.get()));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf.get()));
    image.rgba.resize(std::size_t{image.width} * image.height * 4);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf.get());
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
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
    return image;
}

// A theme name or an absolute file path, loaded at ICON_SIZE x ICON_SIZE.
std::optional<IconImage> load_icon(GtkIconTheme* theme, const std::string& icon) {
    GtkIconInfo* info = nullptr;
    if (icon.front() == '/') {
        Ref<GFile> file(g_file_new_for_path(icon.c_str()));
        Ref<GIcon> file_icon(g_file_icon_new(file.get()));
        info = gtk_icon_theme_lookup_by_gicon(theme, file_icon.get(), ICON_SIZE, GTK_ICON_LOOKUP_FORCE_SIZE);
    } else {
        info = gtk_icon_theme_lookup_icon(theme, icon.c_str(), ICON_SIZE, GTK_ICON_LOOKUP_FORCE_SIZE);
    }
    if (!info) return std::nullopt;
    Ref<GtkIconInfo> owned_info(info);
    GError* error = nullptr;
    GdkPixbuf* loaded = gtk_icon_info_load_icon(info, &error);
    if (!loaded) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    return image_of(loaded);
}

}  // namespace

std::optional<std::string> desktop_entry_icon(const std::string& executable_name) {
    GList* all = g_app_info_get_all();
    std::optional<std::string> found;
    for (GList* at = all; at && !found; at = at->next) {
        if (!G_IS_DESKTOP_APP_INFO(at->data)) continue;
        auto* entry = G_DESKTOP_APP_INFO(at->data);
        GIcon* icon = g_app_info_get_icon(G_APP_INFO(entry));
        if (!icon) continue;
        const std::string exec = owned_text(g_desktop_app_info_get_string(entry, "Exec"));
        const std::string try_exec = owned_text(g_desktop_app_info_get_string(entry, "TryExec"));
        const bool runs_it = (!exec.empty() && file_name(exec_program(exec.c_str())) == executable_name) ||
                             (!try_exec.empty() && file_name(try_exec) == executable_name);
        if (runs_it) found = icon_text(icon);
    }
    g_list_free_full(all, g_object_unref);
    return found;
}

std::optional<IconImage> find_application_icon(const ApplicationImage& image) {
    const std::string executable = file_name(image.path);
    std::vector<std::string> candidates;
    if (image.icon_name && is_theme_icon_name(*image.icon_name)) candidates.push_back(*image.icon_name);
    if (auto icon = desktop_entry_icon(executable)) candidates.push_back(*icon);
    if (is_theme_icon_name(executable)) candidates.push_back(executable);
    if (candidates.empty()) return std::nullopt;
    // A theme of our own: the default one belongs to the main thread's screen, and icons are asked for elsewhere.
    Ref<GtkIconTheme> theme(gtk_icon_theme_new());
    for (const auto& icon : candidates) {
        if (auto loaded = load_icon(theme.get(), icon)) return loaded;
    }
    return std::nullopt;
}

}  // namespace tessel::pulse
