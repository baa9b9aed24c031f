// The debug bundle: the redaction table (the rules as they stand, plus addresses' user information, query and
// fragment and keys that name a secret in another spelling), the identity stamped on, the size ceiling, and the
// upload against a loopback HTTPS server with a test CA: the exact request, the receipt, the error texts for
// refused and unreadable answers, certificate and host-name checks, and the time limit.
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "commands/debug_bundle.h"
#include "command_harness.h"
#include "core/log.h"
#include "support/https_test_server.h"

namespace {

using nlohmann::json;
using tessel::commands::DebugUploadSettings;
using tessel::commands::is_secret_key;
using tessel::commands::looks_like_secret_key;
using tessel::commands::redact_secrets;
using tessel::commands::submit_debug_bundle;
using tessel::test::HttpsTestServer;
using tessel::test::ServerReply;
using tessel::test::TestCertificates;

// The machine this runs on as the kernel names it: what the bundle must say, not a platform it does not run on.
std::string machine() {
    utsname u{};
    ::uname(&u);
    return u.machine;
}

// ---- redaction ----

TEST(DebugBundleRedaction, SecretKeysReplaceTheWholeValue) {
    const struct {
        const char* name;
        json in;
        json out;
    } cases[] = {
        {"a number under password", {{"password", 42}}, {{"password", "[redacted]"}}},
        {"an object under Authorization", {{"Authorization", {{"scheme", "Bearer"}, {"x", 1}}}},
         {{"Authorization", "[redacted]"}}},
        {"an array under TOKEN", {{"TOKEN", json::array({1, "a"})}}, {{"TOKEN", "[redacted]"}}},
        {"null under apiKey", {{"apiKey", nullptr}}, {{"apiKey", "[redacted]"}}},
        {"each of the ten words",
         {{"token", "a"}, {"secret", "b"}, {"apikey", "c"}, {"password", "d"}, {"streamKey", "e"},
          {"PassPhrase", "f"}, {"privateKey", "g"}, {"accessToken", "h"}, {"refreshToken", "i"},
          {"authorization", "j"}},
         {{"token", "[redacted]"}, {"secret", "[redacted]"}, {"apikey", "[redacted]"}, {"password", "[redacted]"},
          {"streamKey", "[redacted]"}, {"PassPhrase", "[redacted]"}, {"privateKey", "[redacted]"},
          {"accessToken", "[redacted]"}, {"refreshToken", "[redacted]"}, {"authorization", "[redacted]"}}},
        // Beyond the ten exact words: the same words in other spellings and inside longer keys.
        {"other spellings",
         {{"api_key", "k"}, {"client_secret", "s"}, {"x-access-token", "t"}, {"sessionToken", "u"},
          {"passwordHash", "v"}, {"Private Key", "w"}},
         {{"api_key", "[redacted]"}, {"client_secret", "[redacted]"}, {"x-access-token", "[redacted]"},
          {"sessionToken", "[redacted]"}, {"passwordHash", "[redacted]"}, {"Private Key", "[redacted]"}}},
        {"nested in arrays and objects",
         {{"items", json::array({{{"secret", "s"}, {"name", "n"}}})}, {"auth", {{"user", {{"id", "u1"}}}}}},
         {{"items", json::array({{{"secret", "[redacted]"}, {"name", "n"}}})}, {"auth", {{"user", {{"id", "u1"}}}}}}},
        {"an OAuth code under code, in any case; numbers under it and longer keys stay",
         {{"callback", {{"code", "4/0AX4XfWh-oauth"}, {"state", "s1"}}}, {"Code", "c-2"}, {"status", {{"code", 404}}},
          {"errorCode", "denied"}},
         {{"callback", {{"code", "[redacted]"}, {"state", "s1"}}}, {"Code", "[redacted]"}, {"status", {{"code", 404}}},
          {"errorCode", "denied"}}},
        {"numbers, booleans and null elsewhere unchanged",
         {{"count", 3}, {"ok", true}, {"none", nullptr}, {"ratio", 0.5}},
         {{"count", 3}, {"ok", true}, {"none", nullptr}, {"ratio", 0.5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_secrets(c.in, ""), c.out);
    }
}

TEST(DebugBundleRedaction, TheExactKeyRuleAndTheNormalisedOne) {
    // The ten words match whole after lower-casing only; separators count as characters.
    for (const char* key : {"token", "Token", "APIKEY", "apiKey", "accesstoken", "Authorization"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(is_secret_key(key));
    }
    for (const char* key : {"api_key", "access-token", "tokens", "my token", "", "passwd"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(is_secret_key(key));
    }
    // The normalised rule catches the other spellings, and leaves the bundle's ordinary members alone.
    for (const char* key : {"api_key", "access-token", "client_secret", "x-tauri-access-token", "STREAM_KEY"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(looks_like_secret_key(key));
    }
    for (const char* key : {"id", "email", "name", "phase", "message", "feed", "signaling", "key", "url", "logs"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(looks_like_secret_key(key));
    }
}

TEST(DebugBundleRedaction, UrlValuesAreCutAfterTheirFirstSegment) {
    const struct {
        const char* key;
        const char* in;
        const char* out;
    } cases[] = {
        {"url", "scheme://host/first/second?x=1", "scheme://host/first/[redacted]"},
        {"url", "scheme://host/abc", "scheme://host/abc/[redacted]"},
        {"url", "scheme://host/", "scheme://host"},
        {"url", "scheme://host", "scheme://host"},
        {"url", "scheme://host//x", "scheme://host"},
        {"url", "no address here", "[redacted]"},
        {"URI", "scheme://host/first/second?x=1", "scheme://host/first/[redacted]"},
        {"URI", "scheme://host/abc", "scheme://host/abc/[redacted]"},
        {"URI", "scheme://host//x", "scheme://host"},
        {"Url", "host/only", "[redacted]"},
        // The text markers are not applied to address values...
        {"url", "https://host/a b access_token=x", "https://host/a b access_token=x/[redacted]"},
        // ...but user information, a query and a fragment never stay.
        {"url", "https://u:pw@host/cb?access_token=S", "https://host/cb/[redacted]"},
        {"url", "https://u:pw@host", "https://host"},
        {"url", "https://host?token=S", "https://host/[redacted]"},
        {"url", "https://host/?token=S", "https://host/[redacted]"},
        {"url", "https://host/cb#access_token=S", "https://host/cb/[redacted]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.in);
        EXPECT_EQ(redact_secrets(json{{c.key, c.in}}, ""), (json{{c.key, c.out}}));
    }
}

TEST(DebugBundleRedaction, TextMarkersReplaceWhatFollowsThem) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Authorization: Bearer abc def", "Authorization: Bearer [redacted] def"},
        {"access_token=a&refresh_token=b", "access_token=[redacted]&refresh_token=[redacted]"},
        {"x access_token=1 y access_token=2", "x access_token=[redacted] y access_token=[redacted]"},
        {"ACCESS_TOKEN=abc", "ACCESS_TOKEN=[redacted]"},
        {"passphrase=", "passphrase=[redacted]"},
        {"streamkey=,next", "streamkey=[redacted],next"},
        {"streamKey=\"quoted\"", "streamKey=\"[redacted]\""},
        {"refresh_token=it's", "refresh_token=[redacted]'s"},
        {"access_token=abc\u00a0after", "access_token=[redacted]\u00a0after"},
        {"access_token=abc\u3000after", "access_token=[redacted]\u3000after"},
        {"access_token=ab\u00e9c end", "access_token=[redacted] end"},
        {"authorization: bearer\tx", "authorization: bearer\t[redacted]"},
        {"nothing secret", "nothing secret"},
        // Addresses inside text lose user information, query and fragment.
        {"see https://user:pw@h.example/x?q=1#f now", "see https://[redacted]@h.example/x?[redacted]#[redacted] now"},
        {"GET https://h/cb?access_token=S&x=1", "GET https://h/cb?[redacted]"},
        {"wss://signal.example/ws/{roomCode}", "wss://signal.example/ws/{roomCode}"},
        {"a://", "a://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(redact_secrets(json{{"message", c.in}}, ""), (json{{"message", c.out}}));
    }
}

TEST(DebugBundleRedaction, RootAndArrayElementsAreNeverKeyed) {
    EXPECT_EQ(redact_secrets(json("access_token=x"), ""), json("access_token=[redacted]"));
    EXPECT_EQ(redact_secrets(json::array({"token", "access_token=a", 5, json::array({"refresh_token=b"})}), ""),
              json::array({"token", "access_token=[redacted]", 5, json::array({"refresh_token=[redacted]"})}));
}

// Secrets planted where a user's bundle carries free text: pipeline names, node data and log lines. None may
// leave, and the words around each stay readable.
TEST(DebugBundleRedaction, PlantedSecretsNeverLeaveAndTheTextAroundThemStays) {
    const struct {
        const char* form;
        const char* text;    // planted between "before " and " after"
        const char* secret;  // must not be in the output
        const char* kept;    // must still be in the output
    } cases[] = {
        {"token=", "token=Tk4f9Qz7", "Tk4f9Qz7", "token="},
        {"password=", "password=hunter2!", "hunter2!", "password="},
        {"passwordHash=", "passwordHash=$2b$10$abcdefghijk", "$2b$10$abcdefghijk", "passwordHash="},
        {"a room's signalling address",
         "wss://sig.example/ws/AB12CD?role=guest&passwordHash="
         "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
         "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "wss://sig.example/ws/"},
        {"a hash after other keys", "role=host&passwordHash=9f86d081884c7d659a2feaa0c55ad015&profile=x",
         "9f86d081884c7d659a2feaa0c55ad015", "role=host&"},
        {"a bare Bearer", "sent Bearer eyZ0ab.cd-EF_gh", "eyZ0ab.cd-EF_gh", "sent Bearer"},
        {"a short bare Bearer", "sent Bearer k9X2ab", "k9X2ab", "sent Bearer"},
        {"a quoted bare Bearer", "header was Bearer \"q7-Zx.w\"", "q7-Zx.w", "header was Bearer \""},
        // The fuzzer's find: a quoted credential after a scheme under an empty secret key.
        {"a quoted Bearer under a key", "bacss_token= Bearer \"Zq9SecretVal7\" ab", "Zq9SecretVal7", "Bearer \""},
        {"a Bearer after the word bearer", "the bearer  Bearer Zq9SecretVal7 ab", "Zq9SecretVal7", "the bearer  Bearer"},
        {"a bare bearer with signs", "bearer abc%21def!ghi", "abc%21def!ghi", "bearer "},
        {"Authorization: Basic", "Authorization: Basic dXNlcjpwYXNzd29yZA==", "dXNlcjpwYXNzd29yZA==", "Authorization: Basic"},
        {"a bare Basic", "header Basic YWxhZGRpbjpvcGVuc2VzYW1l", "YWxhZGRpbjpvcGVuc2VzYW1l", "header Basic"},
        {"password: ", "password: correct-horse", "correct-horse", "password:"},
        {"JSON inside text", R"(cfg {"password":"pa55word","user":"ann"})", "pa55word", R"("user":"ann")"},
        {"JSON with spaces", R"({ "api_key" : "AKIA1234" })", "AKIA1234", R"("api_key")"},
        {"JSON number", R"({"pin":7,"pwd":123456})", "123456", R"("pin":7)"},
        {"JSON object under a token", R"({"token":{"v":"inner-SEKRIT"},"n":1})", "inner-SEKRIT", R"("n":1)"},
        {"JSON written in JSON", R"({\"secret\":\"esc-SEKRIT\"})", "esc-SEKRIT", R"(\"secret\")"},
        {"api_key=", "api_key=ak_live_0001", "ak_live_0001", "api_key="},
        {"Cookie: session=", "Cookie: session=sess-0xBEEF", "sess-0xBEEF", "Cookie: session="},
        {"Cookie with other names", "Cookie: theme=dark; sid=9f8e7d", "9f8e7d", "Cookie: theme="},
        {"client_secret=", "client_secret=cs_0042", "cs_0042", "client_secret="},
        {"a JWT", "got eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl done", "eyJzdWIiOiIxIn0", "got"},
        {"a web hook's path", "posting to https://hooks.example.com/services/T000/B000/XXXXhookXXXX now",
         "XXXXhookXXXX", "https://hooks.example.com/services/"},
        {"a generated path segment", "GET https://api.example/v1/a8Fk29Dm3Lq7Zp0XyW4n/status", "a8Fk29Dm3Lq7Zp0XyW4n",
         "https://api.example/v1/"},
        {"auth=", "auth=au7h-value", "au7h-value", "auth="},
        {"bearer=", "bearer=be4rer-value", "be4rer-value", "bearer="},
        {"credentials:", "credentials: cr3d-value", "cr3d-value", "credentials:"},
        {"pwd=", "pwd=pwd-va1ue", "pwd-va1ue", "pwd="},
        {"session=", "session=s3ssion-value", "s3ssion-value", "session="},
        {"single-quoted value", "secret='quoted secret value'", "quoted secret value", "secret="},
        {"x-api-key: header", "X-Api-Key: xak-123", "xak-123", "X-Api-Key:"},
        {"a private key",
         "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----",
         "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", "-----END PRIVATE KEY-----"},
        {"user information", "ftp://bob:pa55@files.example/x", "pa55", "files.example"},
        {"a query", "wss://signal.example/ws?key=qk-77", "qk-77", "wss://signal.example/ws?"},
        {"spec marker", "refresh_token=rt-42&x=1", "rt-42", "refresh_token="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        const std::string planted = std::string("before ") + c.text + " after";
        const json bundle = {
            {"pipelines", json::array({{{"name", planted}, {"nodes", json::array({{{"data", {{"label", planted}}}}})}}})},
            {"logs", json::array({{{"level", "warn"}, {"message", planted}}})},
            {"env", json::array({planted})},
        };
        const std::string out = redact_secrets(bundle, "").dump();
        EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
        const json redacted = redact_secrets(json(planted), "");
        const std::string text = redacted.get<std::string>();
        EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
        EXPECT_EQ(text.rfind("before ", 0), 0u) << text;
        EXPECT_NE(text.find(c.kept), std::string::npos) << text;
        EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
    }
}

// The values of keys that are secret when whole hold no plain value; objects under them keep what is not secret.
TEST(DebugBundleRedaction, ShortSecretKeysRedactPlainValuesAndOpenObjects) {
    const json in = {{"auth", "a-1"},         {"bearer", "b-2"},   {"credentials", "c-3"}, {"pwd", 4},
                     {"session", "s-5"},     {"Cookie", "k=6"},   {"authorName", "Ann"},  {"sessions", 2},
                     {"credentials_obj", {{"user", "u"}, {"password", "p"}}},
                     {"session_state", {{"id", "i"}, {"started", true}}}};
    const json out = redact_secrets(in, "");
    for (const char* key : {"auth", "bearer", "credentials", "pwd", "session", "Cookie"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(out[key], "[redacted]");
    }
    EXPECT_EQ(out["authorName"], "Ann");
    EXPECT_EQ(out["sessions"], 2);
    EXPECT_EQ(out["credentials_obj"], (json{{"user", "u"}, {"password", "[redacted]"}}));
    EXPECT_EQ(out["session_state"], (json{{"id", "i"}, {"started", true}}));
}

// A quote opened under a secret key and never closed runs up to the next quote of its kind, which may open the
// value of a later pair: that value is still cut, whichever quotes surround it.
TEST(DebugBundleRedaction, AnUnclosedQuoteEarlierInTheTextHidesNoLaterSecret) {
    const struct {
        const char* text;
        const char* secret;
    } cases[] = {
        {"Authorization: 'Basi secret='Zq9SecretVal7x2Kp' tail", "Zq9SecretVal7x2Kp"},
        {"token: ' note password='hunter2-x' tail", "hunter2-x"},
        {R"(token: " cfg {"password":"pa55word"} tail)", "pa55word"},
        {R"(token: " cfg {"secret":"esc-SEKRIT"} tail)", "esc-SEKRIT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = redact_secrets(json(c.text), "").get<std::string>();
        EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
        EXPECT_NE(text.find("tail"), std::string::npos) << text;
    }
}

// Ordinary log lines come out as they went in.
TEST(DebugBundleRedaction, OrdinaryTextIsLeftAlone) {
    for (const char* text : {
             "pipeline started nodes=4 sample_rate=48000",
             "speaker underrun device=\"Built-in Audio\" frames=128",
             "auth://status_changed emitted",
             "recorder finalize failed error=\"flush wav: No space left on device\"",
             "Basic mode enabled",
             "the bearer of news",
             "token: ",
             "see https://docs.example/guide/routing#meters",
             "time 12:30:45, ratio 3:2",
             "id=550e8400 name=Mic",
         }) {
        SCOPED_TRACE(text);
        const std::string expected = std::string(text).find('#') != std::string::npos
                                         ? "see https://docs.example/guide/routing#[redacted]"
                                         : std::string(text);
        EXPECT_EQ(redact_secrets(json(text), "").get<std::string>(), expected);
    }
}

// ---- submission ----

class DebugBundleUpload : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates = new TestCertificates(); }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
    }

    static DebugUploadSettings settings_for(const HttpsTestServer& server) {
        DebugUploadSettings settings;
        settings.url = server.url();
        settings.extra_ca_file = certificates->ca_file;
        return settings;
    }
    static std::unique_ptr<HttpsTestServer> server(ServerReply reply) {
        return std::make_unique<HttpsTestServer>(certificates->server_cert, certificates->server_key, std::move(reply));
    }
    static ServerReply receipt(std::string body) { return ServerReply{200, std::move(body)}; }

    static TestCertificates* certificates;
};

TestCertificates* DebugBundleUpload::certificates = nullptr;

constexpr const char* RECEIPT = R"({"ok":true,"id":"r-1","receivedAt":"2026-12-17T10:00:00Z","key":"logs/r-1","extra":1})";

TEST_F(DebugBundleUpload, PostsTheRedactedStampedBundleAndAnswersWithTheReceipt) {
    auto service = server(receipt(RECEIPT));
    const json payload = {
        {"zeta", 1},
        {"app", "other"},
        {"appName", "X"},
        {"appVersion", "9.9.9"},
        {"platform", "linux"},
        {"arch", "arm64"},
        {"logs", json::array({{{"message", "access_token=abc"}, {"level", "info"}}})},
        {"auth", {{"password", "p"}, {"user", {{"email", "a@b.example"}}}}},
        {"updateStatus", {{"feed", "https://updates.example/v1/feed/tessel/latest.json"}}},
    };
    tessel::log::clear_logs();
    const auto result = submit_debug_bundle(payload, settings_for(*service));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result.value().dump(), R"({"ok":true,"id":"r-1","receivedAt":"2026-12-17T10:00:00Z","key":"logs/r-1"})");

    const auto requests = service->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/debug/logs");
    EXPECT_EQ(request.body,
              R"({"app":"tessel","appName":"Qova Tessel","appVersion":"0.5.16","arch":")" + machine() + R"(",)"
              R"("auth":{"password":"[redacted]","user":{"email":"a@b.example"}},)"
              R"("logs":[{"level":"info","message":"access_token=[redacted]"}],"platform":"linux",)"
              R"("updateStatus":{"feed":"https://updates.example/v1/feed/tessel/latest.json"},"zeta":1})");
    // Host and the body's length as any request has them, the JSON type, and nothing else: no credentials.
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
        names.push_back(name);
        if (name == "Content-Type") {
            EXPECT_EQ(value, "application/json");
        } else if (name == "Host") {
            EXPECT_EQ(value, "127.0.0.1:" + std::to_string(service->port()));
        } else if (name == "Content-Length") {
            EXPECT_EQ(value, std::to_string(request.body.size()));
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host"}));

    bool logged = false;
    for (const auto& entry : tessel::log::get_logs())
        if (entry.target == "qova_tessel_lib::debug" && entry.message.rfind("submitted debug logs submission_id=", 0) == 0 &&
            entry.message.find("r-1") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(DebugBundleUpload, ReceiptsAreReadStrictly) {
    const struct {
        const char* body;
        const char* expected;  // the reply, or the start of the error text
        bool ok;
    } cases[] = {
        {R"({"ok":true,"id":"a","receivedAt":"t"})", R"({"ok":true,"id":"a","receivedAt":"t","key":null})", true},
        {R"({"ok":false,"id":"a","receivedAt":"t","key":null})", R"({"ok":false,"id":"a","receivedAt":"t","key":null})",
         true},
        {R"({"ok":true,"id":"a"})", "Invalid debug upload response: missing field `receivedAt`", false},
        {R"({"ok":"yes","id":"a","receivedAt":"t"})", "Invalid debug upload response: invalid type for `ok`", false},
        {R"({"ok":true,"id":7,"receivedAt":"t"})", "Invalid debug upload response: invalid type for `id`", false},
        {R"({"ok":true,"id":"a","receivedAt":"t","key":3})", "Invalid debug upload response: invalid type for `key`",
         false},
        {"[]", "Invalid debug upload response: expected a JSON object", false},
        {"not json", "Invalid debug upload response: [json.exception.parse_error", false},
        {"", "Invalid debug upload response: [json.exception.parse_error", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto service = server(receipt(c.body));
        const auto result = submit_debug_bundle(json::object(), settings_for(*service));
        if (c.ok) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result.value().dump(), c.expected);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().rfind(c.expected, 0), 0u) << result.error();
        }
    }
}

TEST_F(DebugBundleUpload, RefusedUploadsCarryTheStatusAndTheBody) {
    const struct {
        ServerReply reply;
        std::string expected;
    } cases[] = {
        {{413, "bundle too large", "text/plain"}, "Debug log upload failed with 413 Payload Too Large: bundle too large"},
        {{500, "", "text/plain"}, "Debug log upload failed with 500 Internal Server Error: "},
        {{401, "no", "text/plain"}, "Debug log upload failed with 401 Unauthorized: no"},
        {{599, "odd", "text/plain"}, "Debug log upload failed with 599 <unknown status code>: odd"},
        {{400, "bad \xff byte", "text/plain"}, "Debug log upload failed with 400 Bad Request: bad \xef\xbf\xbd byte"},
        {{503, "", "text/plain", false, true}, "Debug log upload failed with 503 Service Unavailable: No response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto service = server(c.reply);
        const auto result = submit_debug_bundle(json::object(), settings_for(*service));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.expected);
    }
    // A success status whose body is cut short has no receipt.
    auto service = server({200, "", "text/plain", false, true});
    const auto result = submit_debug_bundle(json::object(), settings_for(*service));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rfind("Invalid debug upload response: ", 0), 0u) << result.error();
}

TEST_F(DebugBundleUpload, BundlesThatAreNotObjectsOrTooLargeAreRefusedBeforeAnyConnection) {
    auto service = server(receipt(RECEIPT));
    for (const json& payload : {json::array({1}), json("text"), json(nullptr), json(3)}) {
        SCOPED_TRACE(payload.dump());
        const auto result = submit_debug_bundle(payload, settings_for(*service));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Debug bundle must be a JSON object.");
    }

    // Padding that makes the stamped, written bundle exactly 5,000,000 bytes.
    const std::string stamped_empty = R"({"app":"tessel","appName":"Qova Tessel","appVersion":"0.5.16","arch":")" +
                                      machine() + R"(","filler":"","platform":"linux"})";
    const std::string filler(5'000'000 - stamped_empty.size(), 'x');
    const auto too_large = submit_debug_bundle(json{{"filler", filler + "y"}}, settings_for(*service));
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error(), "Debug bundle is too large (5000001 bytes; maximum is 5000000).");
    EXPECT_EQ(service->connections(), 0);

    const auto at_ceiling = submit_debug_bundle(json{{"filler", filler}}, settings_for(*service));
    ASSERT_TRUE(at_ceiling.has_value()) << at_ceiling.error();
    ASSERT_EQ(service->requests().size(), 1u);
    EXPECT_EQ(service->requests().front().body.size(), 5'000'000u);
}

TEST_F(DebugBundleUpload, CertificatesAndHostNamesAreChecked) {
    const struct {
        const char* name;
        std::string cert;
        std::string key;
        bool trust_test_ca;
    } cases[] = {
        {"a certificate from a CA nobody trusts", certificates->untrusted_cert, certificates->untrusted_key, true},
        {"a trusted certificate for another name", certificates->other_name_cert, certificates->other_name_key, true},
        {"the test CA not trusted", certificates->server_cert, certificates->server_key, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer service(c.cert, c.key, receipt(RECEIPT));
        DebugUploadSettings settings = settings_for(service);
        if (!c.trust_test_ca) settings.extra_ca_file.clear();
        const auto result = submit_debug_bundle(json::object(), settings);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().rfind("Unable to send debug logs: TLS handshake with 127.0.0.1:", 0), 0u) << result.error();
        EXPECT_NE(result.error().find("certificate verify failed"), std::string::npos) << result.error();
        EXPECT_TRUE(service.requests().empty());
    }
}

TEST_F(DebugBundleUpload, AddressesAndConnectionsThatFail) {
    DebugUploadSettings settings;
    settings.extra_ca_file = certificates->ca_file;

    settings.url = "http://127.0.0.1:1/v1/debug/logs";
    auto result = submit_debug_bundle(json::object(), settings);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Unable to send debug logs: only https addresses are allowed: http://127.0.0.1:1/v1/debug/logs");

    {
        // A port nothing listens on any more.
        auto gone = server(receipt(RECEIPT));
        settings.url = gone->url();
    }
    result = submit_debug_bundle(json::object(), settings);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rfind("Unable to send debug logs: cannot connect to 127.0.0.1:", 0), 0u) << result.error();

    settings.extra_ca_file = "/nonexistent/ca.pem";
    result = submit_debug_bundle(json::object(), settings);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rfind("cannot load trusted certificates from /nonexistent/ca.pem", 0), 0u) << result.error();
}

TEST_F(DebugBundleUpload, AServerThatNeverAnswersRunsIntoTheTimeLimit) {
    auto service = server({200, "", "application/json", true});
    DebugUploadSettings settings = settings_for(*service);
    settings.timeout = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    const auto result = submit_debug_bundle(json::object(), settings);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Unable to send debug logs: request to 127.0.0.1:" + std::to_string(service->port()) +
                                  " timed out after 300 ms");
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_EQ(service->requests().size(), 1u);
}

