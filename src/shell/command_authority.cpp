// Resolving the main window's capability into the table of allowed facility commands, and checking calls.
// See command_authority.h.
#include "shell/command_authority.h"
#include "core/outside_text.h"

#include <fnmatch.h>

#include <stdexcept>

namespace tessel::shell {

namespace {

// The main window's capability: the grants, in the catalogue's terms, as "<facility>:<identifier>".
const std::vector<std::string>& main_capability_grants() {
    // A grant may name one permission or a whole set. build() throws for one that names neither,
    // so a misspelt grant stops the table from being built instead of quietly leaving a command
    // out.
    static const std::vector<std::string> grants = {
        "core:default",
        "autostart:default",
        "dialog:default",
        "opener:default",
        "os:default",
        "process:default",
        "store:default",
        "updater:default",
        "core:window:allow-close",
        "core:window:allow-minimize",
        "core:window:allow-start-dragging",
        "core:window:allow-toggle-maximize",
        "global-shortcut:allow-register",
        "global-shortcut:allow-unregister",
        "global-shortcut:allow-is-registered",
        "os:allow-hostname",
        "clipboard-manager:allow-write-text",
    };
    return grants;
}

const char* const MAIN_WINDOW_PATTERN = "main";

// An empty pattern is refused as well, because fnmatch would match it only against an empty window
// label.
void check_pattern(std::string_view pattern) {
    // Patterns use "*" and "?" only; a bracket or brace would be a class or an alternation none of ours means.
    if (pattern.empty() || pattern.find_first_of("[]{}") != std::string_view::npos)
        throw std::logic_error("window pattern does not compile: " + std::string(pattern));
}

}  // namespace

std::string facility_name(std::string_view facility) {
    constexpr std::string_view core_prefix = "core:";
    // substr clamps to the text's length, so a name shorter than the prefix just compares unequal.
    // "core:window" becomes "window", while "dialog" stays as it is.
    if (facility.substr(0, core_prefix.size()) == core_prefix) facility.remove_prefix(core_prefix.size());
    return std::string(facility);
}

// build() files its grants under this form and check() looks keys up verbatim, so a caller of
// check() must pass a key spelt the same way or the call is refused.
std::string command_key(std::string_view facility, std::string_view command) {
    return "plugin:" + facility_name(facility) + "|" + std::string(command);
}

std::string not_allowed_text(std::string_view key) {
    return "Command " + outside_text(key) + " not allowed by ACL";
}

// Both views are copied into strings because fnmatch needs null-terminated text, which a
// string_view does not promise.
bool glob_match(std::string_view pattern, std::string_view text) {
    // No flags: "*" also crosses "/", which an address pattern such as "https://*" relies on.
    return fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

CommandAuthority CommandAuthority::build(PermissionCatalogue catalogue) {
    CommandAuthority authority;
    check_pattern(MAIN_WINDOW_PATTERN);
    for (const auto& grant : main_capability_grants()) {
        auto ref = split_permission_ref(grant, "");
        // Visit the entries the grant reaches, each under its own facility.
        std::vector<std::pair<std::string, const PermissionEntry*>> reached;
        // An entry wins over a set of the same name, since the set is looked up only when no entry
        // is found.
        if (const auto* entry = catalogue.find_entry(ref.facility, ref.identifier)) {
            reached.emplace_back(ref.facility, entry);
        } else if (const auto* set = catalogue.find_set(ref.facility, ref.identifier)) {
            for (const auto& member : set->members) {
                // A member is split with the facility of the set that lists it; a leaf further
                // down gets the facility of its nested set in the same way.
                auto inner = split_permission_ref(member, ref.facility);
                if (const auto* entry = catalogue.find_entry(inner.facility, inner.identifier)) {
                    reached.emplace_back(inner.facility, entry);
                } else if (const auto* nested = catalogue.find_set(inner.facility, inner.identifier)) {
                    // Sets are followed two levels deep and no further: a grant's set may hold
                    // another set, but that one's members must be entries. A third level of sets
                    // ends in the exception below.
                    for (const auto& leaf : nested->members) {
                        auto leaf_ref = split_permission_ref(leaf, inner.facility);
                        const auto* entry = catalogue.find_entry(leaf_ref.facility, leaf_ref.identifier);
                        if (!entry) throw std::logic_error("permission not found: " + leaf);
                        reached.emplace_back(leaf_ref.facility, entry);
                    }
                } else {
                    throw std::logic_error("permission not found: " + member);
                }
            }
        } else {
            throw std::logic_error("permission not found: " + grant);
        }
        // An entry reached by two routes, say through a default set and by its own grant, adds its
        // grants twice. check() stops at the first match, so the repetition changes no answer.
        for (const auto& [facility, entry] : reached) {
            for (const auto& command : entry->allowed_commands)
                authority.allowed_[command_key(facility, command)].push_back(
                    CommandGrant{{MAIN_WINDOW_PATTERN}, {}, true});
            // A scope becomes facility-wide only when its entry names no commands at all, allowed
            // or denied. The scope of an entry that does name commands is not recorded here.
            if (entry->allowed_commands.empty() && entry->denied_commands.empty() && entry->allowed_scope) {
                auto& scope = authority.global_scopes_[facility_name(facility)];
                scope.allowed.insert(scope.allowed.end(), entry->allowed_scope->begin(), entry->allowed_scope->end());
            }
        }
    }
    // Moved only after the loop, because `reached` holds pointers to entries inside the catalogue
    // while the grants are being resolved.
    authority.catalogue_ = std::move(catalogue);
    return authority;
}

// An empty result means the call may go ahead. An unknown key, a page that is not local and a
// window that matches no pattern all get the same refusal text, so a caller cannot tell them
// apart.
std::optional<std::string> CommandAuthority::check(std::string_view key, const CallSource& source) const {
    auto it = allowed_.find(key);
    if (it != allowed_.end()) {
        for (const auto& grant : it->second) {
            // The grants build() makes are local, so a page from elsewhere is refused even when
            // its window label is "main".
            if (grant.local && !source.local) continue;
            for (const auto& pattern : grant.window_patterns)
                if (glob_match(pattern, source.window)) return std::nullopt;
        }
    }
    return not_allowed_text(key);
}

bool CommandAuthority::opener_allows(std::string_view url) const {
    auto it = global_scopes_.find("opener");
    // Without a scope for the opener, every address is refused.
    if (it == global_scopes_.end()) return false;
    // Denials are tried before permissions, so an address that matches both lists is refused.
    // Entries without a "url" key are passed over in either list, and an address matching neither
    // ends in false.
    for (const auto& denied : it->second.denied)
        if (denied.contains("url") && glob_match(denied["url"].get<std::string>(), url)) return false;
    for (const auto& allowed : it->second.allowed)
        if (allowed.contains("url") && glob_match(allowed["url"].get<std::string>(), url)) return true;
    return false;
}

}  // namespace tessel::shell
