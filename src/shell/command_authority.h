// Which shell facility commands the front-end may invoke and from which window: the main window's capability
// resolved against the permission catalogue into a table of allowed command keys ("plugin:<facility>|<command>").
// Built with the shell's configuration at start (and checked there); the shell asks it for every facility call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/permission_catalogue.h"

namespace tessel::shell {

struct CommandGrant {
    std::vector<std::string> window_patterns;   // glob patterns on the calling window's label
    std::vector<std::string> webview_patterns;  // empty in every grant
    bool local = true;                          // pages served from the application's own assets only
};

struct GlobalScope {
    std::vector<nlohmann::json> allowed;
    std::vector<nlohmann::json> denied;
};

// Where a facility call comes from.
struct CallSource {
    std::string window;  // the calling window's label
    bool local = false;  // the page is one of the application's own (served by our scheme)
};

class CommandAuthority {
public:
    // Resolves the shipped capability of the main window against `catalogue`; throws std::logic_error when a
    // grant names nothing in the catalogue or a window pattern does not compile.
    static CommandAuthority build(PermissionCatalogue catalogue);

    // The error text when the call is refused: "Command {key} not allowed by ACL".
    std::optional<std::string> check(std::string_view key, const CallSource& source) const;

    // Whether the opener may open `url` (mail, telephone and web addresses).
    bool opener_allows(std::string_view url) const;

    const std::map<std::string, std::vector<CommandGrant>, std::less<>>& allowed() const { return allowed_; }
    const std::map<std::string, GlobalScope, std::less<>>& global_scopes() const { return global_scopes_; }
    const PermissionCatalogue& catalogue() const { return catalogue_; }

private:
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_;
    std::map<std::string, GlobalScope, std::less<>> global_scopes_;
    PermissionCatalogue catalogue_;
};

// "core:window" -> "window": the name a facility is addressed by.
std::string facility_name(std::string_view facility);
// "plugin:window|close" from facility "core:window" and command "close".
std::string command_key(std::string_view facility, std::string_view command);
// The refusal text.
std::string not_allowed_text(std::string_view key);
// Glob match (fnmatch without flags): "*" any run of characters, "/" included, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tessel::shell
