// See opener_facility.h.
#include "shell/opener_facility.h"

#include <cstdlib>
#include <filesystem>

#include "core/log.h"

namespace tessel::shell {

namespace {

// Opens addresses and folders through the shell's windows, both for commands sent by a page and
// for links it follows. Addresses pass the authority's opener scope on either path; a command
// reports a failure back to its caller, whereas follow_link has no one to answer and writes it to
// the log. The registered handlers hold references to the authority and the windows, so both must
// outlive the registry's use of them.
constexpr std::string_view TARGET = "qova_tessel_lib::shell";

FacilityOutcome open_url(const CommandAuthority& authority, ShellWindows& windows, const nlohmann::json& args) {
    auto url = text_arg(args, "url");
    if (!url) return Unexpected(std::move(url).error());
    if (!authority.opener_allows(*url)) return facility_error("Not allowed to open url " + *url);
    if (auto opened = windows.open_uri(*url); !opened) return Unexpected(std::move(opened).error());
    return facility_null();
}

// Opens the folder holding the item (the root folder shows itself).
FacilityOutcome reveal_item_in_dir(ShellWindows& windows, const nlohmann::json& args) {
    auto path = text_arg(args, "path");
    if (!path) return Unexpected(std::move(path).error());
    // Resolves symbolic links, "." and "..", and fails if the item does not exist. It also drops a
    // trailing slash: "/tmp/x/" becomes "/tmp/x", whose parent is "/tmp"; without this the parent
    // would be "/tmp/x".
    char* real = ::realpath(path->c_str(), nullptr);
    if (!real) return facility_error("path not found: " + *path);
    std::filesystem::path item(real);
    // realpath allocated this buffer because it was given null, so it is released here, after the
    // path has taken its copy.
    std::free(real);
    if (auto opened = windows.open_folder(item.parent_path().string()); !opened)
        return Unexpected(std::move(opened).error());
    return facility_null();
}

}  // namespace

void register_opener_facility(FacilityRegistry& registry, const CommandAuthority& authority, ShellWindows& windows) {
    registry.add_simple("opener", "open_url", [&authority, &windows](const nlohmann::json& args, const CallSource&) {
        return open_url(authority, windows, args);
    });
    registry.add_simple("opener", "reveal_item_in_dir", [&windows](const nlohmann::json& args, const CallSource&) {
        return reveal_item_in_dir(windows, args);
    });
}

void follow_link(const CommandAuthority& authority, ShellWindows& windows, const std::string& uri, bool user_gesture) {
    // Without a user gesture the scope is not even asked, so a script cannot open an address that
    // a click could.
    if (!user_gesture || !authority.opener_allows(uri)) {
        log::warn(TARGET, "navigation blocked", {log::field("url", uri)});
        return;
    }
    log::info(TARGET, "link opened in the system browser", {log::field("url", uri)});
    if (auto opened = windows.open_uri(uri); !opened)
        log::warn(TARGET, "link not opened", {log::field("error", opened.error())});
}

}  // namespace tessel::shell
