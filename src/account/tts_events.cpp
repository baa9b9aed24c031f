// The text-to-speech events the desktop service offers the selected team, tidied into one sorted list with
// normalised language codes and a default language per event. Called by the `tts_events` command.
#include "account/tts_events.h"

#include <algorithm>
#include <initializer_list>

#include "account/request_context.h"
#include "account/service_protocol.h"
#include "core/json_parse.h"
#include "core/normalize_language_tag.h"
#include "core/white_space.h"

namespace tessel::account {
namespace {

using Json = nlohmann::json;

// The value of the first of `names` that the object has, whatever that value is; none when it has none of them.
const Json* first_present(const Json& object, std::initializer_list<const char*> names) {
    // Presence decides, not type: for {"id": 5, "eventId": "a"} this returns the 5, text_of then
    // gives none, and "a" is never tried. The pointer refers into `object` and is good only while
    // that lives.
    for (const char* name : names) {
        auto found = object.find(name);
        if (found != object.end()) return &*found;
    }
    return nullptr;
}

// Takes the null of first_present, so the two chain without a check between them. A missing member
// and one of the wrong type both read as none, where get would throw on the latter.
std::optional<std::string> text_of(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// No conversion takes place: 1 or "true" counts as no flag.
std::optional<bool> flag_of(const Json* value) {
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::vector<TtsEventLanguage> read_languages(const Json& element) {
    std::vector<TtsEventLanguage> languages;
    const Json* list = first_present(element, {"languages", "supportedLanguages"});
    if (list == nullptr || !list->is_array()) return languages;
    for (const Json& item : *list) {
        std::optional<std::string> code;
        std::optional<std::string> label;
        if (item.is_object()) {
            code = text_of(first_present(item, {"code", "value", "language"}));
            label = text_of(first_present(item, {"label", "name"}));
        } else if (item.is_string()) {
            code = item.get<std::string>();
        }
        // An item without a usable code is dropped on its own; the rest of the list still counts.
        if (!code) continue;
        auto normalised = normalize_language_tag(*code);
        if (!normalised) continue;
        // Compared after normalising, so two spellings of the same tag become one entry. The first
        // one met stays, with its label.
        bool known = std::any_of(languages.begin(), languages.end(),
                                 [&](const TtsEventLanguage& l) { return l.code == *normalised; });
        if (known) continue;
        languages.push_back({*normalised, label ? *label : *normalised});
    }
    // Labels compare as bytes, so "Zulu" comes before "arabic". Codes are unique by now, which
    // makes the code a full tie-break and the result independent of the order received.
    std::stable_sort(languages.begin(), languages.end(), [](const TtsEventLanguage& a, const TtsEventLanguage& b) {
        if (a.label != b.label) return a.label < b.label;
        return a.code < b.code;
    });
    return languages;
}

std::optional<std::string> default_language(const Json& element, const std::vector<TtsEventLanguage>& languages) {
    auto has = [&](std::string_view code) {
        return std::any_of(languages.begin(), languages.end(), [&](const TtsEventLanguage& l) { return l.code == code; });
    };
    // A preference that is missing, not text, not a valid tag or not among the languages passes
    // the turn to the next. With "fr" as audienceLanguage, "de" as defaultLanguage and only de and
    // en listed, the result is "de".
    for (const char* member : {"audienceLanguage", "defaultLanguage"}) {
        auto text = text_of(first_present(element, {member}));
        if (!text) continue;
        auto normalised = normalize_language_tag(*text);
        if (normalised && has(*normalised)) return normalised;
    }
    if (has("en")) return std::string("en");
    // The first by label, since read_languages has sorted the list.
    if (!languages.empty()) return languages.front().code;
    return std::nullopt;
}

std::optional<bool> live_flag(const Json& element) {
    // The test is whether a flag exists, not whether it is true: isLive false returns false at
    // once, even beside a status of "live". An isLive that is no boolean falls through to the
    // status text.
    if (auto flag = flag_of(first_present(element, {"isLive", "live"}))) return flag;
    const Json* status = first_present(element, {"status", "liveState"});
    if (status == nullptr || !status->is_string()) return std::nullopt;
    std::string text = status->get<std::string>();
    // Lowers ASCII letters only, whatever the locale: 'L' is 76, plus 32 gives 108, 'l'.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    // Any other text means not live, while a missing status above means unknown; the reply keeps
    // them apart as false and null.
    return text == "live";
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space is "+", every other byte %XX.
std::string form_encoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // Without the unsigned form, a UTF-8 byte above 127 could be negative where char is
        // signed, and the shift below would index before the start of `hex`.
        auto byte = static_cast<unsigned char>(c);
        bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                    byte == '*' || byte == '-' || byte == '.' || byte == '_';
        if (kept) {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            // High half first: byte 195 gives 12 and 3, so "é" (C3 A9) becomes "%C3%A9".
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    // Tests for presence, so a false flag is written as false and only an absent one as null.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Expected<std::vector<TtsEvent>, AudioError> parse_tts_events(const Json& body) {
    // An object without "events" leaves `list` on the object itself, which then fails the array
    // check.
    const Json* list = &body;
    if (body.is_object()) {
        auto events = body.find("events");
        if (events != body.end()) list = &*events;
    }
    if (!list->is_array()) return Unexpected(AudioError::stream("Invalid TTS event list."));
    std::vector<TtsEvent> out;
    for (const Json& element : *list) {
        if (!element.is_object()) continue;
        auto raw_id = text_of(first_present(element, {"id", "eventId"}));
        if (!raw_id) continue;
        std::string id(trim_white_space(*raw_id));
        if (id.empty()) continue;
        TtsEvent event;
        event.id = id;
        auto raw_name = text_of(first_present(element, {"name", "title"}));
        // A view into raw_name, which outlives it within this pass. A name of nothing but white
        // space trims to empty and gives way to the id.
        std::string_view name = raw_name ? trim_white_space(*raw_name) : std::string_view();
        event.name = name.empty() ? id : std::string(name);
        event.languages = read_languages(element);
        // Needs event.languages filled first, as the default must be one of its codes.
        event.default_language = default_language(element, event.languages);
        event.provider = text_of(first_present(element, {"provider", "ttsProvider"}));
        event.is_live = live_flag(element);
        event.ready = flag_of(first_present(element, {"ready"}));
        event.readiness_message = text_of(first_present(element, {"readinessMessage"}));
        out.push_back(std::move(event));
    }
    std::stable_sort(out.begin(), out.end(), [](const TtsEvent& a, const TtsEvent& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
    return out;
}

nlohmann::ordered_json tts_events_json(const std::vector<TtsEvent>& events) {
    // ordered_json keeps members in the order they are assigned, so moving an assignment below
    // changes the reply; plain json would sort them by key.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const TtsEvent& event : events) {
        nlohmann::ordered_json languages = nlohmann::ordered_json::array();
        for (const TtsEventLanguage& language : event.languages) {
            nlohmann::ordered_json entry = nlohmann::ordered_json::object();
            entry["code"] = language.code;
            entry["label"] = language.label;
            languages.push_back(std::move(entry));
        }
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["id"] = event.id;
        item["name"] = event.name;
        item["languages"] = std::move(languages);
        item["provider"] = or_null(event.provider);
        item["isLive"] = or_null(event.is_live);
        item["ready"] = or_null(event.ready);
        item["readinessMessage"] = or_null(event.readiness_message);
        item["defaultLanguage"] = or_null(event.default_language);
        out.push_back(std::move(item));
    }
    return out;
}

boost::asio::awaitable<Expected<std::vector<TtsEvent>, AudioError>> fetch_tts_events(SharedAuthManager manager) {
    auto sending = send_authorized(manager, "Sign in to load TTS events.", [](const AuthRequestContext& context) {
        ServiceRequest request;
        request.method = HttpMethod::Get;
        // Both ids are encoded so that a reserved character cannot split the query: "a&b" is sent
        // as "a%26b".
        request.target = std::string(TTS_EVENTS_PATH) + "?organizationId=" + form_encoded(context.organization_id) +
                         "&teamId=" + form_encoded(context.team_id);
        return request;
    });
    AuthorizedAnswer sent = co_await std::move(sending);
    // Both failure kinds are ruled out before sent.answer is read. The context's error passes
    // through unchanged, while the transport's detail gets this command's prefix.
    if (sent.failure == AuthorizedAnswer::Failure::Context) co_return Unexpected(std::move(*sent.context_error));
    if (sent.failure == AuthorizedAnswer::Failure::Transport)
        co_return Unexpected(AudioError::stream("Could not load TTS events: " + sent.transport_error));
    if (!sent.answer.success())
        co_return Unexpected(AudioError::stream(read_api_error(sent.answer, "Could not load TTS events.")));
    // Shared by a body that could not be read and one that is not JSON. Valid JSON of the wrong
    // shape fails later, in parse_tts_events, with its own text.
    const std::string invalid = "Invalid TTS event response: ";
    if (!sent.answer.body) co_return Unexpected(AudioError::stream(invalid + sent.answer.body_failure));
    auto body = parse_json(*sent.answer.body);
    if (!body) co_return Unexpected(AudioError::stream(invalid + body.error()));
    co_return parse_tts_events(*body);
}

}  // namespace tessel::account
