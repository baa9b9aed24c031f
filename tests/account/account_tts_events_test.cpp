// Checks the tidying of the service's loose TTS event list: member-name fallbacks, language items, sorting, default
// languages, the live flag and the exact reply bytes.
#include "account/tts_events.h"

#include <gtest/gtest.h>

namespace tessel::account {
namespace {

using Json = nlohmann::json;

// Unwraps a parse that is expected to succeed. A refusal is recorded as a non-fatal failure
// carrying the error text, and the caller then gets an empty list, so the rest of the test still
// runs.
std::vector<TtsEvent> parsed(const Json& body) {
    auto events = parse_tts_events(body);
    EXPECT_TRUE(events) << (events ? "" : events.error().display());
    return events ? *events : std::vector<TtsEvent>{};
}

// Wraps one element in an array and returns its event. The size check does not stop the test, so a
// dropped element yields a default event instead of calling front() on an empty vector.
TtsEvent only(const Json& element) {
    auto events = parsed(Json::array({element}));
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? TtsEvent{} : events.front();
}

TEST(TtsEventList, WhereTheListIs) {
    EXPECT_EQ(parsed(Json::array({{{"id", "a"}}})).size(), 1u);
    EXPECT_EQ(parsed(Json{{"events", Json::array({{{"id", "a"}}})}}).size(), 1u);
    // The list must be the body itself or an array under "events". A null or object "events", a
    // list under another member name, and scalar bodies all give the same error.
    for (const Json& body : {Json::object(), Json{{"events", nullptr}}, Json{{"events", Json::object()}},
                             Json{{"items", Json::array()}}, Json("x"), Json(nullptr)}) {
        SCOPED_TRACE(body.dump());
        auto events = parse_tts_events(body);
        ASSERT_FALSE(events);
        EXPECT_EQ(events.error().display(), "audio stream error: Invalid TTS event list.");
    }
    // An empty array is a valid list with no events, unlike a body that holds no list at all.
    EXPECT_TRUE(parsed(Json::array()).empty());
}

TEST(TtsEventList, IdsAndNames) {
    // Five of the nine elements survive. A numeric id drops the element even though eventId is
    // usable, because a fallback member is read only when the first one is absent. The same goes
    // for names: a blank or null name hides title, so e3 and e5 are named by their id. Ids and
    // names are trimmed, and non-objects are skipped without failing the list.
    auto events = parsed(Json::array({
        {{"id", 7}, {"eventId", "dropped: id is not a string"}},
        {{"id", "   "}},
        {{"eventId", " e1 "}, {"name", "  Keynote  "}},
        {{"id", "e2"}, {"title", "Panel"}},
        {{"id", "e3"}, {"name", "   "}, {"title", "not used"}},
        {{"id", "e4"}},
        {{"id", "e5"}, {"name", nullptr}, {"title", "not used either"}},
        "not an object",
        42,
    }));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : events) got.emplace_back(e.id, e.name);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"e1", "Keynote"}, {"e2", "Panel"}, {"e3", "e3"}, {"e4", "e4"}, {"e5", "e5"}}));
}

TEST(TtsEventList, LanguagesAreNormalisedUniqueAndSorted) {
    // All three items normalise to "en-us", so only the first is kept. It is a bare string, so its
    // label is the code, and the later "English" does not replace it.
    auto first_wins = only({{"id", "x"},
                            {"languages", Json::array({"en_US", "EN-us", {{"code", "en-us"}, {"label", "English"}}})}});
    EXPECT_EQ(first_wins.languages, (std::vector<TtsEventLanguage>{{"en-us", "en-us"}}));

    // Placeholder codes, the empty string and the number are dropped. A numeric code drops its
    // item without trying value. A label of 3 is not text, so "de" becomes its own label, while
    // the spaces around "Français" are kept and affect the sort.
    auto skipped = only({{"id", "x"},
                         {"supportedLanguages",
                          Json::array({"und", "AUTO", "Unknown", "auto-detect", "", 5, {{"code", 5}, {"value", "fr"}},
                                       {{"value", "fr"}, {"name", "  Français "}}, {{"language", "de"}, {"label", 3}}})}});
    EXPECT_EQ(skipped.languages,
              (std::vector<TtsEventLanguage>{{"fr", "  Français "}, {"de", "de"}}))
        << "sorted by label as bytes: a space sorts before d";

    // An empty label is kept rather than replaced by the code, and sorts first. "Deutsch" comes
    // before "english" because uppercase D is a lower byte than lowercase e.
    auto by_bytes = only({{"id", "x"},
                          {"languages", Json::array({{{"code", "en"}, {"label", "english"}}, {{"code", "de"}, {"label", "Deutsch"}},
                                                     {{"code", "pt"}, {"label", ""}}})}});
    EXPECT_EQ(by_bytes.languages,
              (std::vector<TtsEventLanguage>{{"pt", ""}, {"de", "Deutsch"}, {"en", "english"}}));

    auto not_a_list = only({{"id", "x"}, {"languages", "en"}, {"supportedLanguages", Json::array({"fr"})}});
    EXPECT_TRUE(not_a_list.languages.empty()) << "the first present member decides alone";
    EXPECT_FALSE(not_a_list.default_language.has_value());
}

