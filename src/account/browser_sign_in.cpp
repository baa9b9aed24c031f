// The browser sign-in flow. See browser_sign_in.h.
#include "account/browser_sign_in.h"

#include <openssl/sha.h>

#include <array>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/callback_server.h"
#include "account/service_protocol.h"
#include "account/team_context.h"
#include "async/use_tuple.h"
#include "core/base64.h"
#include "core/crypto_random.h"
#include "core/log.h"

namespace tessel::account {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using async::use_tuple;


// The service may host its sign-in page on any site, but the browser is only ever handed an https address with a
// host (never a file, a custom scheme or a plain-http page). The scheme is compared without regard to case.
bool is_https_address(std::string_view url) {
    // Kept in lower case because the loop below lowers the characters of the address only.
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    const char host = url[scheme.size()];
    return host != '/' && host != '?' && host != '#';
}

// One accepted connection that sent something: its socket and what it sent.
struct Arrival {
    // Shared so that the connection stays open while the arrival travels through the channel and
    // until the result page has been written to it.
    std::shared_ptr<tcp::socket> socket;
    CallbackRead read;
};
using ArrivalChannel = asio::experimental::channel<void(boost::system::error_code, Arrival)>;

// What the accept loop, the reading tasks and the waiting attempt share. The detached tasks take
// it by value: each copy holds the same three objects, so a task that is still unwinding after the
// attempt has returned touches live memory.
struct CallbackWait {
    std::shared_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<ArrivalChannel> arrivals;
    // Weak pointers let a dropped connection go as soon as its reading task ends, while
    // CallbackCloser can still reach those that are being read.
    std::shared_ptr<std::vector<std::weak_ptr<tcp::socket>>> open_sockets;
};

// Runs detached, once for each connection. The socket is a shared pointer held in this coroutine's
// frame, so the reference handed to read_callback_line stays valid across the suspension.
asio::awaitable<void> read_arrival(CallbackWait wait, std::shared_ptr<tcp::socket> socket,
                                   std::chrono::milliseconds limit) {
    auto reading = read_callback_line(*socket, limit);
    CallbackRead read = co_await std::move(reading);
    if (read.kind == CallbackRead::Kind::Empty) co_return;  // a spare connection: keep waiting for the request
    // A failed read is sent on as well, so it reaches read_callback and the browser gets its
    // failure page. The send does not wait: once the channel is closed or full, the arrival is
    // dropped, and its socket with it.
    wait.arrivals->try_send(boost::system::error_code{}, Arrival{socket, std::move(read)});
}

// Accepts connections until the listener closes; each is read on its own, so an idle spare connection (a browser's
// preconnect) never holds up the real request.
asio::awaitable<void> accept_arrivals(CallbackWait wait, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto accepting = wait.acceptor->async_accept(use_tuple);
        auto [ec, socket] = co_await std::move(accepting);
        if (ec) {
            // A closed listener is the normal end, because wait_for_callback or CallbackCloser
            // closed it, and nothing is reported. An error on a listener that is still open goes
            // to the waiting attempt with an empty arrival, whose socket is null.
            if (wait.acceptor->is_open()) wait.arrivals->try_send(ec, Arrival{});
            co_return;
        }
        auto shared = std::make_shared<tcp::socket>(std::move(socket));
        wait.open_sockets->push_back(shared);
        // Reading is spawned rather than awaited, so the loop returns to accepting at once. The
        // time limit starts anew for each connection.
        asio::co_spawn(executor, read_arrival(wait, shared, limit), asio::detached);
    }
}

// Whatever way the attempt ends, the listener and every connection but the answered one close with it.
struct CallbackCloser {
    // A reference, so the CallbackWait must be declared before its closer and outlive it.
    CallbackWait& wait;
    // Closing the acceptor ends the accept loop, closing the channel makes later sends fail, and
    // closing the sockets ends reads still in progress. Sockets whose last owner is gone no longer
    // lock and are skipped. Errors are ignored because the listener is usually closed already when
    // a callback came.
    ~CallbackCloser() {
        boost::system::error_code ignored;
        wait.acceptor->close(ignored);
        wait.arrivals->close();
        for (auto& weak : *wait.open_sockets)
            if (auto socket = weak.lock()) socket->close(ignored);
    }
};

// The PKCE state and verifier of one attempt.
struct SignInSecrets {
    // Sent to the service and expected back in the callback, where parse_callback_query compares
    // the two.
    std::string state;
    // Kept here until exchange_code sends it. The authorization request carries only its
    // challenge.
    std::string verifier;
};

// Draws two independent tokens. If either draw fails there are no secrets at all, so an attempt
// can't go on with half of them.
std::optional<SignInSecrets> make_sign_in_secrets() {
    std::optional<std::string> state = random_url_token();
    std::optional<std::string> verifier = random_url_token();
    if (!state || !verifier) return std::nullopt;
    return SignInSecrets{std::move(*state), std::move(*verifier)};
}

