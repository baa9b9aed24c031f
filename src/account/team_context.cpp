// Team context, workspace refresh and team selection. See team_context.h.
#include "account/team_context.h"

#include "account/token_refresh.h"
#include "core/log.h"

namespace tessel::account {

namespace asio = boost::asio;

namespace {

// Keeps the team list and the selected team of the signed-in organisation up to date. A refresh
// renews a due token, fetches the organisations, picks the current one, settles on a team and
// publishes the resulting status; when the fetch fails it falls back to the teams already known.
// Refreshing and selecting take the same workspace lock, so neither can publish between the
// other's reading of the status and its own publishing.
constexpr std::string_view REFRESH_SENTENCE = "Refresh your account to load your teams before starting audio.";

}  // namespace

// Sends just the token headers and not the full request context, because that context needs a
// selected team, which may be unknown until this list has been read. Each failure becomes a
// sentence fit for showing to the user.
asio::awaitable<Expected<ContextOrganization, std::string>> load_team_context(SharedAuthManager manager,
                                                                              std::string access_token,
                                                                              std::string organization_id) {
    ServiceRequest request;
    request.method = HttpMethod::Get;
    request.target = CONTEXT_PATH;
    request.headers = {bearer_header(access_token), {"x-tauri-access-token", access_token}};
    auto sending = manager->http().send(std::move(request));
    ServiceResult answer = co_await std::move(sending);
    if (!answer) co_return Unexpected(std::string("The Qova Tessel team list could not be reached."));
    if (!answer->success())
        co_return Unexpected(error_message_or_fallback(*answer, "The Qova Tessel team list could not be loaded."));
    if (!answer->body) co_return Unexpected(std::string("The Qova Tessel team list response was invalid."));
    auto response = read_context_response(*answer->body);
    if (!response) co_return Unexpected(std::string("The Qova Tessel team list response was invalid."));
    for (auto& organization : response->organizations)
        if (organization.id == organization_id) co_return std::move(organization);
    co_return Unexpected(std::string("Your organization is not in the Qova Tessel team list."));
}

// Keeps the preferred team while it is still listed, else takes the first. With teams a and b, a
// preference for b gives b; a preference for c, or none, gives a.
std::optional<std::string> choose_team(const std::vector<AuthTeam>& teams, const std::optional<std::string>& preferred) {
    if (teams.empty()) return std::nullopt;
    if (preferred)
        for (const auto& team : teams)
            if (team.id == *preferred) return team.id;
    return teams.front().id;
}

asio::awaitable<AuthStatus> refresh_workspace_context(SharedAuthManager manager) {
    auto locking = manager->workspace_lock().lock();
    co_await std::move(locking);
    // The guard follows the awaited lock and precedes the first return, so the early exits below
    // are covered too. The lock stays held across the network waits.
    async::AsyncLockGuard held(manager->workspace_lock());

    if (!manager->tokens()) co_return manager->publish_auth_status(default_auth_status());
    if (manager->token_needs_refresh()) {
        auto refreshing = refresh_tokens(manager);
        auto renewed = co_await std::move(refreshing);
        if (!renewed) co_return map_server_error(*manager, renewed.error());
    }
    // Read again because the renewal may have replaced the tokens, and the session may have ended
    // while this coroutine was suspended.
    auto tokens = manager->tokens();
    if (!tokens) co_return manager->publish_auth_status(default_auth_status());

    AuthStatus before = manager->auth_status_snapshot();
    // Without an organisation in the status (a restored session whose cached status was unreadable) there is
    // nothing to load the teams of: the session must be signed in again to learn it.
    const std::string organization_id = before.organization ? before.organization->id : std::string();
    auto loading = load_team_context(manager, tokens->access_token, organization_id);
    auto loaded = co_await std::move(loading);

    if (loaded) {
        AuthStatus next;
        next.phase = AuthPhase::SignedIn;
        next.user = before.user;
        next.organization = AuthOrganization{loaded->id, loaded->name, loaded->slug};
        next.teams = std::move(loaded->teams);
        // The choice is remembered at once, so a team that has left the list does not stay the
        // stored preference.
        next.selected_team_id = choose_team(next.teams, before.selected_team_id);
        manager->remember_selected_team(next.selected_team_id);
        if (!has_team_context(next))
            next = workspace_unavailable_status(
                std::move(next), "No team context is available for this organization. Refresh your account before "
                                 "starting audio.");
        co_return manager->publish_auth_status(std::move(next));
    }

    log::warn(AUTH_LOG_TARGET, "workspace context refresh failed", {log::field("error", loaded.error())});
    // A failed fetch does not take a usable workspace away: the old teams and selection stay, the
    // error fields are cleared, and the failure shows up in the log alone.
    if (has_team_context(before)) {
        before.phase = AuthPhase::SignedIn;
        before.error_code.reset();
        before.message.reset();
        before.action.reset();
        co_return manager->publish_auth_status(std::move(before));
    }
    before.teams.clear();
    // The cause and the advice are joined into one message, such as "The Qova Tessel team list
    // could not be reached. Refresh your account to load your teams before starting audio."
    co_return manager->publish_auth_status(
        workspace_unavailable_status(std::move(before), loaded.error() + " " + std::string(REFRESH_SENTENCE)));
}

asio::awaitable<Expected<AuthStatus, std::string>> select_team(SharedAuthManager manager, std::string team_id) {
    auto locking = manager->workspace_lock().lock();
    co_await std::move(locking);
    async::AsyncLockGuard held(manager->workspace_lock());

    // The id is checked against the teams under the lock, so a refresh cannot swap the list
    // between the check and the publishing. An unlisted id changes nothing.
    AuthStatus current = manager->auth_status_snapshot();
    bool listed = false;
    for (const auto& team : current.teams) listed = listed || team.id == team_id;
    if (!listed) co_return Unexpected("The team " + team_id + " is not available for this organization.");
    manager->remember_selected_team(team_id);
    // Alters just the selected team of the status it is handed, instead of publishing the copy
    // read above, so other fields are not set back to older values.
    co_return manager->publish_from_current([&team_id](AuthStatus status) {
        status.selected_team_id = team_id;
        return status;
    });
}

}  // namespace tessel::account
