// Writing and strict reading of the sign-in status records, and the team-context helpers.
// See auth_status.h.
#include "account/auth_status.h"

#include <array>

#include "account/record_list.h"
#include "core/json_read_error.h"
#include "core/json_record_reader.h"
#include "core/json_value_read.h"

namespace tessel::account {

namespace {

using json_read::Presence;
using json_read::ReadResult;
using json_read::RecordReader;

// Turns the sign-in status and its nested records into JSON and back, and answers questions about
// the team context. Writing goes from status_json down through one writer per record, with every
// member present and null where a value is missing. Reading mirrors this from read_status
// downwards but is more lenient about absent members, and it hands failures back as errors. The
// two directions share the phase table, so a status written here can be read again at the next
// start.
constexpr std::array<std::string_view, 5> PHASE_TEXTS = {"signed_out", "authorizing", "signed_in", "update_required",
                                                          "error"};
// The four names of the user's picture member; each fills `avatarUrl`.
constexpr std::array<std::string_view, 4> AVATAR_NAMES = {"avatarUrl", "avatar_url", "image", "profile_picture"};

// A missing text becomes an explicit null, which keeps the member in the object; an empty string
// stays an empty string.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// An optional record: null is none; anything else goes to the record's reader.
template <typename T, typename Reader>
auto optional_record(Reader reader) {
    // The reader is captured by value because the returned lambda outlives this call. A malformed
    // record is passed on as an error and is not treated as none, so only null gives an empty
    // optional here.
    return [reader](const nlohmann::json& value) -> ReadResult<std::optional<T>> {
        if (value.is_null()) return std::optional<T>();
        auto record = reader(value);
        if (!record) return Unexpected(std::move(record).error());
        return std::optional<T>(std::move(*record));
    };
}

// The type is checked first because get_ref throws on a value that is not a string, while a wrong
// type in a stored record should come back as an ordinary read error.
ReadResult<AuthPhase> read_phase(const nlohmann::json& value) {
    if (!value.is_string()) return Unexpected(json_read::invalid_type_of(value, "a string"));
    return phase_from_text(value.get_ref<const std::string&>());
}

// An action needs a label but can do without a url, as the "Retry" action built in
// workspace_unavailable_status does.
ReadResult<AuthAction> read_action(const nlohmann::json& value) {
    AuthAction action;
    return RecordReader("struct AuthAction", "struct AuthAction with 2 elements")
        .field("label", action.label, json_read::read_text, Presence::Required)
        .field("url", action.url, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .read_into(value, action);
}

}  // namespace

// The enumerator's number is the index into the table, so both must keep the same order. A new
// phase needs its text added at the matching place, or this reads past the end of the array.
std::string_view phase_text(AuthPhase phase) { return PHASE_TEXTS[static_cast<std::size_t>(phase)]; }

AuthRead<AuthPhase> phase_from_text(std::string_view text) {
    // The match is exact, including case, and the index found is cast straight back to the phase:
    // "signed_in" matches at i = 2 and gives the enumerator with value 2. A text outside the table
    // is an error, with no fallback phase.
    for (std::size_t i = 0; i < PHASE_TEXTS.size(); ++i)
        if (PHASE_TEXTS[i] == text) return static_cast<AuthPhase>(i);
    return Unexpected(json_read::unknown_variant(text, PHASE_TEXTS));
}

// The signed-out status is whatever the member defaults of AuthStatus give, so changing a default
// there also changes what sign-out and cancel publish.
AuthStatus default_auth_status() { return AuthStatus{}; }

// The picture goes out under "avatarUrl" whichever of its accepted names it was read from. The
// ordered JSON type keeps members in the order they are added here.
nlohmann::ordered_json user_json(const AuthUser& user) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = optional_text(user.id);
    out["name"] = optional_text(user.name);
    out["email"] = optional_text(user.email);
    out["avatarUrl"] = optional_text(user.avatar_url);
    return out;
}

nlohmann::ordered_json organization_json(const AuthOrganization& organization) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = organization.id;
    out["name"] = organization.name;
    out["slug"] = optional_text(organization.slug);
    return out;
}

nlohmann::ordered_json team_json(const AuthTeam& team) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = team.id;
    out["name"] = team.name;
    out["role"] = optional_text(team.role);
    return out;
}