// Asks the service for a desktop authorization; its answer is the sign-in page's https address.
asio::awaitable<Expected<std::string, std::string>> request_authorization(const SharedAuthManager& manager,
                                                                          const std::string& redirect_uri,
                                                                          const SignInSecrets& secrets) {
    // The reference stays valid because the caller's coroutine holds the manager until this one
    // has finished.
    const AuthServices& services = manager->services();
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["clientId"] = "qova-tessel";
    body["appKind"] = "tessel";
    body["deviceId"] = manager->device_id();
    body["deviceName"] = services.host_name().value_or(std::string(FALLBACK_DEVICE_NAME));
    body["platform"] = SIGN_IN_PLATFORM;
    body["appVersion"] = services.app_version;
    // Contains the port the listener was given, so the listener must be open before this request
    // is built.
    body["redirectUri"] = redirect_uri;
    body["state"] = secrets.state;
    body["codeChallenge"] = code_challenge(secrets.verifier);

    ServiceRequest request;
    request.method = HttpMethod::Post;
    request.target = REQUESTS_PATH;
    request.json_body = body.dump();
    auto requesting = manager->http().send(std::move(request));
    ServiceResult requested = co_await std::move(requesting);
    // Four failures are told apart in order: no answer, an answer that is not a success, a body
    // that could not be taken, and a body that does not decode. Only the second can pass on the
    // service's own message.
    if (!requested) co_return Unexpected(std::string("The authorization server could not be reached."));
    if (!requested->success())
        co_return Unexpected(
            error_message_or_fallback(*requested, "The desktop authorization request could not be created."));
    if (!requested->body) co_return Unexpected(requested->body_failure);
    auto authorize = read_request_response(*requested->body);
    if (!authorize) co_return Unexpected(std::string(DECODING_FAILURE_TEXT));
    // Checked before the address leaves this method, so open_browser never receives one that
    // failed the test.
    if (!is_https_address(authorize->authorize_url))
        co_return Unexpected(std::string("The authorization server returned a sign-in address that is not https."));
    co_return std::move(authorize->authorize_url);
}

// Returns as soon as the opener has answered; it does not wait for the user. A failure here ends
// the attempt with no page, since no browser connection exists yet to answer on.
Expected<void, std::string> open_browser(const AuthServices& services, const std::string& url) {
    if (!services.opener) return Unexpected(std::string("No browser opener is available."));
    auto launched = services.opener->open(url);
    if (!launched) return Unexpected(std::move(launched).error());
    log::info(AUTH_LOG_TARGET, "browser sign-in waiting for the callback");
    return {};
}

// Waits for the browser's callback, the cancel signal or the time limit, whichever comes first; the listener
// closes once the callback came.
asio::awaitable<Expected<Arrival, std::string>> wait_for_callback(CallbackWait& wait, const AuthServices& services,
                                                                  const std::shared_ptr<async::OneShot>& cancel) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, accept_arrivals(wait, services.callback_read_limit), asio::detached);
    // Started after the browser was opened, so the time spent on the authorization request does
    // not count against the user.
    asio::steady_timer limit(executor, services.browser_wait);
    auto receiving = wait.arrivals->async_receive(use_tuple);
    auto cancelled = cancel->wait();
    auto expired = limit.async_wait(use_tuple);
    // The index of the result follows the order of the operands: 0 for an arrival, 1 for the
    // cancel signal, 2 for the timer. Reordering them means changing the index checks below. The
    // operations that lose the race are cancelled before it returns.
    auto racing = std::move(receiving) || std::move(cancelled) || std::move(expired);
    auto first = co_await std::move(racing);
    if (first.index() == 1) co_return Unexpected(std::string(LOGIN_CANCELLED_TEXT));
    if (first.index() == 2) co_return Unexpected(std::string("Desktop authorization timed out. Start sign in again."));
    auto [accept_ec, arrival] = std::get<0>(first);
    // Set when accepting failed while the listener was open. The arrival that comes with it is
    // empty and must not be used.
    if (accept_ec) co_return Unexpected(accept_ec.message());
    boost::system::error_code ignored;
    // The first arrival decides the attempt, so no further connection is accepted while the code
    // is being exchanged. The accepted socket is separate from the listener and stays open for the
    // answer.
    wait.acceptor->close(ignored);
    co_return std::move(arrival);
}

// The authorization code the callback carries, or the reason it carries none.
CallbackOutcome read_callback(const Arrival& arrival, const std::string& state) {
    // An empty read never gets this far, because read_arrival drops it. What is not a line is
    // therefore a failed read, and its failure text becomes the outcome.
    return arrival.read.kind == CallbackRead::Kind::Line ? parse_callback_request_line(arrival.read.line, state)
                                                         : CallbackOutcome(Unexpected(arrival.read.failure));
}

