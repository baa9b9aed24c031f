// Reading update_effect's partial node data into its typed form: which values are taken, which are skipped.
#include "graph/effect_update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tessel {
namespace {

using nlohmann::json;

// A key added to or dropped from LIVE_NUMBER_KEYS fails here until the list below is changed to
// match, so the set of live keys cannot shift unnoticed.
TEST(EffectUpdate, HasOneSlotForEveryKeyAnEffectTakesLive) {
    // `lookaheadMs` is missing on purpose: a limiter's look-ahead only changes when it is built again.
    const std::set<std::string_view> expected = {
        "gainDb",     "leftGainDb", "rightGainDb", "thresholdDb",        "driveDb",        "ceilingDb",
        "releaseMs",  "ratio",      "attackMs",    "kneeDb",             "makeupDb",       "rangeDb",
        "holdMs",     "timeMs",     "feedback",    "mix",                "roomSize",       "damping",
        "width",      "attenuationLimitDb",        "postFilterBeta",     "minThreshDb",    "maxErbThreshDb",
        "maxDfThreshDb", "sensitivity",            "maxWidthMs",         "frequency"};
    const std::set<std::string_view> keys(LIVE_NUMBER_KEYS.begin(), LIVE_NUMBER_KEYS.end());
    EXPECT_EQ(keys, expected);
    // The set above folds duplicates together, so a key listed twice would still compare equal
    // there. Comparing the raw size with the 27 expected names is what catches the repeat.
    EXPECT_EQ(LIVE_NUMBER_KEYS.size(), expected.size()) << "a key shared by several effects has one slot";
}

struct ReadCase {
    const char* name;
    json data;
    std::function<void(EffectUpdate&)> expect;  // fills in what the read must give, starting from nothing
};

// A value of the wrong type is skipped on its own and the rest of the data is still read. In the
// plug-in case three of nine entries survive: "7", "+9" and "4294967295", the largest 32-bit
// number. The others fall out for a key that is negative, not a number, one too large, a bare "+"
// or empty, or, with "8", for a value that is text.
TEST(EffectUpdate, TakesEachValueOnlyWithItsJsonType) {
    const std::vector<ReadCase> cases = {
        {"null", nullptr, [](EffectUpdate&) {}},
        {"a number", 5, [](EffectUpdate&) {}},
        {"an array", json::array({1, 2}), [](EffectUpdate&) {}},
        {"text holding an object", "{\"gainDb\": 3}", [](EffectUpdate&) {}},
        {"an empty object", json::object(), [](EffectUpdate&) {}},
        {"only unknown keys", {{"volume", 3}, {"lookaheadMs", 5}}, [](EffectUpdate&) {}},
        {"unsigned, signed and floating numbers", {{"gainDb", 3u}, {"ratio", -2}, {"mix", 0.25}},
         [](EffectUpdate& u) {
             u.set_number("gainDb", 3.0f);
             u.set_number("ratio", -2.0f);
             u.set_number("mix", 0.25f);
         }},
        {"a number as text", {{"gainDb", "-6"}}, [](EffectUpdate&) {}},
        {"a bool where a number goes", {{"feedback", true}}, [](EffectUpdate&) {}},
        // A number no float holds is skipped, as an infinity would fill the audio with infinities and NaNs.
        {"beyond the float range", {{"ratio", 1e300}, {"thresholdDb", -1e300}, {"gainDb", 1e39}, {"mix", 0.5}},
         [](EffectUpdate& u) { u.set_number("mix", 0.5f); }},
        {"muted and bypassed as bools", {{"muted", true}, {"bypassed", false}},
         [](EffectUpdate& u) {
             u.muted = true;
             u.bypassed = false;
         }},
        {"muted and bypassed as numbers", {{"muted", 1}, {"bypassed", 0}}, [](EffectUpdate&) {}},
        {"one band", {{"gainsDb", {3}}}, [](EffectUpdate& u) { u.gains_db.emplace()[0] = 3.0f; }},
        {"a band that is text", {{"gainsDb", {1, "x", 2}}},
         [](EffectUpdate& u) {
             // The text entry keeps its place: 2 stays at index 2 instead of moving up, and index
             // 1 holds what a fresh emplace gives it.
             auto& bands = u.gains_db.emplace();
             bands[0] = 1.0f;
             bands[2] = 2.0f;
         }},
        {"eleven bands", {{"gainsDb", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}},
         [](EffectUpdate& u) {
             // The loop stops at the size of the band array, so list entries past its end must be
             // dropped without spoiling the ones before them.
             auto& bands = u.gains_db.emplace();
             for (std::size_t i = 0; i < bands.size(); ++i) bands[i] = static_cast<float>(i + 1);
         }},
        {"an empty band list", {{"gainsDb", json::array()}}, [](EffectUpdate& u) { u.gains_db.emplace(); }},
        {"bands that are not a list", {{"gainsDb", 3}}, [](EffectUpdate&) {}},
        {"a band beyond the float range", {{"gainsDb", {1e39, 2}}}, [](EffectUpdate& u) { u.gains_db.emplace()[1] = 2.0f; }},
        {"plug-in parameters", {{"pluginParams", {{"7", 0.25}, {"-1", 1}, {"abc", 2}, {"8", "text"}, {"+9", 0.5},
                                                  {"4294967296", 1}, {"4294967295", 3}, {"+", 1}, {"", 1}}}},
         // Ascending key text: "+9" sorts before "4294967295", which sorts before "7".
         [](EffectUpdate& u) { u.plugin_params = {{9, 0.5}, {4294967295u, 3.0}, {7, 0.25}}; }},
        {"plug-in parameters that are not an object", {{"pluginParams", {1, 2}}}, [](EffectUpdate&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EffectUpdate expected;
        // Each case starts from an empty update and sets only what the read must give. The whole
        // structs are then compared, so a value that was wrongly taken fails the case just as a
        // missing one does.
        c.expect(expected);
        const EffectUpdate read = read_effect_update(c.data);
        EXPECT_EQ(read, expected);
    }
}

TEST(EffectUpdate, NumbersAreFoundByTheirKey) {
    // Three ways to get no number follow: "ratio" has a slot but is not in the data, "lookaheadMs"
    // is in the data but has no slot, and "noSuchKey" is in neither. None of them may throw or
    // give a zero.
    const EffectUpdate update = read_effect_update(json{{"thresholdDb", -80}, {"lookaheadMs", 5}});
    EXPECT_EQ(update.number("thresholdDb"), -80.0f);
    EXPECT_EQ(update.number("ratio"), std::nullopt);
    EXPECT_EQ(update.number("lookaheadMs"), std::nullopt);
    EXPECT_EQ(update.number("noSuchKey"), std::nullopt);
}

}  // namespace
}  // namespace tessel
