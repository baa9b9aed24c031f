// The account commands: status, sign-in start and cancel, sign-out, refresh and team selection, answered from the
// account manager with the status they published, and the team's text-to-speech events. Registered by
// builtin_command_bodies.
#include "commands/command_bodies.h"

#include "account/account_actions.h"
#include "account/team_context.h"
#include "account/tts_events.h"

namespace tessel::commands {

namespace asio = boost::asio;

namespace {

// A status converts straight into the success side of CommandOutcome, so bodies that can fail must
// check for their error before they come here.
CommandOutcome reply_status(const account::AuthStatus& status) { return account::status_json(status); }

account::SharedAuthManager manager_of(const CommandCall& call) { return call.env.auth_manager; }

asio::awaitable<CommandOutcome> auth_status(CommandCall& call) {
    co_return reply_status(manager_of(call)->auth_status_snapshot());
}

asio::awaitable<CommandOutcome> auth_begin_login(CommandCall& call) {
    co_return reply_status(account::auth_begin_login(manager_of(call)));
}

asio::awaitable<CommandOutcome> auth_cancel_login(CommandCall& call) {
    co_return reply_status(account::auth_cancel_login(manager_of(call)));
}

// The awaitable gets its own statement and is then moved into co_await, for the reason given in
// audio_bridge.h: no temporary with a destructor may span the suspension. The other bodies here
// that wait follow the same pattern.
asio::awaitable<CommandOutcome> auth_sign_out(CommandCall& call) {
    auto signing_out = account::auth_sign_out(manager_of(call));
    account::AuthStatus status = co_await std::move(signing_out);
    co_return reply_status(status);
}

asio::awaitable<CommandOutcome> auth_refresh(CommandCall& call) {
    auto refreshing = account::refresh_workspace_context(manager_of(call));
    account::AuthStatus status = co_await std::move(refreshing);
    co_return reply_status(status);
}

// "teamId" must match the key in the catalogue row, because reading an undeclared key throws. A
// refused selection answers with its text alone and no facts, while success answers with the
// resulting status.
asio::awaitable<CommandOutcome> auth_select_team(CommandCall& call) {
    auto selecting = account::select_team(manager_of(call), call.args.text("teamId"));
    auto selected = co_await std::move(selecting);
    if (!selected) co_return reply_error(std::move(selected).error());
    co_return reply_status(*selected);
}

// The failure is an AudioError, so it goes through reply_audio_error, which keeps facts such as
// "timedOut" beside the text.
asio::awaitable<CommandOutcome> tts_events(CommandCall& call) {
    auto fetching = account::fetch_tts_events(manager_of(call));
    auto events = co_await std::move(fetching);
    if (!events) co_return reply_audio_error(events.error());
    co_return account::tts_events_json(*events);
}

}  // namespace

// Wrapping each function in AsyncBody selects the asynchronous overload of set(). A name that is
// missing from the catalogue, or listed there as synchronous, throws here during registration and
// not when the command is first called.
void register_account_commands(CommandBodies& bodies) {
    bodies.set("auth_status", AsyncBody(auth_status));
    bodies.set("auth_begin_login", AsyncBody(auth_begin_login));
    bodies.set("auth_cancel_login", AsyncBody(auth_cancel_login));
    bodies.set("auth_sign_out", AsyncBody(auth_sign_out));
    bodies.set("auth_refresh", AsyncBody(auth_refresh));
    bodies.set("auth_select_team", AsyncBody(auth_select_team));
    bodies.set("tts_events", AsyncBody(tts_events));
}

}  // namespace tessel::commands
