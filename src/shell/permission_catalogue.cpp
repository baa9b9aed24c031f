// The shipped permission catalogue as compact tables: per facility its commands (each gives an allow-/deny- pair
// by the naming rule), its default set and the few entries outside the rule. See permission_catalogue.h.
#include "shell/permission_catalogue.h"

#include <algorithm>

namespace tessel::shell {

namespace {

// Turns tables of facilities into permission entries and default sets, and expands permission
// references against them. build() reads each row, gives each command an allow and a deny entry,
// and adds the special entries of two facilities. From then on the data is only looked up:
// expand() splits a reference, and expand_into() either takes the entry it names or walks the set,
// gathering commands and scopes into one Expansion. That result points into the catalogue, so it
// must not be used after the catalogue is gone.
struct FacilityTable {
    // May hold a colon itself, as "core:window" does, which is why references are split at their
    // last colon.
    const char* key;
    // Spelled with underscores, because this exact text goes into the allowed and denied command
    // lists; the hyphenated form is derived for the identifiers.
    std::vector<const char*> commands;
    // References as split_permission_ref reads them: "allow-enable" stays in this facility, while
    // "core:path:default" leads to the set of another. Listing a command above does not put it
    // here: "hostname" of "os" has its entries but is not in the default set.
    std::vector<const char*> default_members;
};

const std::vector<FacilityTable>& tables() {
    // Built on the first call and shared by later ones. The rows hold pointers to string literals,
    // which last for the whole run.
    static const std::vector<FacilityTable> t = {
        {"autostart", {"disable", "enable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}},
        {"core",
         {},
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
          "core:tray:default"}},
        {"core:app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
          "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
          "shell_version", "supports_multiple_windows", "version"},
         {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
          "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
        {"core:event", {"emit", "emit_to", "listen", "unlisten"},
         {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
         {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
        {"core:menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
          "text"},
         {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
          "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
          "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
          "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
          "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
         {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
          "allow-extname", "allow-basename", "allow-is-absolute"}},
        {"core:resources", {"close"}, {"allow-close"}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
          "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
          "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
        {"core:webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
          "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
          "webview_hide", "webview_position", "webview_show", "webview_size"},
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
        {"core:window",
         {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
          "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
          "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
          "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
          "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
          "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
          "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
          "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
          "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
          "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
          "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
          "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
          "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
          "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
         {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
          "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
          "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
          "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
          "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
          "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
          "allow-scene-identifier", "allow-internal-toggle-maximize"}},
        {"clipboard-manager", {"write_text"}, {}},
        {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
        {"global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}},
        {"opener", {"open_path", "open_url", "reveal_item_in_dir"},
         {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
        {"os", {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
         {"allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type", "allow-platform",
          "allow-version"}},
        {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
        {"store",
         {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
          "set", "values"},
         {"allow-load", "allow-get-store", "allow-set", "allow-get", "allow-has", "allow-delete", "allow-clear",
          "allow-reset", "allow-keys", "allow-values", "allow-entries", "allow-length", "allow-reload",
          "allow-save"}},
        {"updater", {"check", "download", "download_and_install", "install"},
         {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
        {"window-state", {"filename", "restore_state", "save_window_state"},
         {"allow-filename", "allow-restore-state", "allow-save-window-state"}},
    };
    return t;
}

void add_entry(FacilityPermissions& facility, PermissionEntry entry) {
    // The map key needs its own copy of the identifier, taken before the entry is moved away.
    // emplace keeps what is already there, so a second entry with the same identifier would be
    // dropped, not merged.
    auto id = entry.identifier;
    facility.entries.emplace(std::move(id), std::move(entry));
}

}  // namespace

// Gives the part of an identifier that follows "allow-" or "deny-". A name without underscores,
// such as "close", comes back unchanged.
std::string permission_name_of(std::string_view command) {
    std::string name(command);
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

PermissionRef split_permission_ref(std::string_view reference, std::string_view own_facility) {
    // The last colon is the right one because facility keys can contain colons:
    // "core:window:allow-close" splits into "core:window" and "allow-close", where the first colon
    // would give the facility "core".
    auto colon = reference.rfind(':');
    // A bare "allow-open" read inside "dialog" becomes the pair "dialog" and "allow-open".
    if (colon == std::string_view::npos) return {std::string(own_facility), std::string(reference)};
    return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

PermissionCatalogue PermissionCatalogue::build() {
    PermissionCatalogue catalogue;
    for (const auto& table : tables()) {
        FacilityPermissions facility;
        facility.default_set.identifier = "default";
        // Members are stored as text and not checked here; they are resolved when the set is
        // expanded.
        for (const char* member : table.default_members) facility.default_set.members.emplace_back(member);
        for (const char* command : table.commands) {
            // For "write_text" this gives "write-text", hence the entries "allow-write-text" and
            // "deny-write-text", which both carry the command as "write_text". Neither has a
            // scope.
            auto name = permission_name_of(command);
            add_entry(facility, {"allow-" + name, {command}, {}, std::nullopt, std::nullopt});
            add_entry(facility, {"deny-" + name, {}, {command}, std::nullopt, std::nullopt});
        }
        // A string_view makes the comparisons below look at the characters; comparing the raw
        // pointers with a literal would not.
        std::string_view key = table.key;
        if (key == "dialog") {
            // "ask" and "confirm" have no commands of their own. Their entries act on "message",
            // so allowing or denying either one applies to that command as a whole, and
            // "allow-ask" contributes the same command as "allow-message".
            for (const char* alias : {"ask", "confirm"}) {
                add_entry(facility, {std::string("allow-") + alias, {"message"}, {}, std::nullopt, std::nullopt});
                add_entry(facility, {std::string("deny-") + alias, {}, {"message"}, std::nullopt, std::nullopt});
            }
        }
        if (key == "opener") {
            // Each pattern becomes an object with one key, such as {"url": "tel:*"}.
            std::vector<nlohmann::json> urls;
            for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
                urls.push_back(nlohmann::json{{"url", pattern}});
            // This entry allows no command and supplies only the scope, so it has an effect next
            // to an entry such as "allow-open-url". The default set of "opener" lists both.
            add_entry(facility, {"allow-default-urls", {}, {}, std::move(urls), std::nullopt});
        }
        // Has to be the last step for a row, since it moves the finished facility into the map.
        catalogue.facilities_.emplace(table.key, std::move(facility));
    }
    return catalogue;
}

const FacilityPermissions* PermissionCatalogue::find_facility(std::string_view key) const {
    // The map's transparent comparison accepts a string_view, so no temporary string is built for
    // a lookup.
    auto it = facilities_.find(key);
    return it == facilities_.end() ? nullptr : &it->second;
}

const PermissionEntry* PermissionCatalogue::find_entry(std::string_view facility, std::string_view identifier) const {
    // An unknown facility and an unknown identifier both give null, so a caller cannot tell them
    // apart from the result.
    const auto* f = find_facility(facility);
    if (!f) return nullptr;
    auto it = f->entries.find(identifier);
    return it == f->entries.end() ? nullptr : &it->second;
}

const PermissionGroup* PermissionCatalogue::find_set(std::string_view facility, std::string_view identifier) const {
    const auto* f = find_facility(facility);
    // A facility has one set, its default one, so any identifier other than "default" gives null.
    // The set may have no members and is still found, as for "clipboard-manager".
    if (!f || f->default_set.identifier != identifier) return nullptr;
    return &f->default_set;
}

// Adds to what `out` already holds and never clears it, which lets the recursion gather everything
// in one result. `found` is only ever set to true, so the caller has to start it at false.
void PermissionCatalogue::expand_into(const PermissionRef& ref, Expansion& out, bool& found) const {
    // Entries are tried before sets. The two cannot clash, as the entry identifiers made by
    // build() begin with "allow-" or "deny-" and the set is called "default".
    if (const auto* entry = find_entry(ref.facility, ref.identifier)) {
        found = true;
        // Points at the entry inside the catalogue's map and does not copy it, while the commands
        // and scopes below are copied.
        out.entries.push_back(entry);
        // Repeats are kept: a command reached through two entries appears twice, as "message"
        // would through "allow-ask" and "allow-message".
        out.allowed_commands.insert(out.allowed_commands.end(), entry->allowed_commands.begin(),
                                    entry->allowed_commands.end());
        out.denied_commands.insert(out.denied_commands.end(), entry->denied_commands.begin(),
                                   entry->denied_commands.end());
        // Most entries have no scope at all, which differs from an empty one; there is nothing to
        // append for them.
        if (entry->allowed_scope)
            out.allowed_scope.insert(out.allowed_scope.end(), entry->allowed_scope->begin(),
                                     entry->allowed_scope->end());
        return;
    }
    if (const auto* set = find_set(ref.facility, ref.identifier)) {
        found = true;
        for (const auto& member : set->members) {
            // A member that names nothing is skipped without affecting the outcome, because the
            // set itself was found. Hence the separate flag, whose value is not read.
            bool ignored = false;
            // Bare members are read in the set's facility, not in the one where the expansion
            // began. From "core:default" the member "core:event:default" leads to the set of
            // "core:event", and its "allow-listen" then resolves there and adds "listen". The
            // recursion ends because only the "core" set refers to other sets, and those list
            // plain entries; a set that led back to itself would never finish.
            expand_into(split_permission_ref(member, ref.facility), out, ignored);
        }
    }
}

std::optional<Expansion> PermissionCatalogue::expand(std::string_view reference, std::string_view facility) const {
    Expansion out;
    bool found = false;
    // As an example, "default" read in "opener" yields the commands "open_url" and
    // "reveal_item_in_dir", in that order, followed by the four address patterns as scope.
    expand_into(split_permission_ref(reference, facility), out, found);
    // Tells an unknown reference from one that contributes nothing: "global-shortcut:default" is
    // found and returns an empty Expansion, not nullopt.
    if (!found) return std::nullopt;
    return out;
}

}  // namespace tessel::shell
