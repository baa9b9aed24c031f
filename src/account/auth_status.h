// The sign-in status record the front-end draws the account from, with its user, organisation, team and action
// records: the compact text form, the stored form, the strict readers and the team-context helpers.
// Written by the account manager and every account command; read back once at start-up from the store file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/expected.h"

namespace tessel::account {

enum class AuthPhase : std::uint8_t { SignedOut, Authorizing, SignedIn, UpdateRequired, Error };

struct AuthUser {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> avatar_url;
    bool operator==(const AuthUser&) const = default;
};

struct AuthOrganization {
    std::string id;
    std::string name;
    std::optional<std::string> slug;
    bool operator==(const AuthOrganization&) const = default;
};

struct AuthTeam {
    std::string id;
    std::string name;
    std::optional<std::string> role;
    bool operator==(const AuthTeam&) const = default;
};

struct AuthAction {
    std::string label;
    std::optional<std::string> url;
    bool operator==(const AuthAction&) const = default;
};

struct AuthStatus {
    AuthPhase phase = AuthPhase::SignedOut;
    std::optional<AuthUser> user;
    std::optional<AuthOrganization> organization;
    std::vector<AuthTeam> teams;
    std::optional<std::string> selected_team_id;
    std::optional<std::string> error_code;
    std::optional<std::string> message;
    std::optional<AuthAction> action;
    bool operator==(const AuthStatus&) const = default;
};

template <typename T>
using AuthRead = Expected<T, std::string>;

// "signed_out", "authorizing", "signed_in", "update_required", "error".
std::string_view phase_text(AuthPhase phase);
// The phase of one of those five texts; else "unknown variant `{text}`, expected one of ...".
AuthRead<AuthPhase> phase_from_text(std::string_view text);

// The signed-out status: no session held.
AuthStatus default_auth_status();

// Every member written, absent ones as null, in declaration order. The text form is its compact dump;
// the stored form is the same value.
nlohmann::ordered_json status_json(const AuthStatus& status);
std::string status_text(const AuthStatus& status);
nlohmann::ordered_json user_json(const AuthUser& user);
nlohmann::ordered_json organization_json(const AuthOrganization& organization);
nlohmann::ordered_json team_json(const AuthTeam& team);

// Strict readers of an already parsed value (object or array form). A refusal names the missing or repeated
// member, the phase text, or the expected record ("struct AuthStatus", ...).
AuthRead<AuthStatus> read_status(const nlohmann::json& value);
AuthRead<AuthUser> read_user(const nlohmann::json& value);
AuthRead<AuthOrganization> read_organization(const nlohmann::json& value);
AuthRead<AuthTeam> read_team(const nlohmann::json& value);
AuthRead<std::vector<AuthTeam>> read_teams(const nlohmann::json& value);
AuthRead<std::vector<AuthOrganization>> read_organizations(const nlohmann::json& value);

// The status holds an organisation, a selected team id, and a team with exactly that id.
bool has_team_context(const AuthStatus& status);
// The status with phase error, no selection, "WORKSPACE_CONTEXT_UNAVAILABLE", the message and the action "Retry".
AuthStatus workspace_unavailable_status(AuthStatus status, std::string message);

inline constexpr std::string_view WORKSPACE_CONTEXT_UNAVAILABLE = "WORKSPACE_CONTEXT_UNAVAILABLE";

}  // namespace tessel::account
