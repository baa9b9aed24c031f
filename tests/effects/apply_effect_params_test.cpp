// Live parameter updates: conversions, clamps, skipped keys and plug-in parameter routing.
#include "effects/apply_effect_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "effects/build_effect.h"
#include "effects/effect_param_cells.h"
#include "effects/plugin_host.h"

namespace tessel {
namespace {

using nlohmann::json;

// Drives live parameter updates end to end: a node is built into an EffectHandleRegistry, a JSON
// object goes through read_effect_update and then apply_effect_params, and the node's atomic-style
// cells are loaded to see what arrived. The fixture supplies the registry and short ways to build
// a node and reach its typed handles. A node has to be registered under an id before an update can
// reach it. A recording plug-in host shows which plug-in parameters get through, and the last
// tests hold a live update and a fresh build with the same numbers to equal cell values.
class ApplyEffectParamsTest : public ::testing::Test {
protected:
    template <typename S>
    void build(const std::string& id, S data) {
        // Every fixture node gets the same trailing arguments, so tests differ only in their
        // settings and id.
        build_effect(EffectSettings{data}, id, 48000, false, true, 2, registry);
    }
    template <typename H>
    H& handles(const std::string& id) {
        // Both lookups throw on a mismatch: at() for an id that was never built, std::get for a
        // node holding another handle type. A wrong kind therefore fails the test instead of
        // reading a foreign cell.
        return std::get<H>(registry.param_handles.at(id));
    }
    // GoogleTest creates a new fixture object for each test, so ids can be reused between tests
    // without seeing earlier nodes.
    EffectHandleRegistry registry;
};

TEST_F(ApplyEffectParamsTest, GainConvertsDecibelsWithTheSilenceFloor) {
    build("g", GainData{0.0f, false});
    // -60 dB by the plain formula would be 10^(-60/20) = 0.001, but the floor includes -60 itself
    // and gives exactly 0.
    apply_effect_params(registry, "g", read_effect_update(json{{"gainDb", -60}}));
    EXPECT_EQ(handles<GainHandles>("g").gain->load(), 0.0f);
    // Just above the floor the plain conversion applies: 10^(-59.9/20) = 0.00101158.
    apply_effect_params(registry, "g", read_effect_update(json{{"gainDb", -59.9}}));
    EXPECT_NEAR(handles<GainHandles>("g").gain->load(), 0.00101158f, 1e-7f);
    // A string where a number belongs must leave the last good value in place, not reset the gain.
    apply_effect_params(registry, "g", read_effect_update(json{{"gainDb", "loud"}}));
    EXPECT_NEAR(handles<GainHandles>("g").gain->load(), 0.00101158f, 1e-7f);
}

TEST_F(ApplyEffectParamsTest, ThresholdMeansACeilingOnASaturatorAndRawDecibelsOnACompressor) {
    build("sat", SaturatorData{0.0f, 0.0f, false});
    build("comp", CompressorData{-18, 3, 10, 100, 6, 0, false});
    apply_effect_params(registry, "sat", read_effect_update(json{{"thresholdDb", -80}}));
    apply_effect_params(registry, "comp", read_effect_update(json{{"thresholdDb", -80}}));
    // Plain conversion of -80 dB would give 1e-4. The expected 1e-6 shows that the ceiling has a
    // small positive lower bound and does not become 0, whereas the compressor keeps the same key
    // in decibels.
    EXPECT_EQ(handles<SaturatorHandles>("sat").ceiling->load(), 1e-6f);
    EXPECT_EQ(handles<CompressorHandles>("comp").threshold_db->load(), -80.0f);
}

TEST_F(ApplyEffectParamsTest, EqArraysChangeOnlyTheNumbersTheyHold) {
    build("eq", EqData{});
    // An array shorter than the band list touches only the leading bands; band 1 keeps its built
    // value of 0.
    apply_effect_params(registry, "eq", read_effect_update(json{{"gainsDb", {3}}}));
    EXPECT_EQ(handles<EqHandles>("eq").band_gains_db[0]->load(), 3.0f);
    EXPECT_EQ(handles<EqHandles>("eq").band_gains_db[1]->load(), 0.0f);
    // The bad entry is skipped in place: 2 still goes to band 2 and does not slide into band 1.
    apply_effect_params(registry, "eq", read_effect_update(json{{"gainsDb", {1, "x", 2}}}));
    EXPECT_EQ(handles<EqHandles>("eq").band_gains_db[0]->load(), 1.0f);
    EXPECT_EQ(handles<EqHandles>("eq").band_gains_db[1]->load(), 0.0f);
    EXPECT_EQ(handles<EqHandles>("eq").band_gains_db[2]->load(), 2.0f);
    // Eleven values are sent to check that a longer array is tolerated; the tenth value lands at
    // index 9.
    apply_effect_params(registry, "eq", read_effect_update(json{{"gainsDb", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}}));
    EXPECT_EQ(handles<EqHandles>("eq").band_gains_db[9]->load(), 10.0f);
}

struct ClampCase {
    const char* name;
    EffectSettings settings;
    json data;
    // Handle types differ from case to case, so each case brings its own reader, which hides the
    // type behind a plain float.
    std::function<float(EffectHandleRegistry&)> read;
    float expected;
};

TEST_F(ApplyEffectParamsTest, ClampsEachKindAsItsCellsExpect) {
// The lambda captures nothing and looks up the fixed id "n", so the loop below must build its node
// under that id.
#define CELL(H, member) [](EffectHandleRegistry& r) { return std::get<H>(r.param_handles.at("n")).member->load(); }
    // The same key can have different limits by kind: a ratio of 20 stays 20 on a compressor but
    // becomes 12 on a de-esser, while 0.5 is raised to 1 on both.
    const std::vector<ClampCase> cases = {
        {"compressor ratio 0.5", {CompressorData{-18, 3, 10, 100, 6, 0, false}}, {{"ratio", 0.5}},
         CELL(CompressorHandles, ratio), 1.0f},
        {"compressor ratio 20", {CompressorData{-18, 3, 10, 100, 6, 0, false}}, {{"ratio", 20}},
         CELL(CompressorHandles, ratio), 20.0f},
        {"de-esser ratio 0.5", {DeEsserData{6500, -30, 4, false}}, {{"ratio", 0.5}},
         CELL(DeEsserHandles, ratio), 1.0f},
        {"de-esser ratio 20", {DeEsserData{6500, -30, 4, false}}, {{"ratio", 20}},
         CELL(DeEsserHandles, ratio), 12.0f},
        {"de-esser frequency 500", {DeEsserData{6500, -30, 4, false}}, {{"frequency", 500}},
         CELL(DeEsserHandles, frequency), 2000.0f},
        {"delay feedback 1.2", {DelayData{250, 0.4f, 0.35f, false}}, {{"feedback", 1.2}},
         CELL(DelayHandles, feedback), 0.95f},
        {"declick width 0.1", {DeclickData{0.5f, 2, false}}, {{"maxWidthMs", 0.1}},
         CELL(DeclickHandles, max_width_ms), 0.3f},
        {"gate range +6", {NoiseGateData{-40, -40, 1, 50, 200, false}}, {{"rangeDb", 6}},
         CELL(NoiseGateHandles, range_db), 0.0f},
        {"limiter release 0", {LimiterData{-0.3f, 5, 50, false}}, {{"releaseMs", 0}},
         CELL(LimiterHandles, release_ms), 0.1f},
        {"reverb width 2", {ReverbData{0.5f, 0.5f, 1, 0.33f, false}}, {{"width", 2}},
         CELL(ReverbHandles, width), 1.0f},
        {"suppressor limit -5", {NoiseSuppressorData{100, 0, -10, 30, 20, false}}, {{"attenuationLimitDb", -5}},
         CELL(NoiseSuppressorHandles, attenuation_limit_db), 0.0f},
        {"gain sent to a compressor", {CompressorData{-18, 3, 10, 100, 6, 0, false}}, {{"gainDb", 6}},
         CELL(CompressorHandles, makeup_db), 0.0f},
        // A number no float holds leaves the cell as it was: an infinite gain would make the output non-finite.
        {"ratio beyond the float range", {CompressorData{-18, 3, 10, 100, 6, 0, false}}, {{"ratio", 1e300}},
         CELL(CompressorHandles, ratio), 3.0f},
        {"gain beyond the float range", {GainData{0, false}}, {{"gainDb", 1e39}}, CELL(GainHandles, gain), 1.0f},
    };
    for (const auto& c : cases) {
        // A fresh registry for each case keeps the shared id "n" from carrying cells over from the
        // case before.
        EffectHandleRegistry r;
        build_effect(c.settings, "n", 48000, false, true, 2, r);
        apply_effect_params(r, "n", read_effect_update(c.data));
        EXPECT_EQ(c.read(r), c.expected) << c.name;
    }
#undef CELL
}

TEST_F(ApplyEffectParamsTest, MutedMustBeABool) {
    build("m", MuteData{false, false});
    // The number 1 does not count as true, so the cell keeps the false it was built with.
    apply_effect_params(registry, "m", read_effect_update(json{{"muted", 1}}));
    EXPECT_FALSE(handles<MuteHandles>("m").muted->load());
    apply_effect_params(registry, "m", read_effect_update(json{{"muted", true}}));
    EXPECT_TRUE(handles<MuteHandles>("m").muted->load());
}

TEST_F(ApplyEffectParamsTest, BypassReachesNodesWithoutHandlesAndUnknownNodesAreIgnored) {
    build("meter", LevelMeterData{});
    apply_effect_params(registry, "meter", read_effect_update(json{{"bypassed", true}}));
    EXPECT_TRUE(registry.bypass.at("meter")->load());
    // An update for an unknown id must neither throw nor create an entry, as the check on
    // param_handles below confirms.
    apply_effect_params(registry, "nobody", read_effect_update(json{{"bypassed", true}, {"gainDb", 3}}));
    // A JSON array has no keys to read, so it must pass as an empty update and leave the earlier
    // bypass set.
    apply_effect_params(registry, "meter", read_effect_update(json::array({1, 2})));
    EXPECT_FALSE(registry.param_handles.contains("nobody"));
    EXPECT_TRUE(registry.bypass.at("meter")->load());
}

// A plug-in host that records what reaches the ring and the backend.
class RecordingHost : public PluginHost {
public:
    // The pointer really refers to an int, so nothing may read it as a ParamRing;
    // push_param_change ignores its ring argument. The deleter casts back to int so that the
    // delete matches the new.
    std::shared_ptr<ParamRing> new_param_ring() override { return std::shared_ptr<ParamRing>(reinterpret_cast<ParamRing*>(new int(0)), [](ParamRing* p) { delete reinterpret_cast<int*>(p); }); }
    void push_param_change(ParamRing&, std::uint32_t id, double value) override { ring.emplace_back(id, value); }
    bool set_backend_parameter(const std::string& node_id, std::uint32_t id, double value) override {
        // Refusing other ids means that a value in the backend list also proves the right node id
        // was passed.
        if (node_id != "plug") return false;
        backend.emplace_back(id, value);
        return true;
    }
    PluginLoadResult load_plugin_instance(PluginFormat, const PluginCreateRequest&) override {
        return std::string("not loadable here");
    }
    void unload_plugin_instance(const std::string&) override {}
    // Pairs are kept in call order, so a comparison checks order and count as well as values.
    std::vector<std::pair<std::uint32_t, double>> ring, backend;
};

TEST_F(ApplyEffectParamsTest, PluginParamsTakeOnlyValidKeysAndNumbers) {
    RecordingHost host;
    // The handles are put in the registry by hand, since this host's load function returns only a
    // message.
    registry.param_handles.emplace("plug", PluginHandles{host.new_param_ring()});
    apply_effect_params(registry, "plug",
                        read_effect_update(json{{"pluginParams", {{"7", 0.25}, {"-1", 1}, {"abc", 2}, {"8", "text"}, {"+9", 0.5}, {"4294967296", 1}, {"+", 1}}}}),
                        &host);
    // Members come in ascending key order: "+9" sorts before "7".
    const std::vector<std::pair<std::uint32_t, double>> expected = {{9, 0.5}, {7, 0.25}};
    // The exact match also proves that the other five members were dropped. 4294967296 is 2^32,
    // one more than a 32-bit id can hold; "+" has no digits, and "8" is a valid key with a text
    // value.
    EXPECT_EQ(host.ring, expected);
    EXPECT_EQ(host.backend, expected);
}

// Each live cell's value, in table order.
template <typename H>
std::vector<float> live_values(H& handles) {
    std::vector<float> out;
    for_each_live_cell(handles, [&](const auto&, const ParamCellPtr& cell) { out.push_back(cell->load()); });
    return out;
}

// A node built with every number parameter at `x`, and one built with defaults and then updated live to `x`.
template <typename H>
void expect_update_matches_rebuild(float x) {
    using R = typename HandleCells<H>::Record;
    EffectHandleRegistry registry;
    R record{};
    json update = json::object();
    // One table walk fills both the record and the JSON, so a number parameter added to the table
    // is covered here without further changes.
    for (const auto& param : EffectParams<R>::numbers) {
        record.*param.member = x;
        // JSON holds the float as a double, which represents it exactly, so any difference found
        // later comes from the conversion or clamping and not from the transport.
        update[std::string(param.key)] = x;
    }
    build_effect(EffectSettings{record}, "rebuilt", 48000, false, true, 2, registry);
    build_effect(EffectSettings{R{}}, "updated", 48000, false, true, 2, registry);
    apply_effect_params(registry, "updated", read_effect_update(update));
    // The comparison is exact, so a clamp applied on only one of the two paths shows up as a
    // mismatch.
    EXPECT_EQ(live_values(std::get<H>(registry.param_handles.at("rebuilt"))),
              live_values(std::get<H>(registry.param_handles.at("updated"))));
}

TEST(EffectParamTables, ALiveUpdateAndARebuildHoldTheSameValues) {
    // The values fall on both sides of several limits: -100 is under the gain floor, 0.97 is over
    // the 0.95 feedback cap yet under 1, and 20 is over the de-esser's ratio cap of 12.
    for (const float x : {-100.0f, -0.5f, 0.0f, 0.5f, 0.97f, 1.5f, 20.0f}) {
        // The helper's checks are shared by all kinds, so the trace adds the value of x to a
        // failure message.
        SCOPED_TRACE(x);
        expect_update_matches_rebuild<GainHandles>(x);
        expect_update_matches_rebuild<ChannelBalanceHandles>(x);
        expect_update_matches_rebuild<SaturatorHandles>(x);
        expect_update_matches_rebuild<LimiterHandles>(x);
        expect_update_matches_rebuild<CompressorHandles>(x);
        expect_update_matches_rebuild<NoiseGateHandles>(x);
        expect_update_matches_rebuild<DelayHandles>(x);
        expect_update_matches_rebuild<ReverbHandles>(x);
        expect_update_matches_rebuild<NoiseSuppressorHandles>(x);
        expect_update_matches_rebuild<DeclickHandles>(x);
        expect_update_matches_rebuild<DeEsserHandles>(x);
    }
}

// The noise suppressor's attenuation limit was kept at 0 dB or more by a live update but not by a build.
TEST(EffectParamTables, ANegativeAttenuationLimitIsRaisedToZeroWhenBuiltToo) {
    EffectHandleRegistry registry;
    NoiseSuppressorData data;
    // No update follows, so the build alone has to turn -12 into 0.
    data.attenuation_limit_db = -12.0f;
    build_effect(EffectSettings{data}, "ns", 48000, false, true, 2, registry);
    EXPECT_EQ(std::get<NoiseSuppressorHandles>(registry.param_handles.at("ns")).attenuation_limit_db->load(), 0.0f);
}

}  // namespace
}  // namespace tessel
