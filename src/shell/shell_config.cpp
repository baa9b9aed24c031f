// The compiled configuration's constants and their assembly. See shell_config.h.
#include "shell/shell_config.h"

#include <stdexcept>
#include <string_view>

#include "update/update_settings.h"

namespace tessel::shell {

// Assembles the settings compiled into the program into one ShellConfig and checks two texts: the
// program's version and the start path. generate_context fills the single "main" window, the
// facility settings, the package facts and the command authority, and lets the exception of
// parse_version through when the version is malformed. main_window later finds that window by its
// label, so both must agree on "main".
SemanticVersion parse_version(const std::string& text) {
    auto version = parse_semantic_version(text);
    if (!version || !version->pre_release.empty() || !version->build.empty() || text.empty() || text[0] == 'v' ||
        text[0] == 'V')
        throw std::invalid_argument("bad version: " + text);
    return *version;
}

const WindowSettings& ShellConfig::main_window() const {
    for (const auto& w : windows)
        if (w.label == "main") return w;
    throw std::logic_error("no main window configured");
}

ShellConfig generate_context(std::shared_ptr<const AssetSource> assets) {
    ShellConfig context;
    WindowSettings main;
    main.label = "main";
    main.page = "index.html";
    main.title = context.identity.product_name;
    main.width = 1200;
    main.height = 800;
    main.visible = false;
    main.decorations = false;
    context.windows.push_back(main);
    context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};
    context.facilities = nlohmann::ordered_json::object();
    context.facilities["updater"] = update::to_json(update::compiled_update_settings());
    context.package = {context.identity.product_name, parse_version(context.identity.version), "",
                       "Audio routing app for macOS, Linux and Windows. Build a node graph of inputs, effects, and "
                       "outputs",
                       context.identity.main_binary_name};
    context.authority = CommandAuthority::build(PermissionCatalogue::build());
    context.assets = std::move(assets);
    return context;
}

std::optional<std::string> start_path(const char* value) {
    if (value == nullptr) return std::nullopt;
    const std::string_view path(value);
    // ".." is refused anywhere, not just as a whole segment, so "/a..b" gives none just as
    // "/a/../b" does. A path of exactly MAX_START_PATH bytes still passes.
    if (path.empty() || path.front() != '/' || path.size() > MAX_START_PATH || path.find("..") != std::string_view::npos ||
        path.find("//") != std::string_view::npos)
        return std::nullopt;
    // The ASCII ranges are spelled out so that the locale has no say. "%" is not among them, so a
    // percent-encoded ".." is refused too.
    for (char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && c != '-' && c != '_' && c != '.' && c != '/') return std::nullopt;
    }
    return std::string(path);
}

}  // namespace tessel::shell
