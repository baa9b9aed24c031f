// Our declarations of the plug-in extension "clap.gui" and the host's "clap.gui": embedding a plug-in's
// editor in a window of ours. Used by the CLAP registry's editor operations and the host callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/clap/abi/host.h"
#include "plugins/clap/abi/plugin.h"

namespace tessel::clap_abi {

// Lays out the tables through which the two sides drive an embedded editor. One extension id
// serves both directions: asked of the plug-in it yields PluginGui, asked of the host it yields
// HostGui. The host hands its own window over as a Window, and the plug-in asks for size changes
// back through the host table.
inline constexpr const char* EXT_GUI = "clap.gui";
inline constexpr const char* WINDOW_API_X11 = "x11";

// A tagged union: `api` tells which member is valid, for example WINDOW_API_X11 for `x11`. The
// members all start at offset 8.
struct Window {
    const char* api;
    union {
        void* cocoa;
        unsigned long x11;
        void* win32;
        void* ptr;
    };
};

// The three flags fill bytes 0 to 2 and one byte of padding follows, which puts the first ratio
// field at offset 4.
struct GuiResizeHints {
    bool can_resize_horizontally;
    bool can_resize_vertically;
    bool preserve_aspect_ratio;
    std::uint32_t aspect_ratio_width;
    std::uint32_t aspect_ratio_height;
};

// Calls are found by position, so entries may not be reordered or dropped. With 8-byte pointers,
// set_parent is the eleventh and sits at 10 * 8 = 80.
struct PluginGui {
    bool (*is_api_supported)(const Plugin* plugin, const char* api, bool is_floating);
    bool (*get_preferred_api)(const Plugin* plugin, const char** api, bool* is_floating);
    bool (*create)(const Plugin* plugin, const char* api, bool is_floating);
    void (*destroy)(const Plugin* plugin);
    bool (*set_scale)(const Plugin* plugin, double scale);
    bool (*get_size)(const Plugin* plugin, std::uint32_t* width, std::uint32_t* height);
    bool (*can_resize)(const Plugin* plugin);
    bool (*get_resize_hints)(const Plugin* plugin, GuiResizeHints* hints);
    // The sizes go in and come back through the same pointers, so the caller's values may be
    // overwritten.
    bool (*adjust_size)(const Plugin* plugin, std::uint32_t* width, std::uint32_t* height);
    bool (*set_size)(const Plugin* plugin, std::uint32_t width, std::uint32_t height);
    bool (*set_parent)(const Plugin* plugin, const Window* window);
    bool (*set_transient)(const Plugin* plugin, const Window* window);
    void (*suggest_title)(const Plugin* plugin, const char* title);
    bool (*show)(const Plugin* plugin);
    bool (*hide)(const Plugin* plugin);
};

struct HostGui {
    void (*resize_hints_changed)(const Host* host);
    bool (*request_resize)(const Host* host, std::uint32_t width, std::uint32_t height);
    bool (*request_show)(const Host* host);
    bool (*request_hide)(const Host* host);
    void (*closed)(const Host* host, bool was_destroyed);
};

static_assert(sizeof(Window) == 16 && offsetof(Window, x11) == 8);
static_assert(sizeof(GuiResizeHints) == 12 && offsetof(GuiResizeHints, aspect_ratio_width) == 4);
static_assert(sizeof(PluginGui) == 120 && offsetof(PluginGui, set_parent) == 80 && offsetof(PluginGui, hide) == 112);
static_assert(sizeof(HostGui) == 40);

}  // namespace tessel::clap_abi
