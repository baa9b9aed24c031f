// The organisation and team context: loading it from the desktop service, the workspace refresh that keeps or
// replaces the selected team, and switching teams. Used by the sign-in flow and the account commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/auth_manager.h"
#include "account/service_protocol.h"

namespace tessel::account {

// The session organisation (by id) with its teams, or a failure text for the user.
boost::asio::awaitable<Expected<ContextOrganization, std::string>> load_team_context(SharedAuthManager manager,
                                                                                     std::string access_token,
                                                                                     std::string organization_id);

// The team to select: the preferred id when listed, else the first team, none without teams.
std::optional<std::string> choose_team(const std::vector<AuthTeam>& teams, const std::optional<std::string>& preferred);

// Renews due tokens, reloads the context of the session's organisation and publishes the result, which it returns.
boost::asio::awaitable<AuthStatus> refresh_workspace_context(SharedAuthManager manager);

// Selects a listed team (byte-for-byte id), stores the choice and publishes; an unlisted id fails with a text.
boost::asio::awaitable<Expected<AuthStatus, std::string>> select_team(SharedAuthManager manager, std::string team_id);

}  // namespace tessel::account