// All eight members are written every time, in this order. The manager uses the same object for
// the stored status and for the event it emits, so a renamed member affects both, and read_status
// has to follow.
nlohmann::ordered_json status_json(const AuthStatus& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["phase"] = phase_text(status.phase);
    out["user"] = status.user ? user_json(*status.user) : nlohmann::ordered_json(nullptr);
    out["organization"] = status.organization ? organization_json(*status.organization) : nlohmann::ordered_json(nullptr);
    // Starting from an explicit array makes a status without teams write [] and not null.
    nlohmann::ordered_json teams = nlohmann::ordered_json::array();
    for (const auto& team : status.teams) teams.push_back(team_json(team));
    out["teams"] = std::move(teams);
    out["selectedTeamId"] = optional_text(status.selected_team_id);
    out["errorCode"] = optional_text(status.error_code);
    out["message"] = optional_text(status.message);
    if (status.action) {
        nlohmann::ordered_json action = nlohmann::ordered_json::object();
        action["label"] = status.action->label;
        action["url"] = optional_text(status.action->url);
        out["action"] = std::move(action);
    } else {
        out["action"] = nullptr;
    }
    return out;
}

std::string status_text(const AuthStatus& status) { return status_json(status).dump(); }

AuthRead<AuthUser> read_user(const nlohmann::json& value) {
    AuthUser user;
    // The picture member under any of its names counts as one member: two of them are the member given twice.
    return RecordReader("struct AuthUser", "struct AuthUser with 4 elements", {DuplicateKeys::Refuse})
        .field("id", user.id, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .field("name", user.name, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .field("email", user.email, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .field(AVATAR_NAMES, user.avatar_url, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .read_into(value, user);
}

// An organization without an id or a name is refused as a whole, while a missing slug just leaves
// that member empty.
AuthRead<AuthOrganization> read_organization(const nlohmann::json& value) {
    AuthOrganization organization;
    return RecordReader("struct AuthOrganization", "struct AuthOrganization with 3 elements")
        .field("id", organization.id, json_read::read_text, Presence::Required)
        .field("name", organization.name, json_read::read_text, Presence::Required)
        .field("slug", organization.slug, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .read_into(value, organization);
}

AuthRead<AuthTeam> read_team(const nlohmann::json& value) {
    AuthTeam team;
    return RecordReader("struct AuthTeam", "struct AuthTeam with 3 elements")
        .field("id", team.id, json_read::read_text, Presence::Required)
        .field("name", team.name, json_read::read_text, Presence::Required)
        .field("role", team.role, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .read_into(value, team);
}

AuthRead<std::vector<AuthTeam>> read_teams(const nlohmann::json& value) { return read_record_list<AuthTeam>(value, read_team); }

AuthRead<std::vector<AuthOrganization>> read_organizations(const nlohmann::json& value) {
    return read_record_list<AuthOrganization>(value, read_organization);
}

// Only "phase" has to be present: {"phase":"signed_out"} is enough, with no teams and the other
// members empty. An error inside a nested record fails the whole status, and init_auth_manager
// then starts as if nothing had been cached.
AuthRead<AuthStatus> read_status(const nlohmann::json& value) {
    AuthStatus status;
    return RecordReader("struct AuthStatus", "struct AuthStatus with 8 elements")
        .field("phase", status.phase, read_phase, Presence::Required)
        .field("user", status.user, optional_record<AuthUser>(read_user), Presence::NoneWhenAbsent)
        .field("organization", status.organization, optional_record<AuthOrganization>(read_organization),
               Presence::NoneWhenAbsent)
        .field("teams", status.teams, read_teams, Presence::Default)
        .field("selectedTeamId", status.selected_team_id, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .field("errorCode", status.error_code, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .field("message", status.message, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .field("action", status.action, optional_record<AuthAction>(read_action), Presence::NoneWhenAbsent)
        .read_into(value, status);
}

// A selected id alone is not enough; it must belong to a listed team. With teams "a" and "b", a
// selection of "c" gives false, as does any selection when the list is empty. At start-up this
// decides whether a cached status can be shown as signed in.
bool has_team_context(const AuthStatus& status) {
    if (!status.organization || !status.selected_team_id) return false;
    for (const auto& team : status.teams)
        if (team.id == *status.selected_team_id) return true;
    return false;
}

// User, organization and teams survive from the status passed in, so the account can still be
// shown. Clearing the selection makes has_team_context false for the result, so a restart from
// this cached status does not count as signed in. The team choice stored under its own key in the
// store file is not touched here.
AuthStatus workspace_unavailable_status(AuthStatus status, std::string message) {
    status.phase = AuthPhase::Error;
    status.selected_team_id.reset();
    status.error_code = std::string(WORKSPACE_CONTEXT_UNAVAILABLE);
    status.message = std::move(message);
    status.action = AuthAction{"Retry", std::nullopt};
    return status;
}

}  // namespace tessel::account