// Trades the code for the session's tokens and the user's organisations.
asio::awaitable<Expected<ExchangeResponse, std::string>> exchange_code(const SharedAuthManager& manager,
                                                                       const std::string& code,
                                                                       const std::string& verifier) {
    nlohmann::ordered_json exchange_body = nlohmann::ordered_json::object();
    exchange_body["code"] = code;
    // The service can hash this verifier and compare it with the challenge from the first request,
    // which ties the exchange to the program that began the attempt.
    exchange_body["codeVerifier"] = verifier;
    ServiceRequest exchange;
    exchange.method = HttpMethod::Post;
    exchange.target = EXCHANGE_PATH;
    exchange.json_body = exchange_body.dump();
    auto exchanging = manager->http().send(std::move(exchange));
    ServiceResult exchanged = co_await std::move(exchanging);
    // The same order of checks as in request_authorization, with texts that name the exchange.
    // run_browser_sign_in shows the returned text in the browser, and sign_in_task publishes it.
    if (!exchanged) co_return Unexpected(std::string("The authorization exchange could not reach the server."));
    if (!exchanged->success())
        co_return Unexpected(error_message_or_fallback(*exchanged, "The desktop authorization exchange failed."));
    if (!exchanged->body) co_return Unexpected(exchanged->body_failure);
    auto read = read_exchange_response(*exchanged->body);
    if (!read) co_return Unexpected(std::string(DECODING_FAILURE_TEXT));
    co_return std::move(*read);
}

// The signed-in status with the organisation's teams, or the error status that asks for a refresh when the teams
// could not be loaded; published either way.
asio::awaitable<void> publish_session(const SharedAuthManager& manager, const ExchangeResponse& response) {
    // The session's organisation is the first the exchange lists.
    const std::string organization_id =
        response.organizations.empty() ? std::string() : response.organizations.front().id;
    // The access token is passed in directly from the exchange. With no organisations listed the
    // id is empty, and the outcome is left to the loader.
    auto loading = load_team_context(manager, response.access_token, organization_id);
    auto loaded = co_await std::move(loading);
    if (loaded) {
        AuthStatus status;
        status.phase = AuthPhase::SignedIn;
        status.user = response.user;
        status.organization = AuthOrganization{loaded->id, loaded->name, loaded->slug};
        status.teams = std::move(loaded->teams);
        // The stored choice is read here, before the next line overwrites it with the team chosen
        // for this session.
        status.selected_team_id = choose_sign_in_team(status.teams, manager->stored_selected_team());
        manager->remember_selected_team(status.selected_team_id);
        // With an empty team list no team can match the selection, so the signed-in status is
        // turned into the workspace error. The user and organisation stay in it, so the account
        // can still be drawn.
        if (!has_team_context(status))
            status = workspace_unavailable_status(
                std::move(status),
                "No teams are available for this organization. Create or join a team before starting audio.");
        manager->publish_auth_status(std::move(status));
        co_return;
    }
    // The teams are unknown on this path, so the remembered selection is cleared to agree with the
    // published status, which has none.
    manager->remember_selected_team(std::nullopt);
    AuthStatus status;
    status.phase = AuthPhase::Error;
    status.user = response.user;
    status.organization = AuthOrganization{organization_id, "Qova organization", std::nullopt};
    for (const auto& organization : response.organizations) {
        if (organization.id == organization_id) {
            status.organization = organization;
            break;
        }
    }
    status.error_code = std::string(WORKSPACE_CONTEXT_UNAVAILABLE);
    status.message = loaded.error() + " Refresh your account to load your teams before starting audio.";
    status.action = AuthAction{"Retry", std::nullopt};
    manager->publish_auth_status(std::move(status));
}

// Shows the browser the failure and ends the attempt with it.
asio::awaitable<Expected<void, std::string>> fail_with_page(tcp::socket& socket, std::string text) {
    // The page is written before the text is moved into the result, because the writer only holds
    // a view of it.
    auto writing = write_callback_response(socket, false, text);
    co_await std::move(writing);
    co_return Unexpected(std::move(text));
}

}  // namespace

std::optional<std::string> random_url_token() {
    // 32 bytes are 256 bits, and at 6 bits a character that makes 43 characters, the shortest
    // verifier PKCE allows. Fewer bytes would make it too short.
    std::array<std::uint8_t, 32> bytes{};
    if (!crypto_random_bytes(bytes)) return std::nullopt;
    return base64_encode(bytes, Base64Alphabet::UrlSafe);
}

