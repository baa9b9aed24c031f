// The account's pure parts: status records and their strict readers, the token record, the service's answer readers
// and error readings, the callback request checks and page, the device id, and the dashboard ICE checks.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "account/auth_manager.h"
#include "account/auth_status.h"
#include "account/auth_tokens.h"
#include "account/browser_sign_in.h"
#include "account/callback_server.h"
#include "account/dashboard_input.h"
#include "account/service_protocol.h"

namespace tessel::account {
namespace {

// Throws on malformed text, so a typo in a case shows up as an exception and not as a reader's
// refusal. Repeated keys are merged here before a reader sees them, which is why the token and
// answer readers are tested on raw text instead.
nlohmann::json parse(std::string_view text) { return nlohmann::json::parse(text); }

// Compares the text and not parsed JSON, because parsing would hide a changed member order. Absent
// values are written as null and an empty team list as `[]`, never left out.
TEST(AuthStatusRecord, SignedOutStatusWritesEveryMemberInOrderAndReadsBack) {
    const std::string text = status_text(default_auth_status());
    EXPECT_EQ(text,
              R"({"phase":"signed_out","user":null,"organization":null,"teams":[],"selectedTeamId":null,)"
              R"("errorCode":null,"message":null,"action":null})");
    auto back = read_status(parse(text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, default_auth_status());
}

TEST(AuthStatusRecord, ReaderCases) {
    struct Case {
        std::string json;
        // The exact wording is compared, so rewording a reader's message breaks these cases.
        std::optional<std::string> refusal;  // none: accepted
    };
    // Only `phase` is required at the top level, and names are case-sensitive. A missing `teams`
    // is fine while a null one is refused. Unknown members are skipped, even nested ones. Two
    // spellings of the picture count as a duplicate of `avatarUrl`. The last case is the
    // positional form: all eight members in written order, with the team as an array too.
    const std::vector<Case> cases = {
        {R"({"phase":"signed_out"})", std::nullopt},
        {R"({"teams":[]})", "missing field `phase`"},
        {R"({"phase":"signed_out","teams":null})", "invalid type: null, expected a sequence"},
        {R"({"Phase":"signed_out"})", "missing field `phase`"},
        {R"({"phase":"paused"})",
         "unknown variant `paused`, expected one of `signed_out`, `authorizing`, `signed_in`, `update_required`, `error`"},
        {R"({"phase":"signed_in","teams":[{"id":7,"name":"x"}]})", "invalid type: integer `7`, expected a string"},
        {R"({"phase":"signed_in","teams":[{"id":"t"}]})", "missing field `name`"},
        {R"({"phase":"signed_in","teams":[null]})", "invalid type: null, expected struct AuthTeam"},
        {R"({"phase":"signed_in","user":"ada"})", "invalid type: string \"ada\", expected struct AuthUser"},
        {R"({"phase":"error","action":{"url":"x"}})", "missing field `label`"},
        {R"({"phase":"error","action":{"label":"Retry"},"extra":{"deep":[1,2]}})", std::nullopt},
        {R"({"phase":"signed_in","user":{"avatarUrl":"a","profile_picture":"b"}})", "duplicate field `avatarUrl`"},
        {R"(["signed_in",null,{"id":"o","name":"O","slug":null},[["t","T",null]],"t",null,null,null])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = read_status(parse(c.json));
        if (c.refusal) {
            // Asserted rather than expected, because `error()` may be read only when the reader
            // refused.
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.refusal);
        } else {
            EXPECT_TRUE(read) << read.error();
        }
    }
}

// The reader takes `image` as another name for the picture, but the writer knows only `avatarUrl`,
// so a round trip normalises the name.
TEST(AuthStatusRecord, PictureAliasIsWrittenAsAvatarUrlAndEmptyUserStaysPresent) {
    auto user = read_user(parse(R"({"image":"https://x/p.png"})"));
    ASSERT_TRUE(user);
    EXPECT_EQ(user_json(*user).dump(), R"({"id":null,"name":null,"email":null,"avatarUrl":"https://x/p.png"})");
    auto status = read_status(parse(R"({"phase":"signed_in","user":{}})"));
    ASSERT_TRUE(status);
    // `{}` means a user with nothing known, which differs from null, no user at all. It must be
    // written back as an object of nulls.
    ASSERT_TRUE(status->user.has_value());
    EXPECT_EQ(status_json(*status)["user"].dump(), R"({"id":null,"name":null,"email":null,"avatarUrl":null})");
}

// Three things are needed together: an organisation, a selection, and that selection among the
// listed teams by exact comparison. With teams `a` and `b`, `b` passes while `c` and `B` do not.
TEST(AuthStatusRecord, TeamContextTruthTable) {
    AuthStatus base;
    base.organization = AuthOrganization{"o", "O", std::nullopt};
    base.teams = {{"a", "A", std::nullopt}, {"b", "B", std::nullopt}};
    struct Case {
        const char* name;
        bool organization;
        std::optional<std::string> selected;
        bool expected;
    };
    const std::vector<Case> cases = {{"complete", true, "b", true},
                                     {"no selection", true, std::nullopt, false},
                                     {"unlisted selection", true, "c", false},
                                     {"letter case differs", true, "B", false},
                                     {"no organisation", false, "a", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy, so removing the organisation in one does not leak
        // into the next.
        AuthStatus status = base;
        if (!c.organization) status.organization.reset();
        status.selected_team_id = c.selected;
        EXPECT_EQ(has_team_context(status), c.expected);
    }
    // The organisation and teams are carried over from `base`, so they stay available in the error
    // state. Phase, error code, message and a Retry action without an address are filled in.
    AuthStatus unavailable = workspace_unavailable_status(base, "M");
    EXPECT_EQ(status_text(unavailable),
              R"({"phase":"error","user":null,"organization":{"id":"o","name":"O","slug":null},"teams":[)"
              R"({"id":"a","name":"A","role":null},{"id":"b","name":"B","role":null}],"selectedTeamId":null,)"
              R"("errorCode":"WORKSPACE_CONTEXT_UNAVAILABLE","message":"M","action":{"label":"Retry","url":null}})");
}

TEST(AuthTokensRecord, JsonFormAndReaderCases) {
    // The number is the largest unsigned 64-bit value. It would come out changed if the expiry
    // passed through a signed integer or a double.
    EXPECT_EQ(tokens_json({"a", "r", 18446744073709551615ull}),
              R"({"accessToken":"a","refreshToken":"r","expiresAt":18446744073709551615})");
    struct Case {
        const char* secret;
        bool accepted;
    };
    // Member order is free and unknown members are ignored. The expiry must be written as a
    // non-negative integer: `3600.0` and `3.6e3` are refused although their values are whole. A
    // repeated `accessToken` is refused instead of letting the last one win.
    const std::vector<Case> cases = {{R"({"expiresAt":0,"refreshToken":"r","accessToken":"a","x":1})", true},
                                     {R"(["a","r",5])", true},
                                     {R"({"accessToken":"a","refreshToken":"r"})", false},
                                     {R"({"accessToken":"a","refreshToken":"r","expiresAt":-1})", false},
                                     {R"({"accessToken":"a","refreshToken":"r","expiresAt":3600.0})", false},
                                     {R"({"accessToken":"a","refreshToken":"r","expiresAt":3.6e3})", false},
                                     {R"({"accessToken":"a","accessToken":"b","refreshToken":"r","expiresAt":1})", false},
                                     {"not json", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        EXPECT_EQ(read_tokens(c.secret).has_value(), c.accepted);
    }
    // The rule: now plus expiresIn seconds in milliseconds.
    EXPECT_EQ(build_token_record("a", std::nullopt, "old", 3600, 1'700'000'000'000).expires_at, 1'700'003'600'000u);
    EXPECT_EQ(build_token_record("a", std::nullopt, "old", 3600, 0).expires_at, 3'600'000u);
    // An answer without a refresh token keeps the old one; otherwise the session could not be
    // refreshed again. A new one replaces it.
    EXPECT_EQ(build_token_record("a", std::nullopt, "old", 1, 0).refresh_token, "old");
    EXPECT_EQ(build_token_record("a", std::string("new"), "old", 1, 0).refresh_token, "new");
}

// An absent `body` stands for one that could not be read, an empty string for one that was read
// and had no bytes.
ServiceAnswer answer(unsigned status, std::optional<std::string> body) {
    ServiceAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// Two readings of the same answer are compared. The fallback reading needs a well-formed `error`
// object and otherwise gives the caller's text. The API reading is more lenient and ends in the
// context with status code and reason.
TEST(ServiceProtocol, ErrorReadings) {
    struct Case {
        unsigned status;
        std::optional<std::string> body;
        std::string fallback_reading;  // error_message_or_fallback with "FALLBACK"
        std::string api_reading;       // read_api_error with "Could not load TTS events."
        bool retry;
    };
    const std::string ctx = "Could not load TTS events.";
    // A `retryable` of "yes" spoils the object for the fallback reading, yet the API reading still
    // takes its message. A top-level `message` serves only the API reading, and not when
    // `error.message` has the wrong type. An empty message is kept as it is. Retry is true for
    // 408, 409, 429 and the 5xx cases, or when the body says so: the same 400 is retryable only
    // with `"retryable":true`.
    const std::vector<Case> cases = {
        {400, R"({"error":{"code":"X","message":"Y"}})", "Y", "Y", false},
        {400, R"({"message":"Y"})", "FALLBACK", "Y", false},
        {400, R"({"error":{"message":""}})", "", "", false},
        {400, R"({"error":{"message":5},"message":"top"})", "FALLBACK", ctx + " (400 Bad Request)", false},
        {500, R"({"error":{"message":"m","retryable":"yes"}})", "FALLBACK", "m", true},
        {400, R"({"error":{"message":"m","retryable":true}})", "m", "m", true},
        {503, "<html>down</html>", "FALLBACK", ctx + " (503 Service Unavailable)", true},
        {404, "<html></html>", "FALLBACK", ctx + " (404 Not Found)", false},
        {408, std::nullopt, "FALLBACK", ctx + " (408 Request Timeout)", true},
        {409, "", "FALLBACK", ctx + " (409 Conflict)", true},
        {429, "{}", "FALLBACK", ctx + " (429 Too Many Requests)", true},
        {599, "", "FALLBACK", ctx + " (599 <unknown status code>)", true},
        {418, "", "FALLBACK", ctx + " (418 I'm a teapot)", false},
        {203, "", "FALLBACK", ctx + " (203 Non Authoritative Information)", false},
        {400, R"({"error":{"message":"m"}} trailing)", "FALLBACK", ctx + " (400 Bad Request)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body.value_or("<unreadable>"));
        auto a = answer(c.status, c.body);
        EXPECT_EQ(error_message_or_fallback(a, "FALLBACK"), c.fallback_reading);
        auto api = parse_api_error_body(a, ctx);
        EXPECT_EQ(api.message, c.api_reading);
        EXPECT_EQ(api.retryable, c.retry);
    }
    // A missing `retryable` reads as false, but an explicit null makes the error object
    // unreadable, so even its code is lost and the default error comes back.
    EXPECT_EQ(read_json_response(answer(401, R"({"error":{"code":"UNAUTHORIZED"}})")),
              (ProtocolError{"UNAUTHORIZED", std::nullopt, false}));
    EXPECT_EQ(read_json_response(answer(401, R"({"error":{"code":"X","retryable":null}})")), ProtocolError{});
    // Success covers 200 to 299; 300 is the first status outside it.
    EXPECT_TRUE(answer(200, "").success());
    EXPECT_TRUE(answer(299, "").success());
    EXPECT_FALSE(answer(300, "").success());
}

TEST(ServiceProtocol, AnswerReaders) {
    // Kept apart so that each exchange case can vary its own members while the required user stays
    // valid.
    const std::string user = R"("user":{"id":"u"})";
    // A lifetime of zero is accepted, and so is a missing `organizations`. A null list, a
    // fractional or negative lifetime and a null user are each refused.
    EXPECT_TRUE(read_exchange_response(R"({"accessToken":"a","refreshToken":"r","expiresIn":0,)" + user + "}"));
    EXPECT_FALSE(read_exchange_response(R"({"accessToken":"a","refreshToken":"r","expiresIn":0,"organizations":null,)" + user + "}"));
    EXPECT_FALSE(read_exchange_response(R"({"accessToken":"a","refreshToken":"r","expiresIn":3600.0,)" + user + "}"));
    EXPECT_FALSE(read_exchange_response(R"({"accessToken":"a","refreshToken":"r","expiresIn":-1,)" + user + "}"));
    EXPECT_FALSE(read_exchange_response(R"({"accessToken":"a","refreshToken":"r","expiresIn":1,"user":null})"));
    // A null refresh token reads as absent, and `build_token_record` then keeps the old token.
    auto refresh = read_refresh_response(R"({"accessToken":"a","refreshToken":null,"expiresIn":5})");
    ASSERT_TRUE(refresh);
    EXPECT_FALSE(refresh->refresh_token.has_value());
    EXPECT_FALSE(read_refresh_response(R"({"accessToken":"a","accessToken":"b","expiresIn":5})"));
    // White space after the JSON is allowed, other text is not. `teams` is required in each
    // organisation here, even when it is empty.
    EXPECT_TRUE(read_context_response(R"({"organizations":[{"id":"o","name":"O","teams":[]}]}  )"));
    EXPECT_FALSE(read_context_response(R"({"organizations":[{"id":"o","name":"O"}]})"));
    EXPECT_FALSE(read_context_response(R"({"organizations":[]} x)"));
}

TEST(CallbackRequest, TargetChecks) {
    const std::string S = "state-123";
    const std::string state_text = "Desktop authorization state did not match. Sign in again.";
    const std::string path_text = "Desktop authorization callback path was invalid.";
    struct Case {
        std::string line;
        // The prefix keeps an empty code, `code:`, apart from an empty text and from the failure
        // texts.
        std::string expected;  // "code:<value>" or the failure text
    };
    // The method is not checked and the HTTP version may be missing. Of repeated `state` values
    // the first counts, and `error` wins over a `code` beside it. In values `+` is a space and
    // `%2B` a plus, and a byte that is not UTF-8 becomes U+FFFD. Dot segments, also
    // percent-encoded, and backslashes are resolved before the path is compared, with letter case
    // and trailing slash kept. A target opening with `:8080` is read as a port; 99999 exceeds
    // 65535 and invalidates the line.
    const std::vector<Case> cases = {
        {"GET /callback?code=abc&state=" + S + " HTTP/1.1", "code:abc"},
        {"POST /callback?code=abc&state=" + S + " HTTP/1.1", "code:abc"},
        {"GET /callback?state=" + S + "&code=a%2Bb+c HTTP/1.1", "code:a+b c"},
        {"GET /callback?state=" + S + "&state=T&code=x HTTP/1.1", "code:x"},
        {"GET /callback?code=x HTTP/1.1", state_text},
        {"GET /callback?state=" + S + "x&code=x HTTP/1.1", state_text},
        {"GET /callback?state=" + S + "&error=access_denied&code=x HTTP/1.1", "Desktop authorization was denied."},
        {"GET /callback?state=" + S + "&error=server_error HTTP/1.1", "Desktop authorization failed."},
        {"GET /callback/?code=x&state=" + S + " HTTP/1.1", path_text},
        {"GET /Callback?code=x&state=" + S + " HTTP/1.1", path_text},
        {"GET /cb/../callback?code=x&state=" + S + " HTTP/1.1", "code:x"},
        {"GET /cb/%2e%2E/callback?code=x&state=" + S + " HTTP/1.1", "code:x"},
        {"GET \\callback?code=x&state=" + S + " HTTP/1.1", "code:x"},
        {"GET /callback?state=" + S + "&code= HTTP/1.1", "code:"},
        {"GET /callback?state=" + S + " HTTP/1.1", "Desktop authorization callback did not include a code."},
        {"GET /callback?&&state=" + S + "&code=%FF HTTP/1.1", "code:\xEF\xBF\xBD"},
        {"GET /callback?state=" + S + "&code=x#frag HTTP/1.1", "code:x"},
        {"GET", "Invalid desktop callback."},
        {"", "Invalid desktop callback."},
        {"GET :99999/callback?state=" + S + "&code=x", "Invalid desktop callback."},
        {"GET .5.5/callback?state=" + S + "&code=x", "Invalid desktop callback."},
        {"GET :8080/callback?state=" + S + "&code=x", "code:x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto outcome = parse_callback_request_line(c.line, S);
        std::string got = outcome ? "code:" + outcome->code : outcome.error();
        EXPECT_EQ(got, c.expected);
    }
}

TEST(CallbackPage, EscapesTheMessageAndCountsBytes) {
    // Holds the five characters that HTML needs escaped, then an accented letter of two bytes and
    // a dash of three, which must pass through unchanged.
    const std::string message = "'a<b>&c' \"q\" \xC3\xA9\xE2\x80\x94";
    std::string page = render_callback_page(false, message);
    EXPECT_NE(page.find("<p class=\"message\">&#39;a&lt;b&gt;&amp;c&#39; &quot;q&quot; \xC3\xA9\xE2\x80\x94</p>"),
              std::string::npos);
    EXPECT_NE(page.find("<title>Login could not complete \xE2\x80\x94 Qova Tessel</title>"), std::string::npos);
    // The font must be embedded as a data address, so the page needs no second request for it.
    EXPECT_NE(page.find("data:font/woff2;base64,"), std::string::npos);
    for (bool success : {true, false}) {
        SCOPED_TRACE(success);
        std::string text = callback_response_text(success, message);
        const std::string head = success ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check.
        ASSERT_EQ(text.rfind(head, 0), 0u);
        auto end = text.find("\r\n\r\n");
        // The body starts four bytes after the blank line's position. `size()` counts bytes, as
        // Content-Length must: a count of characters would come out three short for this message
        // alone, and a browser would cut the page.
        std::string body = text.substr(end + 4);
        EXPECT_NE(text.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        EXPECT_EQ(body, render_callback_page(success, message));
    }
}

TEST(SignInValues, TokensChallengeAndDeviceIds) {
    // 32 bytes are 256 bits, and at six bits a character that takes 43 characters without padding.
    const std::regex url_token("^[A-Za-z0-9_-]{43}$");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        // A failed generator gives an empty string, which the pattern then rejects, so failure
        // needs no check of its own.
        const auto token = random_url_token().value_or("");
        EXPECT_TRUE(std::regex_match(token, url_token)) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 50u);
    // SHA-256 then base64url without padding (the value Python's hashlib and base64 give).
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mJ0uAN5Hi5E3h8VzTqYLgo3hpyGNXo"), "aaJaeubxJ4mA1Mrs0WDRnFyUJwVKz9SBsnodVYhQ4r4");

    // After the prefix come 24 characters, and the first must be a letter.
    const std::regex device("^tauri-qova-tessel-[a-z][0-9a-z]{23}$");
    std::set<std::string> ids;
    // Time and host are the same in every call, so the ids can differ only through something else
    // that the generator mixes in.
    for (int i = 0; i < 1000; ++i) ids.insert(generate_device_id(1'700'000'000'000, "host"));
    EXPECT_EQ(ids.size(), 1000u);
    for (const auto& id : ids) ASSERT_TRUE(std::regex_match(id, device)) << id;
    // The check is on the prefix, closing dash included, and not on what follows, so it is looser
    // than the pattern above. A JSON value that is not a string is refused.
    EXPECT_TRUE(is_device_id("tauri-qova-tessel-"));
    EXPECT_FALSE(is_device_id("tauri-qova-tessel"));
    EXPECT_FALSE(is_device_id(42));
    EXPECT_FALSE(is_device_id("tauri-qova-other-xxxxxxxx"));
}

// The preferred team is used only if its id is listed exactly. Otherwise the first team is taken,
// so `B` gives `a`, and an empty list gives no choice even with a preference.
TEST(SignInValues, TeamChoice) {
    std::vector<AuthTeam> teams = {{"a", "A", std::nullopt}, {"b", "B", std::nullopt}};
    EXPECT_EQ(choose_sign_in_team(teams, std::string("b")), "b");
    EXPECT_EQ(choose_sign_in_team(teams, std::string("B")), "a");
    EXPECT_EQ(choose_sign_in_team(teams, std::nullopt), "a");
    EXPECT_EQ(choose_sign_in_team({}, std::string("a")), std::nullopt);
}

// Digits beyond milliseconds are cut, so `.123456` adds 123. An offset is taken off: 00:13:20 at
// +02:00 is 22:13:20 UTC the day before. Lower-case `t` and `z` and a space as separator are
// accepted. Times before 1970, 29 February in a common year and a missing offset are refused.
TEST(DashboardIce, Rfc3339) {
    EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:00Z"), 0u);
    EXPECT_EQ(parse_rfc3339_ms("2023-11-14T22:13:20.123456Z"), 1'700'000'000'123u);
    EXPECT_EQ(parse_rfc3339_ms("2023-11-15t00:13:20+02:00"), 1'700'000'000'000u);
    EXPECT_EQ(parse_rfc3339_ms("2023-11-14 22:13:20z"), 1'700'000'000'000u);
    EXPECT_EQ(parse_rfc3339_ms("1969-12-31T23:59:59Z"), std::nullopt);
    EXPECT_EQ(parse_rfc3339_ms("2023-02-29T00:00:00Z"), std::nullopt);
    EXPECT_EQ(parse_rfc3339_ms("2023-11-14T22:13:20"), std::nullopt);
    EXPECT_EQ(parse_rfc3339_ms("yesterday"), std::nullopt);
}

TEST(DashboardIce, ValidationCases) {
    const ApprovedIceHosts hosts{"stun.example.net", "turn.example.net"};
    const std::string stun = "stun:stun.example.net:3478";
    const std::string udp = "turn:turn.example.net:3478?transport=udp";
    const std::string tcp = "turn:turn.example.net:80?transport=tcp";
    const std::string tls = "turns:turn.example.net:443?transport=tcp";
    const std::uint64_t now = 1'700'000'000'000;
    // One hour after `now`, which is 22:13:20 on the same day.
    const std::string hour = "2023-11-14T23:13:20Z";
    // Credentials are filled in by default, so a case names them only when they are its subject.
    // STUN servers pass none, which is allowed.
    auto server = [](std::vector<std::string> urls, std::optional<std::string> user = "u",
                     std::optional<std::string> credential = "p") {
        return IceServerConfig{std::move(urls), std::move(user), std::move(credential)};
    };
    struct Case {
        const char* name;
        RemoteInputIceResponse response;
        std::string expected;  // "" for success
    };
    // Each failing case shows which check answers first. Expiry comes before the server list: the
    // expired case has no servers, yet reports the expiry, and an expiry equal to `now` already
    // counts as expired. White space, duplicates and unapproved addresses are reported before
    // missing transports. Approval needs the exact host in lower case and an explicit transport.
    // UDP, TCP and TLS may be spread over several servers, but all three must be there.
    const std::vector<Case> cases = {
        {"all in one", {{server({stun}, std::nullopt, std::nullopt), server({udp, tcp, tls})}, hour}, ""},
        {"split servers", {{server({udp, tcp}), server({tls})}, hour}, ""},
        {"before 1970", {{server({udp, tcp, tls})}, "1969-01-01T00:00:00Z"}, "the TURN expiry is invalid"},
        {"not a date", {{server({udp, tcp, tls})}, "soon"}, "the TURN expiry is invalid"},
        {"expired now", {{}, "2023-11-14T22:13:20Z"}, "the TURN credentials are expired"},
        {"no servers", {{}, hour}, "the API returned no ICE servers"},
        {"no urls", {{server({})}, hour}, "an ICE server has no URLs"},
        {"white space", {{server({udp + " "})}, hour}, "an ICE server URL contains surrounding whitespace"},
        {"duplicate across servers", {{server({udp}), server({udp})}, hour}, "an ICE server URL is duplicated"},
        {"no transport", {{server({"turn:turn.example.net:3478"})}, hour}, "an ICE server URL is not approved"},
        {"capital host", {{server({"turn:TURN.example.net:3478?transport=udp"})}, hour}, "an ICE server URL is not approved"},
        {"empty user", {{server({udp, tcp, tls}, "")}, hour}, "a TURN server has a missing or invalid username or credential"},
        {"spaced user", {{server({udp, tcp, tls}, " u")}, hour}, "a TURN server has a missing or invalid username or credential"},
        {"null credential", {{server({udp, tcp, tls}, "u", std::nullopt)}, hour},
         "a TURN server has a missing or invalid username or credential"},
        {"stun only", {{server({stun}, std::nullopt, std::nullopt)}, hour},
         "Tessel dashboard input requires TURN over UDP, TCP, and certificate-verified TLS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = validate_dashboard_ice(c.response, now, hosts);
        EXPECT_EQ(result ? std::string() : result.error(), c.expected);
        // Validation must hand the servers on unchanged and in the same order.
        if (result) EXPECT_EQ(result->ice_servers, c.response.ice_servers);
    }
    struct Margin {
        std::string expiry;
        // Milliseconds between the planned refresh and the expiry.
        std::uint64_t before;
    };
    // With ten minutes left the margin is a quarter, 150,000 ms. A quarter of an hour's 3,600,000
    // ms would be 900,000, but the margin is 300,000. With two seconds left a quarter would be
    // 500, but it is 1,000, which puts the refresh halfway.
    for (const auto& m : std::vector<Margin>{{"2023-11-14T23:13:20Z", 300'000}, {"2023-11-14T22:23:20Z", 150'000},
                                             {"2023-11-14T22:13:22Z", 1'000}}) {
        SCOPED_TRACE(m.expiry);
        auto result = validate_dashboard_ice({{server({udp, tcp, tls})}, m.expiry}, now, hosts);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->expires_at_ms - result->refresh_at_ms, m.before);
    }
    // `urls` must be a list, so a single string is refused, and a server without `urls` is refused
    // as well.
    EXPECT_FALSE(read_remote_input_ice_response(R"({"iceServers":[{"urls":"stun:x"}],"expiresAt":"x"})"));
    EXPECT_FALSE(read_remote_input_ice_response(R"({"iceServers":[{"username":"u"}],"expiresAt":"x"})"));
}

}  // namespace
}  // namespace tessel::account
