// Checks what a ticket must satisfy before a session uses it (the order of the checks and their texts) and the
// absolute-URL test behind its addresses.
#include "net/tts/tts_ticket_check.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessel::net {
namespace {

TEST(TtsTicketCheckTest, AbsoluteUrlScheme) {
    // Each row pairs an input with its lower-cased scheme, or nullopt when it is relative or
    // cannot be parsed. Outer spaces are trimmed and tabs dropped, but a space left inside the
    // scheme fails. For wss, backslashes count as slashes and surplus or absent slashes are
    // tolerated, so in the row with three slashes "path" becomes the host. The host is
    // percent-decoded before it is checked: %41 is a letter and passes, %20 is a space and fails.
    // A port may be empty or have leading zeros but not exceed 65535.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"wss://media.example/ws?t=1", "wss"},
        {"WSS://media.example", "wss"},
        {"  wss://h:443/x  ", "wss"},
        {"wss:\\\\h\\path", "wss"},
        {"wss:h", "wss"},
        {"wss://user:pw@h:0443", "wss"},
        {"wss://[::1]:8443/ws", "wss"},
        {"wss://h:", "wss"},
        {"ws\t s://h", std::nullopt},
        {"ws\ts://h", "wss"},
        {"ws://h", "ws"},
        {"mailto:a@b", "mailto"},
        {"x-y.z+1:", "x-y.z+1"},
        {"file:///tmp/a", "file"},
        {"wss://", std::nullopt},
        {"wss:///path", "wss"},
        {"wss://h%20x", std::nullopt},
        {"wss://h%41", "wss"},
        {"wss://h:65536", std::nullopt},
        {"wss://h:8a", std::nullopt},
        {"wss://exa mple", std::nullopt},
        {"wss://h<x", std::nullopt},
        {"wss://h%zz", std::nullopt},
        {"wss://[zz]", std::nullopt},
        {"//h/ws", std::nullopt},
        {"media.example/ws", std::nullopt},
        {"1wss://h", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, scheme] : cases) {
        // Names the input in a failure message, since all rows share one expectation.
        SCOPED_TRACE(text);
        EXPECT_EQ(absolute_url_scheme(text), scheme);
    }
}

// Values are given by position, so reordering the struct's fields would silently shift them. The
// language is spelled "en_US" while the test asks for "en-us", so even the unchanged ticket relies
// on case and separator being ignored.
TtsStreamTicket good_ticket() {
    return {"wss://media.example/ws", "tok", "wss://demand.example/ws", "dev", "dtk", "cli",
            "Ev-1", "en_US",          "acme", {"pcm_s16le", 24000, 1}};
}

TEST(TtsTicketCheckTest, ChecksInOrderWithTheirTexts) {
    const std::string bad_url = "The TTS ticket has an invalid WebSocket URL.";
    const std::string insecure = "The TTS ticket is missing a secure WebSocket URL or token.";
    const std::string bad_demand_url = "The TTS ticket has an invalid demand WebSocket URL.";
    // Shared by all the later checks, including ones unrelated to the audio format, such as a
    // blank demand field or a demand address over plain ws.
    const std::string mismatch = "The TTS ticket does not match the requested mono 24 kHz stream.";
    struct Case {
        const char* name;
        // Edits a fresh good ticket in place, so each row states only what differs from a valid
        // one.
        std::function<void(TtsStreamTicket&)> change;
        std::string error;  // empty: passes
    };
    // Languages are compared after normalising, yet "en" does not match "en-us". Event id and
    // encoding are compared exactly, so a change of case alone is refused.
    const Case cases[] = {
        {"as issued", [](TtsStreamTicket&) {}, ""},
        {"language with spaces and capitals", [](TtsStreamTicket& t) { t.language = " EN-us "; }, ""},
        {"no provider", [](TtsStreamTicket& t) { t.provider.reset(); }, ""},
        {"media address not a URL", [](TtsStreamTicket& t) { t.ws_url = "media"; }, bad_url},
        {"bad URL before a blank token", [](TtsStreamTicket& t) {
             // Two faults at once: the address has no host and the token is blank. The text
             // returned shows which check runs first.
             t.ws_url = "wss://";
             t.ticket = "";
         }, bad_url},
        {"plain ws", [](TtsStreamTicket& t) { t.ws_url = "ws://media.example"; }, insecure},
        {"token of three spaces", [](TtsStreamTicket& t) { t.ticket = "   "; }, insecure},
        {"demand address not a URL", [](TtsStreamTicket& t) { t.demand_ws_url = "demand"; }, bad_demand_url},
        {"demand over ws", [](TtsStreamTicket& t) { t.demand_ws_url = "ws://demand.example"; }, mismatch},
        {"other event", [](TtsStreamTicket& t) { t.event_id = "ev-1"; }, mismatch},
        {"broader language", [](TtsStreamTicket& t) { t.language = "en"; }, mismatch},
        {"language und", [](TtsStreamTicket& t) { t.language = "und"; }, mismatch},
        {"blank demand event", [](TtsStreamTicket& t) { t.demand_event_id = " "; }, mismatch},
        {"blank demand ticket", [](TtsStreamTicket& t) { t.demand_ticket = ""; }, mismatch},
        {"blank client id", [](TtsStreamTicket& t) { t.demand_client_id = "\t"; }, mismatch},
        {"encoding in capitals", [](TtsStreamTicket& t) { t.format.encoding = "PCM_S16LE"; }, mismatch},
        {"48 kHz", [](TtsStreamTicket& t) { t.format.sample_rate = 48000; }, mismatch},
        {"stereo", [](TtsStreamTicket& t) { t.format.channels = 2; }, mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TtsStreamTicket ticket = good_ticket();
        c.change(ticket);
        auto checked = check_tts_ticket(ticket, "Ev-1", "en-us");
        if (c.error.empty()) {
            // The message is streamed only if the expectation fails, which is when there is an
            // error to read.
            EXPECT_TRUE(checked) << checked.error().message;
        } else {
            // Stops the test here if the ticket was accepted, because the next line reads an error
            // that would not exist.
            ASSERT_FALSE(checked);
            // Comparing the whole struct also pins its second member to false for each refusal.
            EXPECT_EQ(checked.error(), (TtsTicketError{c.error, false}));
        }
    }
}

}  // namespace
}  // namespace tessel::net