std::string code_challenge(std::string_view verifier) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    // The digest is taken over the verifier's characters as they are sent, not over the random
    // bytes behind them. The service only sees the characters and must reach the same digest.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64_encode(digest, Base64Alphabet::UrlSafe);
}

std::optional<std::string> choose_sign_in_team(const std::vector<AuthTeam>& teams,
                                               const std::optional<std::string>& stored) {
    return choose_team(teams, stored);
}

// The order of steps matters: the listener opens first because its port is part of the request,
// the secrets come before the request that carries them, and tokens are stored before teams are
// loaded. Each failure returns its text to sign_in_task. Once an arrival is there, a failure is
// also shown in the browser.
asio::awaitable<Expected<void, std::string>> run_browser_sign_in(SharedAuthManager manager,
                                                                 std::shared_ptr<async::OneShot> cancel) {
    auto executor = co_await asio::this_coro::executor;
    const AuthServices& services = manager->services();

    auto opened = open_callback_listener(executor);
    if (!opened) co_return Unexpected(std::move(opened).error());
    // The channel can buffer four arrivals, though one receive is made for the attempt.
    CallbackWait wait{std::make_shared<tcp::acceptor>(std::move(opened->acceptor)),
                      std::make_shared<ArrivalChannel>(executor, 4),
                      std::make_shared<std::vector<std::weak_ptr<tcp::socket>>>()};
    // Declared before the arrival, so it is destroyed after it. The answered socket has been
    // released by then, and the closer finds only the others.
    CallbackCloser closer{wait};

    const std::optional<SignInSecrets> secrets = make_sign_in_secrets();
    if (!secrets) co_return Unexpected(std::string(CRYPTO_RANDOM_FAILED_TEXT));
    auto requesting = request_authorization(manager, opened->redirect_uri, *secrets);
    auto authorize_url = co_await std::move(requesting);
    if (!authorize_url) co_return Unexpected(std::move(authorize_url).error());
    if (auto launched = open_browser(services, *authorize_url); !launched)
        co_return Unexpected(std::move(launched).error());

    auto waiting = wait_for_callback(wait, services, cancel);
    auto arrival = co_await std::move(waiting);
    if (!arrival) co_return Unexpected(std::move(arrival).error());
    // Refers into the arrival, which must live until the page has been written.
    tcp::socket& socket = *arrival->socket;

    CallbackOutcome outcome = read_callback(*arrival, secrets->state);
    if (!outcome) {
        auto failing = fail_with_page(socket, std::move(outcome).error());
        co_return co_await std::move(failing);
    }
    auto exchanging = exchange_code(manager, outcome->code, secrets->verifier);
    auto response = co_await std::move(exchanging);
    if (!response) {
        auto failing = fail_with_page(socket, std::move(response).error());
        co_return co_await std::move(failing);
    }

    // Stored before the teams are loaded, so a failure there leaves a session that can be
    // refreshed instead of losing the sign-in.
    manager->replace_tokens(
        build_token_record(response->access_token, response->refresh_token, "", response->expires_in, manager->now_ms()));
    // Published before the browser is answered, so the app already has its new status when the
    // page tells the user to return. A workspace error is published in the same way, and the
    // attempt still counts as completed.
    auto publishing = publish_session(manager, *response);
    co_await std::move(publishing);
    log::info(AUTH_LOG_TARGET, "browser sign-in completed");
    auto answering = write_callback_response(
        socket, true, "You are signed in. Return to the Qova Tessel desktop app to continue routing audio.");
    co_await std::move(answering);
    co_return Expected<void, std::string>{};
}

// Owns the status from before the attempt, so that it can be put back on cancel or turned into the
// error status on failure.
asio::awaitable<void> sign_in_task(AuthStatus previous, SharedAuthManager manager, std::shared_ptr<async::OneShot> cancel) {
    auto running = run_browser_sign_in(manager, cancel);
    auto result = co_await std::move(running);
    // Done on success, cancel and failure alike, and before a cancelled or failed attempt
    // publishes its status.
    manager->finish_pending_sign_in(cancel);
    if (result) co_return;
    const std::string& text = result.error();
    // A cancel is recognised by its text, so wait_for_callback must return exactly this constant.
    // It restores the earlier status and emits no error event.
    if (text == LOGIN_CANCELLED_TEXT) {
        manager->publish_auth_status(std::move(previous));
        co_return;
    }
    log::warn(AUTH_LOG_TARGET, "browser sign-in failed");
    manager->services().app.emit(LOGIN_ERROR_EVENT, nlohmann::ordered_json(text));
    // Only the phase, message and action are replaced. The user, organisation and teams of the
    // earlier status stay in place.
    previous.phase = AuthPhase::Error;
    previous.message = text;
    previous.action = AuthAction{"Try again", std::nullopt};
    manager->publish_auth_status(std::move(previous));
}

}  // namespace tessel::account
