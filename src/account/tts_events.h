// The text-to-speech events the desktop service offers the selected team, tidied into one sorted list with
// normalised language codes and a default language per event. Called by the `tts_events` command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "account/auth_manager.h"
#include "core/audio_error.h"
#include "core/expected.h"

namespace tessel::account {

struct TtsEventLanguage {
    std::string code;   // a normalised tag
    std::string label;  // as received, or the code

    bool operator==(const TtsEventLanguage&) const = default;
};

struct TtsEvent {
    std::string id;    // trimmed, never empty
    std::string name;  // trimmed; the id when the service gives none
    std::vector<TtsEventLanguage> languages;  // unique by code, sorted by label then code
    std::optional<std::string> provider;
    std::optional<bool> is_live;
    std::optional<bool> ready;
    std::optional<std::string> readiness_message;
    std::optional<std::string> default_language;  // one of the codes, none without languages

    bool operator==(const TtsEvent&) const = default;
};

// The event list of a parsed answer body: the member "events" of an object, or the body itself, must be an array
// (else Stream "Invalid TTS event list."). Elements without a usable id are dropped, loose member names and
// language forms are tidied, and the events are sorted by name, then id (as bytes).
Expected<std::vector<TtsEvent>, AudioError> parse_tts_events(const nlohmann::json& body);

// The reply: an array of {"id","name","languages":[{"code","label"}],"provider","isLive","ready",
// "readinessMessage","defaultLanguage"} in this member order, absent values as null.
nlohmann::ordered_json tts_events_json(const std::vector<TtsEvent>& events);

// GET "/api/desktop/tessel/tts-events?organizationId=…&teamId=…" with the request-context headers (one forced
// renewal and one repeat after a 401). Failures (Stream): the request context's text ("Sign in to load TTS events."
// when signed out), the renewal's text, "Could not load TTS events: {detail}", "Invalid TTS event response: {detail}",
// "Invalid TTS event list." or the error body's reading with "Could not load TTS events.".
boost::asio::awaitable<Expected<std::vector<TtsEvent>, AudioError>> fetch_tts_events(SharedAuthManager manager);

}  // namespace tessel::account