TEST(TtsEventList, DefaultLanguage) {
    struct Case {
        const char* name;
        Json element;
        std::optional<std::string> expected;
    };
    // The choice runs through audienceLanguage, defaultLanguage, "en" and then the first sorted
    // language, and a candidate counts only if it is offered. In the first case "es" is not among
    // fr and de, so "DE" is taken and normalised to "de".
    const Case cases[] = {
        {"defaultLanguage when audienceLanguage is not offered",
         {{"languages", {"fr", "de"}}, {"audienceLanguage", "es"}, {"defaultLanguage", "DE"}}, "de"},
        {"audienceLanguage first", {{"languages", {"fr", "de"}}, {"audienceLanguage", "FR"}, {"defaultLanguage", "de"}}, "fr"},
        {"en when offered", {{"languages", {"fr", "en"}}}, "en"},
        {"first after sorting by label",
         {{"languages", {{{"code", "fr"}, {"label", "French"}}, {{"code", "de"}, {"label", "German"}}}}}, "fr"},
        {"first code when labels are codes", {{"languages", {"fr", "de"}}}, "de"},
        {"none without languages", {{"languages", Json::array()}, {"defaultLanguage", "en"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json element = c.element;
        // The id is set on a copy because the cases are const, and an element without an id would
        // be dropped before its default could be checked.
        element["id"] = "x";
        EXPECT_EQ(only(element).default_language, c.expected);
    }
}

TEST(TtsEventList, FlagsProviderAndReadiness) {
    struct Case {
        const char* name;
        Json members;
        std::optional<bool> live;
    };
    // A boolean isLive decides before status, but a text isLive is passed over and status is read.
    // Status text is compared without regard to case: other text such as "offline" means false,
    // while a number leaves the flag unset.
    const Case cases[] = {
        {"status LIVE", {{"status", "LIVE"}}, true},
        {"status offline", {{"status", "offline"}}, false},
        {"status number", {{"status", 3}}, std::nullopt},
        {"liveState", {{"liveState", "Live"}}, true},
        {"isLive false wins over status", {{"isLive", false}, {"status", "live"}}, false},
        {"isLive as text falls through", {{"isLive", "yes"}, {"status", "live"}}, true},
        {"live", {{"live", true}}, true},
        {"nothing", Json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json element = c.members;
        element["id"] = "x";
        EXPECT_EQ(only(element).is_live, c.live);
    }
    auto e = only({{"id", "x"}, {"ttsProvider", "acme"}, {"ready", true}, {"readinessMessage", " ok "}});
    EXPECT_EQ(e.provider, "acme");
    EXPECT_EQ(e.ready, true);
    EXPECT_EQ(e.readiness_message, " ok ");
    // Values of the wrong type leave their fields unset and the event is still kept. The numeric
    // provider also blocks ttsProvider, which is read only when provider is absent.
    auto odd = only({{"id", "x"}, {"provider", 1}, {"ttsProvider", "acme"}, {"ready", "yes"}, {"readinessMessage", 2}});
    EXPECT_FALSE(odd.provider.has_value());
    EXPECT_FALSE(odd.ready.has_value());
    EXPECT_FALSE(odd.readiness_message.has_value());
}

TEST(TtsEventList, SortedByNameThenIdAndWrittenInMemberOrder) {
    // Name is compared before id, so "3" named a precedes "2" named b. The two events sharing id
    // "1" and name "a" are both kept, in their input order, with the live one first.
    auto events = parsed(Json{{"events",
                               {{{"id", "2"}, {"name", "b"}},
                                {{"id", "3"}, {"name", "a"}, {"languages", {{{"code", "de"}, {"label", "Deutsch"}}}}},
                                {{"id", "1"}, {"name", "a"}, {"status", "live"}, {"provider", "acme"}},
                                {{"id", "1"}, {"name", "a"}}}}});
    // Comparing the dumped text pins the member order as well as the values; a plain
    // nlohmann::json object would write its keys alphabetically. Unset fields appear as null
    // rather than being left out.
    EXPECT_EQ(tts_events_json(events).dump(),
              R"([{"id":"1","name":"a","languages":[],"provider":"acme","isLive":true,"ready":null,)"
              R"("readinessMessage":null,"defaultLanguage":null},)"
              R"({"id":"1","name":"a","languages":[],"provider":null,"isLive":null,"ready":null,)"
              R"("readinessMessage":null,"defaultLanguage":null},)"
              R"({"id":"3","name":"a","languages":[{"code":"de","label":"Deutsch"}],"provider":null,"isLive":null,)"
              R"("ready":null,"readinessMessage":null,"defaultLanguage":"de"},)"
              R"({"id":"2","name":"b","languages":[],"provider":null,"isLive":null,"ready":null,)"
              R"("readinessMessage":null,"defaultLanguage":null}])");
}

}  // namespace
}  // namespace tessel::account
