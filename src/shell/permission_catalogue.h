// The permission catalogue of the shell facilities: every allow-/deny- entry of the nineteen facilities and their
// default sets, built once with the shell's configuration and read-only afterwards. The command authority is
// resolved against it; nothing else reads it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessel::shell {

struct PermissionEntry {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<nlohmann::json>> allowed_scope;
    std::optional<std::vector<nlohmann::json>> denied_scope;
};

struct PermissionGroup {
    std::string identifier;            // "default" for every set of the catalogue
    std::vector<std::string> members;  // permission references
};

struct FacilityPermissions {
    PermissionGroup default_set;
    std::map<std::string, PermissionEntry, std::less<>> entries;  // by identifier, byte order
};

// A permission reference split at its last ":"; a bare identifier keeps the facility it stands in.
struct PermissionRef {
    std::string facility;
    std::string identifier;
};
PermissionRef split_permission_ref(std::string_view reference, std::string_view own_facility);

// What expanding a set or an entry contributes, in visiting order.
struct Expansion {
    std::vector<const PermissionEntry*> entries;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::vector<nlohmann::json> allowed_scope;
};

class PermissionCatalogue {
public:
    // The shipped catalogue.
    static PermissionCatalogue build();

    const std::map<std::string, FacilityPermissions, std::less<>>& facilities() const { return facilities_; }
    const FacilityPermissions* find_facility(std::string_view key) const;
    const PermissionEntry* find_entry(std::string_view facility, std::string_view identifier) const;
    const PermissionGroup* find_set(std::string_view facility, std::string_view identifier) const;

    // Expands a reference (an entry or a set) as written in `facility`; nullopt when it names nothing.
    std::optional<Expansion> expand(std::string_view reference, std::string_view facility) const;

private:
    void expand_into(const PermissionRef& ref, Expansion& out, bool& found) const;
    std::map<std::string, FacilityPermissions, std::less<>> facilities_;
};

// "set_title" -> "set-title".
std::string permission_name_of(std::string_view command);

}  // namespace tessel::shell
