// Checks the strict readers of the speech service's records (ticket with its format, control frame): aliases,
// repeated keys, null as absent, exact unsigned 32-bit numbers, skipped keys and the readers' messages.
#include <gtest/gtest.h>

#include <string>

#include "net/tts/control_frame_of.h"
#include "net/tts/tts_control_frame.h"
#include "net/tts/tts_ticket.h"

namespace tessel::net {
namespace {

// A complete ticket body with `extra` spliced in before the format (which ends the object).
std::string ticket_body(const std::string& url_member = R"("wsUrl":"wss://media.example/ws")",
                        const std::string& token_member = R"("ticket":"tok")", const std::string& extra = "",
                        const std::string& format = R"({"encoding":"pcm_s16le","sampleRate":24000,"channels":1})") {
    // The parameters are whole members, key included, so a case can rename a key, change a value's
    // type or repeat a member without building the rest of the body itself.
    std::string body = "{" + url_member + "," + token_member +
                       R"(,"demandWsUrl":"wss://demand.example/ws","demandEventId":"dev","demandTicket":"dtk",)"
                       R"("demandClientId":"cli","eventId":"ev1","language":"en-US","provider":"acme")";
    // The comma is written just when there is something to separate; with an empty `extra` it
    // would leave two commas in a row and the body would not be JSON.
    if (!extra.empty()) body += "," + extra;
    body += R"(,"format":)" + format + "}";
    return body;
}

// The language is expected as "en-US", exactly as sent: the reader does not normalise it.
TEST(TtsTicketReaderTest, ReadsEveryFieldAndAcceptsAliases) {
    auto ticket = read_tts_stream_ticket(ticket_body());
    ASSERT_TRUE(ticket) << ticket.error();
    EXPECT_EQ(ticket->ws_url, "wss://media.example/ws");
    EXPECT_EQ(ticket->ticket, "tok");
    EXPECT_EQ(ticket->demand_ws_url, "wss://demand.example/ws");
    EXPECT_EQ(ticket->demand_event_id, "dev");
    EXPECT_EQ(ticket->demand_ticket, "dtk");
    EXPECT_EQ(ticket->demand_client_id, "cli");
    EXPECT_EQ(ticket->event_id, "ev1");
    EXPECT_EQ(ticket->language, "en-US");
    EXPECT_EQ(ticket->provider, "acme");
    EXPECT_EQ(ticket->format, (TtsStreamFormat{"pcm_s16le", 24000, 1}));
    EXPECT_TRUE(is_accepted_tts_format(ticket->format));

    // Each round also renames the ticket's key to "token", so both aliases are read in one body.
    // Equality with the first ticket shows that the record keeps no trace of which key was used.
    for (const char* alias : {"url", "wssUrl", "websocketUrl"}) {
        SCOPED_TRACE(alias);
        auto aliased = read_tts_stream_ticket(
            ticket_body(std::string("\"") + alias + R"(":"wss://media.example/ws")", R"("token":"tok")"));
        ASSERT_TRUE(aliased) << aliased.error();
        EXPECT_EQ(*aliased, *ticket);
    }
}

// Shared by the ticket and the control frame tests. The error is compared as a whole, so the
// readers' wording is pinned exactly.
struct ReadCase {
    const char* name;
    std::string text;
    std::string error;  // empty: the text reads
};

TEST(TtsTicketReaderTest, RefusalsAndToleratedShapes) {
    // Valid members for the cases that vary something else. They repeat the role of the defaults
    // because `extra` and `format` come after them in the parameter list.
    const std::string wss = R"("wsUrl":"wss://m/ws")";
    const std::string tok = R"("ticket":"tok")";
    // A repeated field is reported under its main name whichever aliases were used, so "url" with
    // "wssUrl" is a duplicate `wsUrl`. Numbers must be written as integers: 24000.0 is refused,
    // and 2.4e4 is refused with the same text because the parsed value is printed, not the source.
    // 4294967295 reads and one more does not. Zero channels read too, as the reader checks type
    // and range and leaves acceptance to is_accepted_tts_format.
    const ReadCase cases[] = {
        {"extra keys of any type are skipped", ticket_body(wss, tok, R"("expiresAt":{"a":[1,{"b":2}]},"n":1.5)"), ""},
        {"an unknown key may repeat", ticket_body(wss, tok, R"("x":1,"x":2)"), ""},
        {"url beside wsUrl", ticket_body(wss, tok, R"("url":"wss://other/ws")"), "duplicate field `wsUrl`"},
        {"wsUrl twice", ticket_body(wss, tok, R"("wsUrl":"wss://m/ws")"), "duplicate field `wsUrl`"},
        {"token beside ticket", ticket_body(wss, tok, R"("token":"t2")"), "duplicate field `ticket`"},
        {"two aliases", ticket_body(R"("url":"wss://m")", tok, R"("wssUrl":"wss://m")"), "duplicate field `wsUrl`"},
        {"provider twice, once null", ticket_body(wss, tok, R"("provider":null)"), "duplicate field `provider`"},
        {"format missing", "{" + wss + "," + tok +
                                R"(,"demandWsUrl":"wss://d","demandEventId":"a","demandTicket":"b",)"
                                R"("demandClientId":"c","eventId":"e","language":"en"})",
         "missing field `format`"},
        {"format null", ticket_body(wss, tok, "", "null"), "invalid type: null, expected struct TtsStreamFormat"},
        {"format as text", ticket_body(wss, tok, "", R"("pcm_s16le")"),
         "invalid type: string \"pcm_s16le\", expected struct TtsStreamFormat"},
        {"sample rate with a fraction", ticket_body(wss, tok, "", R"({"encoding":"pcm_s16le","sampleRate":24000.0,"channels":1})"),
         "invalid type: floating point `24000.0`, expected u32"},
        {"sample rate with an exponent", ticket_body(wss, tok, "", R"({"encoding":"pcm_s16le","sampleRate":2.4e4,"channels":1})"),
         "invalid type: floating point `24000.0`, expected u32"},
        {"sample rate as digits", ticket_body(wss, tok, "", R"({"encoding":"pcm_s16le","sampleRate":"24000","channels":1})"),
         "invalid type: string \"24000\", expected u32"},
        {"negative channels", ticket_body(wss, tok, "", R"({"encoding":"pcm_s16le","sampleRate":24000,"channels":-1})"),
         "invalid value: integer `-1`, expected u32"},
        {"channels above u32", ticket_body(wss, tok, "", R"({"encoding":"pcm_s16le","sampleRate":24000,"channels":4294967296})"),
         "invalid value: integer `4294967296`, expected u32"},
        {"largest u32 reads", ticket_body(wss, tok, "", R"({"encoding":"pcm_s16le","sampleRate":4294967295,"channels":0})"), ""},
        {"format key twice", ticket_body(wss, tok, "", R"({"encoding":"pcm_s16le","sampleRate":1,"sampleRate":1,"channels":1})"),
         "duplicate field `sampleRate`"},
        {"format field missing", ticket_body(wss, tok, "", R"({"encoding":"pcm_s16le","channels":1})"),
         "missing field `sampleRate`"},
        {"required text null", ticket_body(wss, R"("ticket":null)"), "invalid type: null, expected a string"},
        {"required text as number", ticket_body(R"("websocketUrl":7)", tok), "invalid type: integer `7`, expected a string"},
        {"missing demandClientId", R"({"wsUrl":"wss://m","ticket":"t","demandWsUrl":"wss://d","demandEventId":"a",)"
                                   R"("demandTicket":"b","eventId":"e","language":"en","format":{"encoding":"x","sampleRate":1,"channels":1}})",
         "missing field `demandClientId`"},
        {"required alias null", R"({"url":null,"ticket":"t"})", "invalid type: null, expected a string"},
        {"first missing field in declaration order", R"({"format":{"encoding":"x","sampleRate":1,"channels":1}})",
         "missing field `wsUrl`"},
        {"not an object", "[1,2]", "invalid type: sequence, expected struct TtsStreamTicket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ticket = read_tts_stream_ticket(c.text);
        // An empty expected error stands for success, and such cases check just that the text
        // reads, not the values.
        if (c.error.empty()) {
            EXPECT_TRUE(ticket) << ticket.error();
        } else {
            ASSERT_FALSE(ticket);
            EXPECT_EQ(ticket.error(), c.error);
        }
    }
    // Text cut off in the middle is an error of syntax, not of a field, and is reported with its
    // position. The column is left out of the comparison.
    auto cut = read_tts_stream_ticket(R"({"wsUrl":)");
    ASSERT_FALSE(cut);
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // the message begins with this text.
    EXPECT_EQ(cut.error().rfind("invalid JSON at line 1 column ", 0), 0u) << cut.error();
}

// The provider is the optional member of a ticket: null and a missing key both leave it empty,
// whereas null for the format or a required text is refused.
TEST(TtsTicketReaderTest, ProviderMayBeNullOrMissing) {
    std::string body = ticket_body();
    std::string null_provider = body;
    // Six characters are replaced, the four letters and both quotes, so the value becomes a bare
    // null and not the text "null".
    null_provider.replace(null_provider.find(R"("acme")"), 6, "null");
    std::string no_provider = body;
    // Eighteen characters cover the leading comma, the quoted key, the colon and the quoted value.
    // Leaving the comma behind would break the JSON.
    no_provider.erase(no_provider.find(R"(,"provider":"acme")"), 18);
    for (const auto& text : {null_provider, no_provider}) {
        SCOPED_TRACE(text);
        auto ticket = read_tts_stream_ticket(text);
        ASSERT_TRUE(ticket) << ticket.error();
        EXPECT_FALSE(ticket->provider.has_value());
    }
}

TEST(TtsTicketReaderTest, AcceptsExactlyOneFormat) {
    // Each refused format differs from the accepted one in a single field, so a check that ignored
    // that field would show up.
    const std::pair<TtsStreamFormat, bool> cases[] = {
        {{"pcm_s16le", 24000, 1}, true},  {{"PCM_S16LE", 24000, 1}, false}, {{"pcm_s16le", 48000, 1}, false},
        {{"pcm_s16le", 24000, 2}, false}, {{"pcm_f32le", 24000, 1}, false},
    };
    for (const auto& [format, accepted] : cases) {
        SCOPED_TRACE(format.encoding + " " + std::to_string(format.sample_rate) + " " + std::to_string(format.channels));
        EXPECT_EQ(is_accepted_tts_format(format), accepted);
    }
}

TEST(ControlFrameReaderTest, ReadsFieldsAndTreatsNullAsAbsent) {
    // The two flags have opposite values, so a reader that mixed them up would fail the
    // comparison.
    auto full = read_control_frame(
        R"({"op":"tts.ready","version":1,"eventId":"e","language":"en","provider":"p","format":"pcm_s16le",)"
        R"("sampleRate":24000,"channels":1,"message":"m","code":"c","reason":"r","retryable":false,"publisherReady":true})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full, (ControlFrame{"tts.ready", 1u, "e", "en", "p", "pcm_s16le", 24000u, 1u, "m", "c", "r", false, true}));

    auto bare = read_control_frame(R"({"op":"tts.ready"})");
    ASSERT_TRUE(bare) << bare.error();
    // Equality with a frame holding nothing but the op shows that missing keys set no field.
    EXPECT_EQ(*bare, frame_of("tts.ready"));

    // Covers a flag, a text and a number. The op is the exception: null is refused there, as the
    // refusals below show.
    auto nulls = read_control_frame(R"({"op":"tts.error","publisherReady":null,"retryable":null,"message":null,"version":null})");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_EQ(*nulls, frame_of("tts.error"));

    // `encoding` is not a frame field: skipped with any value, and it does not fill `format`.
    auto encoding = read_control_frame(R"({"op":"tts.ready","encoding":{"x":[1]}})");
    ASSERT_TRUE(encoding) << encoding.error();
    EXPECT_FALSE(encoding->format.has_value());

    // The reader does not check the op against the ones it knows. An unfamiliar op still reads and
    // is handed on as it came.
    auto other = read_control_frame(R"({"op":"tts.heartbeat","whatever":true})");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->op, "tts.heartbeat");
}

TEST(ControlFrameReaderTest, Refusals) {
    // Optional fields may be null or missing, but a value that is present must have the right
    // type: the text "false" and the number 0 are no flags, and 1.0 is no version. Every case here
    // expects an error, so the loop has no branch for success.
    const ReadCase cases[] = {
        {"no op", R"({"message":"x"})", "missing field `op`"},
        {"op null", R"({"op":null})", "invalid type: null, expected a string"},
        {"op twice", R"({"op":"tts.ready","op":"tts.reset"})", "duplicate field `op`"},
        {"channels twice", R"({"op":"tts.ready","channels":1,"channels":1})", "duplicate field `channels`"},
        {"version as a float", R"({"op":"tts.ready","version":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {"sample rate negative", R"({"op":"tts.ready","sampleRate":-24000})", "invalid value: integer `-24000`, expected u32"},
        {"flag as text", R"({"op":"tts.error","retryable":"false"})", "invalid type: string \"false\", expected a boolean"},
        {"flag as number", R"({"op":"tts.ready","publisherReady":0})", "invalid type: integer `0`, expected a boolean"},
        {"message as an object", R"({"op":"tts.reset","message":{}})", "invalid type: map, expected a string"},
        {"a bare string", R"("tts.ready")", "invalid type: string \"tts.ready\", expected struct ControlFrame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = read_control_frame(c.text);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error(), c.error);
    }
    // Without quotes this is not JSON at all, unlike the last case above, which is valid JSON of
    // the wrong type and gets a different message.
    auto not_json = read_control_frame("tts.ready");
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().rfind("invalid JSON", 0), 0u) << not_json.error();
    EXPECT_FALSE(read_control_frame(""));
    // A complete object is not enough: anything after it but white space makes the whole text
    // invalid.
    EXPECT_FALSE(read_control_frame(R"({"op":"tts.ready"} trailing)"));
}

}  // namespace
}  // namespace tessel::net
