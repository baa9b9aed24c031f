// The page's shown-node list through the dispatcher and what the meter tick then sends: only the shown nodes'
// readings, every one of them, each exactly as it would be with every node shown.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "command_harness.h"
#include "engine/monitor/meter_tick.h"

namespace tessel {
namespace {

using nlohmann::json;
using commands::too_many_shown_nodes_text;
using test::CommandHarness;

// A compressor "comp" with a level row, its gain reduction and a scope; a level meter "lm"; a loudness meter
// "lufs"; a waveform "wave".
struct Taps {
    std::shared_ptr<LevelMeterTap> comp_level = new_level_meter("comp");
    std::shared_ptr<LevelMeterTap> lm = new_level_meter("lm");
    MeterReadouts readouts;
    Taps() {
        comp_level->channel_count = 1;
        lm->channel_count = 1;
        lm->peaks[0].store(0.8f);
        readouts.level = {comp_level, lm};
        readouts.loudness = {new_loudness_cells("lufs")};
        readouts.gain_reduction = {GainReductionTap{"comp", new_param_cell(0.5f)}};
        readouts.scopes = {new_scope_ring("comp", 48000, 4), new_scope_ring("wave", 48000, 4)};
    }
};

std::vector<std::string> sent(const test::RecordingSink& events) {
    std::vector<std::string> out;
    for (const auto& e : events.all()) out.push_back(e.name + " " + e.payload()["nodeId"].get<std::string>());
    return out;
}

json shown(std::vector<std::string> ids, bool every = false) { return {{"nodeIds", std::move(ids)}, {"everyNode", every}}; }

TEST(ShownMeters, TheTickSendsEveryReadingOfTheShownNodesAndNoOther) {
    struct Case {
        const char* name;
        json args;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> all = {"audio://meter comp", "audio://meter lm",  "audio://lufs lufs",
                                          "audio://gr comp",    "audio://scope comp", "audio://scope wave"};
    const Case cases[] = {
        {"one node with three kinds of reading", shown({"comp"}),
         {"audio://meter comp", "audio://gr comp", "audio://scope comp"}},
        {"two nodes, one not running", shown({"lufs", "wave", "gone"}), {"audio://lufs lufs", "audio://scope wave"}},
        {"no panel shown", shown({}), {}},
        {"every node", shown({"lm"}, true), all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandHarness harness;
        Taps taps;
        run_meter_tick_pass(harness.app, taps.readouts, harness.shown);
        EXPECT_EQ(sent(*harness.events), all);  // until the page first says, every node is shown
        harness.events->clear();
        EXPECT_EQ(harness.ok("show_meter_nodes", c.args), json(nullptr));
        run_meter_tick_pass(harness.app, taps.readouts, harness.shown);
        EXPECT_EQ(sent(*harness.events), c.expected);
    }
}

TEST(ShownMeters, AMeterShownLaterGetsTheReadingItWouldHaveHad) {
    CommandHarness harness;
    Taps taps;
    harness.ok("show_meter_nodes", shown({}));
    run_meter_tick_pass(harness.app, taps.readouts, harness.shown);
    run_meter_tick_pass(harness.app, taps.readouts, harness.shown);
    harness.ok("show_meter_nodes", shown({"lm"}));
    run_meter_tick_pass(harness.app, taps.readouts, harness.shown);
    const auto meters = harness.events->named("audio://meter");
    ASSERT_EQ(meters.size(), 1u);
    // Held 0.8, decayed on each of the two passes it was not shown, as on any pass.
    EXPECT_FLOAT_EQ(meters[0].payload()["peaks"][0].get<float>(), 0.8f * 0.85f * 0.85f);
}

TEST(ShownMeters, TheListIsBoundedAndARefusedOneChangesNothing) {
    CommandHarness harness;
    Taps taps;
    harness.ok("show_meter_nodes", shown({"lm"}));
    std::vector<std::string> many(MAX_SHOWN_NODES + 1, "x");
    for (std::size_t i = 0; i < many.size(); ++i) many[i] += std::to_string(i);
    EXPECT_EQ(harness.err("show_meter_nodes", shown(many)), too_many_shown_nodes_text());
    EXPECT_EQ(too_many_shown_nodes_text(), "show_meter_nodes: at most 4096 nodes");
    run_meter_tick_pass(harness.app, taps.readouts, harness.shown);
    EXPECT_EQ(sent(*harness.events), std::vector<std::string>{"audio://meter lm"});

    many.pop_back();
    many.back() = "lufs";
    harness.events->clear();
    EXPECT_EQ(harness.ok("show_meter_nodes", shown(many)), json(nullptr));
    run_meter_tick_pass(harness.app, taps.readouts, harness.shown);
    EXPECT_EQ(sent(*harness.events), std::vector<std::string>{"audio://lufs lufs"});
}

TEST(ShownMeters, ArgumentsAreDecodedLikeACatalogueCommand) {
    CommandHarness harness;
    EXPECT_EQ(harness.err("show_meter_nodes", json{{"nodeIds", json::array()}}),
              "invalid args `everyNode` for command `show_meter_nodes`: command show_meter_nodes missing required key "
              "everyNode");
    EXPECT_EQ(harness.err("show_meter_nodes", json{{"nodeIds", {1}}, {"everyNode", false}}).rfind(
                  "invalid args `nodeIds` for command `show_meter_nodes`: ", 0),
              0u);
    // Only the exact name: it is not a catalogue command to find by a near name.
    EXPECT_EQ(harness.err("Show_meter_nodes", shown({})), "Command Show_meter_nodes not found");
}

}  // namespace
}  // namespace tessel
