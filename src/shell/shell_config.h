// The configuration compiled into the program and handed to the desktop shell at start: identity, the main
// window, the facility settings, the command authority (with its permission catalogue) and the front-end's
// asset source. Built once by generate_context on a thread of its own; read-only afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_version.h"
#include "core/semantic_version.h"
#include "shell/asset_source.h"
#include "shell/command_authority.h"

namespace tessel::shell {

struct AppIdentity {
    std::string product_name{APP_PRODUCT_NAME};
    std::string main_binary_name = "qova-tessel";
    std::string version{APP_VERSION};
    std::string identifier{APP_IDENTIFIER};
};

// The page path the main window opens at instead of "/", from TESSEL_START_PATH (for benches and developers:
// "/pipelines/<id>" opens that pipeline's editor): a path of the application's own origin only, at most
// MAX_START_PATH bytes of "/" followed by letters, digits and "-", "_", ".", "/", without ".." or "//". None for no value
// or any other text (no scheme, host, query or fragment).
inline constexpr std::size_t MAX_START_PATH = 256;
std::optional<std::string> start_path(const char* value);

// The program's own version: throws std::invalid_argument unless `text` is a plain "<major>.<minor>.<patch>" (no
// "v", pre-release or build), which the compiled configuration must hold.
SemanticVersion parse_version(const std::string& text);

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The settings of one configured window (only what the shell acts on here; the rest are the defaults).
struct WindowSettings {
    std::string label;
    std::string page;  // an asset of the application
    std::string title;
    double width = 0;
    double height = 0;
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool transparent = false;
    bool shadow = true;
    bool drag_drop_native = false;
    bool zoom_hotkeys = false;
};

// Facility name -> its settings; only "updater" has one.
using FacilitySettings = nlohmann::ordered_json;

struct ShellConfig {
    AppIdentity identity;
    std::vector<WindowSettings> windows;
    std::string frontend_dist = "../build";
    std::vector<std::string> bundle_icons;
    FacilitySettings facilities;
    PackageInfo package;
    std::shared_ptr<const AssetSource> assets;
    CommandAuthority authority;

    const WindowSettings& main_window() const;
};

// Builds the context around `assets`. Throws when a constant does not parse (the caller makes that fatal).
ShellConfig generate_context(std::shared_ptr<const AssetSource> assets);

}  // namespace tessel::shell