TEST(DebugBundleSettings, TheBuiltInAddressUnlessTheEnvironmentNamesAnother) {
    ::unsetenv("TESSEL_DIAGNOSTICS_URL");
    const auto built_in = tessel::commands::debug_upload_settings_from_environment();
    EXPECT_EQ(built_in.url.rfind("https://", 0), 0u);
    EXPECT_EQ(built_in.url.substr(built_in.url.size() - 14), "/v1/debug/logs");
    EXPECT_EQ(built_in.timeout, std::chrono::seconds(15));
    ::setenv("TESSEL_DIAGNOSTICS_URL", "https://127.0.0.1:9/v1/debug/logs", 1);
    EXPECT_EQ(tessel::commands::debug_upload_settings_from_environment().url, "https://127.0.0.1:9/v1/debug/logs");
    ::unsetenv("TESSEL_DIAGNOSTICS_URL");
}

// The command through the dispatcher, its address and trust taken from the environment as in the application.
TEST_F(DebugBundleUpload, TheCommandUploadsThroughTheDispatcher) {
    auto service = server(receipt(RECEIPT));
    ::setenv("TESSEL_DIAGNOSTICS_URL", service->url().c_str(), 1);
    ::setenv("SSL_CERT_FILE", certificates->ca_file.c_str(), 1);
    tessel::test::CommandHarness harness;
    const json reply = harness.ok("submit_debug_logs", json{{"payload", {{"token", "t"}}}});
    EXPECT_EQ(reply, json::parse(R"({"ok":true,"id":"r-1","receivedAt":"2026-12-17T10:00:00Z","key":"logs/r-1"})"));
    ASSERT_EQ(service->requests().size(), 1u);
    EXPECT_NE(service->requests().front().body.find(R"("token":"[redacted]")"), std::string::npos);
    EXPECT_EQ(harness.err("submit_debug_logs", json{{"payload", json::array()}}), "Debug bundle must be a JSON object.");
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("TESSEL_DIAGNOSTICS_URL");
}

}  // namespace
