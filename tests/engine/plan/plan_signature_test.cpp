// Tests of plan signatures and the graph selections and node ownership they share with the planner.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/plan/plan_signature.h"
#include "engine/plan/planning_functions.h"
#include "engine/graph_builder.h"

namespace tessel {
namespace {

using namespace test;

// Checks how a graph is split among its outputs: which output's plan computes a node, who else
// reads or recomputes it, when the monitor is needed, and which edits change an output's
// signature. The tests build small graphs by hand, pass them to the planning functions and compare
// the ids, owner maps or signatures that come back. Ownership depends on the kind of output and on
// graph order, so the order in the output lists is part of several tests. Signature tests compute
// one signature per output id before and after an edit and compare the two. No state passes from
// one test to another; each builds its own graph.
std::string monitor_id() { return std::string(MONITOR_OUTPUT_ID); }

// mic -> g1 -> limiter -> spk; mic -> rec; g1 -> meter; spare -> other
RuntimeGraph sample_graph() {
    RuntimeGraph g;
    g.inputs = {mic("mic", "Mic A"), mic("spare", "Mic B")};
    // Later tests edit this graph by position, so the order here is fixed: node 0 is g1, 1 the
    // limiter, 2 the meter, 3 g2, while edge 0 is mic to g1 and output 1 the recorder. Add new
    // elements at the end.
    g.nodes = {gain("g1", -3.0f), limiter("lim", 5.0f), level_meter("meter"), gain("g2")};
    g.outputs = {speaker("spk", "Speakers"), recorder("rec", "/tmp/a.wav"), speaker("other", "Other")};
    g.edges = {edge("mic", "g1"), edge("g1", "lim"), edge("lim", "spk"), edge("mic", "rec"),
               edge("g1", "meter"), edge("spare", "g2"), edge("g2", "other")};
    return g;
}

TEST(ChannelHandle, AcceptsChannelAndPairHandlesOnly) {
    // The longest number here is 2^64 - 1, the largest a 64-bit index can hold. The reject list
    // has the next number up, so overflow must be refused and not wrapped to zero. One leading
    // plus is accepted.
    for (const char* yes : {"ch1", "ch+2", "st10", "st3", "ch18446744073709551615"}) EXPECT_TRUE(is_channel_handle(yes)) << yes;
    for (const char* no : {"ch", "ch-1", "chx", "ch3x", "sidechain", "st", "ch+", "ch++1", "Ch1", "ch18446744073709551616", ""})
        EXPECT_FALSE(is_channel_handle(no)) << no;
}

TEST(Selections, HandlesLeavingANode) {
    RuntimeGraph g;
    // Four edges leave a, but the one to e has no source handle and adds nothing to either list.
    // Repeated handles are kept, one per edge, and the channel list drops sidechain because it is
    // not a channel handle.
    g.edges = {edge("a", "b", "ch1"), edge("a", "c", "ch1"), edge("a", "d", "sidechain"), edge("a", "e")};
    EXPECT_EQ(outgoing_source_handles(g, "a"), (std::vector<std::string>{"ch1", "ch1", "sidechain"}));
    EXPECT_EQ(outgoing_channel_handles(g, "a"), (std::vector<std::string>{"ch1", "ch1"}));
    // Node e has only an incoming edge, and the handles of that side do not count.
    EXPECT_TRUE(outgoing_source_handles(g, "e").empty());
}

TEST(Ownership, FirstOutputOwnsASharedNodeAndLaterOutputsStopThere) {
    RuntimeGraph g;
    g.inputs = {mic("mic", "M")};
    g.nodes = {gain("g")};
    g.outputs = {recorder("r1", "/1.wav"), recorder("r2", "/2.wav")};
    g.edges = {edge("mic", "g"), edge("g", "r1"), edge("g", "r2")};
    auto own = assign_node_owners(g, false);
    EXPECT_EQ(own.node_owners.at("g"), "r1");
    EXPECT_EQ(own.node_owners.at("mic"), "r1");  // r2's walk stopped at g
    EXPECT_EQ(own.node_sharers.at("g"), (std::vector<std::string>{"r2"}));
    // The set holds the owner as well as the reader, since both ends of a tap take part in the
    // sharing.
    EXPECT_EQ(collect_sharing_outputs(own), (std::set<std::string, std::less<>>{"r1", "r2"}));
}

// Two speakers never wait on each other's device: a node the first owns the second computes in its own plan (and
// walks on to what feeds it). An analysis or plug-in node has one instance, so the monitor owns it on the wall clock;
// both speakers compute an analysis node (and what feeds it) as an unmetered pass and read a plug-in from the
// monitor's tap. Without the monitor the first speaker keeps such a node and the second reads its tap.
TEST(Ownership, ASpeakerComputesWhatItSharesWithAnotherSpeakerItself) {
    // The roles differ in where the result shows: Computes leaves no sharing entry, Passes fills
    // node_passers, and Reads fills node_sharers.
    enum class Role { Computes, Passes, Reads };
    struct Case {
        const char* name;
        RuntimeEffectNode shared;
        bool monitor;
        const char* owner;
        Role role;  // of both speakers, or of s2 when s1 owns the node
    };
    const EffectSettings plugin{EffectSettings::Plugin{}};
    const std::string monitor(MONITOR_OUTPUT_ID);
    const Case cases[] = {
        {"gain", gain("g"), true, "s1", Role::Computes},
        {"limiter", limiter("g", 5.0f), true, "s1", Role::Computes},
        {"level meter", level_meter("g"), true, MONITOR_OUTPUT_ID.data(), Role::Passes},
        {"loudness meter", RuntimeEffectNode{"g", EffectSettings{EffectSettings::LufsMeter{}}}, true,
         MONITOR_OUTPUT_ID.data(), Role::Passes},
        {"plug-in", RuntimeEffectNode{"g", plugin}, true, MONITOR_OUTPUT_ID.data(), Role::Reads},
        {"level meter without the monitor", level_meter("g"), false, "s1", Role::Reads},
        {"plug-in without the monitor", RuntimeEffectNode{"g", plugin}, false, "s1", Role::Reads},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeGraph g;
        g.inputs = {mic("mic", "M")};
        // The extra gain in front of the shared node shows how far a walk goes: a speaker that
        // computes g itself must also go on through pre to the mic, while one that reads a tap
        // stops at g.
        g.nodes = {gain("pre"), c.shared};
        g.outputs = {speaker("s1", "A"), speaker("s2", "B")};
        g.edges = {edge("mic", "pre"), edge("pre", "g"), edge("g", "s1"), edge("g", "s2")};
        auto own = assign_node_owners(g, c.monitor);
        EXPECT_EQ(own.node_owners.at("g"), c.owner);
        EXPECT_EQ(own.node_owners.at("pre"), c.owner);  // the owner computes what feeds the node
        const auto sharing = collect_sharing_outputs(own);
        // One side is a std::string, so this compares the text and not two character pointers.
        const bool by_monitor = c.owner == monitor;
        // When the monitor owns the node, both speakers depend on it. When s1 owns it, s2 is the
        // one left.
        const std::vector<std::string> readers = by_monitor ? std::vector<std::string>{"s1", "s2"}
                                                            : std::vector<std::string>{"s2"};
        switch (c.role) {
            case Role::Computes:
                EXPECT_TRUE(sharing.empty());
                // An effect node keeps its first owner, but an input goes to the last walk that
                // reaches it. With s1 walking first, mic ends with s2 while g and pre stay with
                // s1.
                EXPECT_EQ(own.node_owners.at("mic"), "s2");  // s2 walked on through g and pre
                break;
            case Role::Passes:
                EXPECT_FALSE(own.node_sharers.contains("g"));
                EXPECT_EQ(own.node_passers.at("g"), readers);
                EXPECT_EQ(own.node_owners.at("mic"), "s2");
                // Gives the same passes seen from one output: the nodes it computes unmetered. The
                // owner has none, as the monitor check below shows.
                EXPECT_EQ(pass_through_nodes(own, "s1"), (std::set<std::string, std::less<>>{"g"}));
                EXPECT_TRUE(pass_through_nodes(own, monitor).empty());
                // Passing a node counts as sharing, although no tap is read: the owner and both
                // speakers are in the set.
                EXPECT_EQ(sharing, (std::set<std::string, std::less<>>{monitor, "s1", "s2"}));
                break;
            case Role::Reads:
                EXPECT_EQ(own.node_sharers.at("g"), readers);
                EXPECT_TRUE(own.node_passers.empty());
                // The readers plus the one owner: 2 + 1 = 3 with the monitor, 1 + 1 = 2 when s1
                // owns the node.
                EXPECT_EQ(sharing.size(), readers.size() + 1);
                break;
        }
    }
}

// The monitor claims only what two speakers reach, and nothing an output on the wall clock owns: a meter that
// one speaker reaches stays with it, and one a recorder reaches is computed by the recorder and read by the rest.
TEST(Ownership, TheMonitorClaimsOnlyWhatTwoSpeakersContendFor) {
    RuntimeGraph g;
    g.inputs = {mic("mic", "M")};
    g.nodes = {level_meter("alone"), level_meter("recorded"), RuntimeEffectNode{"p", EffectSettings{EffectSettings::Plugin{}}}};
    // The recorder stands last on purpose. It still gets p and the meter in front of it, so its
    // claim comes from its kind and not from its position.
    g.outputs = {speaker("s1", "A"), speaker("s2", "B"), recorder("r", "/r.wav")};
    g.edges = {edge("mic", "alone"), edge("alone", "s1"), edge("mic", "recorded"), edge("recorded", "p"),
               edge("p", "s1"), edge("p", "s2"), edge("p", "r")};
    auto own = assign_node_owners(g, true);
    EXPECT_EQ(own.node_owners.at("alone"), "s1");
    EXPECT_EQ(own.node_owners.at("p"), "r");
    EXPECT_EQ(own.node_owners.at("recorded"), "r");
    // Both speakers stop at p and never get to the meter behind it, which is why that meter lists
    // the monitor as its one sharer further down.
    EXPECT_EQ(own.node_sharers.at("p"), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_TRUE(own.node_passers.empty());
    // The monitor reads both meters from their owners' taps.
    EXPECT_EQ(own.node_sharers.at("alone"), (std::vector<std::string>{monitor_id()}));
    EXPECT_EQ(own.node_sharers.at("recorded"), (std::vector<std::string>{monitor_id()}));
}

// A plug-in two speakers share starts the monitor's plan even in a graph without meters.
TEST(Monitor, WantedForAPluginTwoSpeakersShare) {
    RuntimeGraph g;
    g.inputs = {mic("mic", "M")};
    g.nodes = {RuntimeEffectNode{"p", EffectSettings{EffectSettings::Plugin{}}}};
    g.outputs = {speaker("s1", "A")};
    g.edges = {edge("mic", "p"), edge("p", "s1")};
    // With one speaker there is no contention: the plug-in can live in that speaker's plan, and
    // the graph has no meter to call for the monitor.
    EXPECT_FALSE(graph_needs_monitor(g));
    g.outputs.push_back(speaker("s2", "B"));
    g.edges.push_back(edge("p", "s2"));
    EXPECT_TRUE(graph_needs_monitor(g));
    EXPECT_EQ(monitor_seed_ids(g), (std::vector<std::string>{"p"}));
    // The plug-in is the one node in the monitor's region. The mic that feeds it is listed under
    // inputs and does not count here.
    EXPECT_TRUE(compute_plan_signature(g, MONITOR_OUTPUT_ID).nodes.size() == 1);
    g.outputs.push_back(recorder("r", "/r.wav"));
    g.edges.push_back(edge("p", "r"));
    EXPECT_FALSE(graph_needs_monitor(g));  // the recorder computes it
}

// A node a speaker shares with an output on the wall clock is computed by that output whatever the graph order, so
// a stalled speaker cannot hold it back; among outputs of one kind the first in graph order owns it.
TEST(Ownership, AnOutputOnTheWallClockOwnsWhatItSharesWithASpeaker) {
    struct Case {
        const char* name;
        std::vector<RuntimeOutput> outputs;
        const char* owner;
        const char* sharer;
    };
    // The first two cases hold the same outputs in reverse order and expect the same owner. The
    // last has two outputs of one kind, where order decides.
    const std::vector<Case> cases{
        {"speaker then recorder", {speaker("s", "A"), recorder("r", "/r.wav")}, "r", "s"},
        {"recorder then speaker", {recorder("r", "/r.wav"), speaker("s", "A")}, "r", "s"},
        {"speaker then network sender", {speaker("s", "A"), net_sender("n")}, "n", "s"},
        {"two recorders", {recorder("r1", "/1.wav"), recorder("r2", "/2.wav")}, "r1", "r2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeGraph g;
        g.inputs = {mic("mic", "M")};
        g.nodes = {gain("g")};
        g.outputs = c.outputs;
        g.edges = {edge("mic", "g"), edge("g", c.outputs[0].id), edge("g", c.outputs[1].id)};
        auto own = assign_node_owners(g, false);
        EXPECT_EQ(own.node_owners.at("g"), c.owner);
        EXPECT_EQ(own.node_sharers.at("g"), (std::vector<std::string>{c.sharer}));
    }
}

TEST(Ownership, InputFeedingTwoOutputsDirectlyIsOwnedByTheLaterAndSharesNothing) {
    RuntimeGraph g;
    g.inputs = {mic("mic", "M")};
    g.outputs = {speaker("s1", "A"), speaker("s2", "B")};
    // With no effect node in between there is nothing to tap. Both walks reach the mic, the later
    // one replaces the owner entry, and no sharer is recorded.
    g.edges = {edge("mic", "s1"), edge("mic", "s2")};
    auto own = assign_node_owners(g, false);
    EXPECT_EQ(own.node_owners.at("mic"), "s2");
    EXPECT_TRUE(collect_sharing_outputs(own).empty());
}

TEST(Ownership, TwoPathsToAnOwnedNodeListTheSharerTwice) {
    RuntimeGraph g;
    g.nodes = {gain("g"), gain("a"), gain("b")};
    g.outputs = {recorder("r", "/r.wav"), speaker("s2", "B")};
    // The walk from s2 arrives at g twice, through a and through b, and each arrival adds an
    // entry. Code that needs distinct outputs has to remove duplicates, as the set from
    // collect_sharing_outputs does.
    g.edges = {edge("g", "r"), edge("g", "a"), edge("g", "b"), edge("a", "s2"), edge("b", "s2")};
    auto own = assign_node_owners(g, false);
    EXPECT_EQ(own.node_sharers.at("g"), (std::vector<std::string>{"s2", "s2"}));
}

TEST(Ownership, MonitorOwnsAnIsolatedMeterAndSharesAMeterAnOutputReaches) {
    auto g = sample_graph();
    g.nodes.push_back(level_meter("lonely"));
    g.nodes.push_back(gain("pre"));
    g.edges.push_back(edge("pre", "lonely"));
    // This edge puts the meter in the speaker's region, so the speaker computes it. Without it the
    // monitor would be the one output to claim the meter, as it does for the isolated one.
    g.edges.push_back(edge("meter", "spk"));
    auto own = assign_node_owners(g, true);
    EXPECT_EQ(own.node_owners.at("lonely"), MONITOR_OUTPUT_ID);
    EXPECT_EQ(own.node_owners.at("pre"), MONITOR_OUTPUT_ID);
    EXPECT_EQ(own.node_owners.at("meter"), "spk");
    EXPECT_EQ(own.node_sharers.at("meter"), (std::vector<std::string>{std::string(MONITOR_OUTPUT_ID)}));
}

TEST(Monitor, WantedWithoutOutputsOrWithAMeter) {
    RuntimeGraph empty;
    // A graph with no outputs at all still wants the monitor, even though it has no meter.
    EXPECT_TRUE(graph_needs_monitor(empty));
    auto g = sample_graph();
    EXPECT_TRUE(graph_needs_monitor(g));
    // The edge from g1 to the erased meter stays in the graph. The answer must come from the nodes
    // present, not from edges that name them.
    g.nodes.erase(std::find_if(g.nodes.begin(), g.nodes.end(), [](auto& n) { return n.id == "meter"; }));
    EXPECT_FALSE(graph_needs_monitor(g));
}

TEST(PlanSignature, CoversOnlyTheUpstreamRegionSorted) {
    auto sig = compute_plan_signature(sample_graph(), "spk");
    ASSERT_TRUE(sig.output.has_value());
    EXPECT_EQ(std::get<OutputSink::Speaker>(sig.output->value).device_id, "Speakers");
    // The size checks are ASSERTs because the next lines index into the vectors; a wrong size must
    // end the test before that. Only mic is listed, as the spare input feeds another output.
    ASSERT_EQ(sig.inputs.size(), 1u);
    EXPECT_EQ(sig.inputs[0].first, "mic");
    ASSERT_EQ(sig.nodes.size(), 2u);
    EXPECT_EQ(sig.nodes[0].first, "g1");
    EXPECT_EQ(sig.nodes[1].first, "lim");
    // g1 -> meter leaves the region; lim -> spk ends at the output.
    ASSERT_EQ(sig.edges.size(), 3u);
    EXPECT_EQ(sig.edges[0].source, "g1");
    EXPECT_EQ(sig.edges[1].source, "lim");
    EXPECT_EQ(sig.edges[2].source, "mic");
}

TEST(PlanSignature, OutputWithoutIncomingEdgesHoldsOnlyItsSettings) {
    RuntimeGraph g;
    g.inputs = {mic("mic", "M")};
    g.outputs = {speaker("s", "A")};
    auto sig = compute_plan_signature(g, "s");
    EXPECT_TRUE(sig.output.has_value());
    EXPECT_TRUE(sig.inputs.empty() && sig.nodes.empty() && sig.edges.empty());
}

TEST(PlanSignature, MonitorOfAGraphWithoutMetersIsEmptyAndUnknownIdHasNoOutput) {
    auto g = sample_graph();
    // Position 2 is the meter, which leaves the monitor nothing to start from.
    g.nodes.erase(g.nodes.begin() + 2);
    auto monitor = compute_plan_signature(g, MONITOR_OUTPUT_ID);
    EXPECT_FALSE(monitor.output.has_value());
    EXPECT_TRUE(monitor.inputs.empty() && monitor.nodes.empty() && monitor.edges.empty());
    auto unknown = compute_plan_signature(g, "nope");
    EXPECT_FALSE(unknown.output.has_value());
    EXPECT_FALSE(unknown == compute_plan_signature(g, "spk"));
}

// Changes that must never make any output re-plan.
TEST(PlanSignature, LiveValuesOrderAndEdgeIdentityLeaveEverySignatureEqual) {
    const auto base = sample_graph();
    // Each edit runs on a fresh copy of the base graph, so edits do not add up. The shuffle has a
    // fixed seed and therefore gives the same edge order on each run.
    std::vector<std::pair<const char*, std::function<void(RuntimeGraph&)>>> changes = {
        {"gain value", [](RuntimeGraph& g) { std::get<EffectSettings::Gain>(g.nodes[0].settings.value).gain_db = 6.0f; }},
        {"bypass", [](RuntimeGraph& g) { std::get<EffectSettings::Gain>(g.nodes[0].settings.value).bypassed = true; }},
        {"limiter ceiling", [](RuntimeGraph& g) { std::get<EffectSettings::Limiter>(g.nodes[1].settings.value).ceiling_db = -6.0f; }},
        {"input volume", [](RuntimeGraph& g) { g.inputs[0].volume = 0.25f; }},
        {"auto start", [](RuntimeGraph& g) { g.inputs[0].auto_start = false; }},
        {"node order", [](RuntimeGraph& g) { std::reverse(g.nodes.begin(), g.nodes.end()); }},
        {"edge order", [](RuntimeGraph& g) { std::shuffle(g.edges.begin(), g.edges.end(), std::mt19937(7)); }},
        {"input order", [](RuntimeGraph& g) { std::reverse(g.inputs.begin(), g.inputs.end()); }},
    };
    for (auto& [what, change] : changes) {
        auto changed = base;
        change(changed);
        // The monitor is written out as a literal here and must stay equal to MONITOR_OUTPUT_ID.
        // Otherwise this loop would compare two signatures of an unknown id and prove nothing
        // about the monitor.
        for (const char* out : {"spk", "rec", "other", "__monitor__"})
            EXPECT_TRUE(compute_plan_signature(base, out) == compute_plan_signature(changed, out)) << what << " / " << out;
    }
}

TEST(PlanSignature, PluginStateAndBypassAreLiveButItsIdentityIsNot) {
    EffectSettings::Plugin p{"fx", PluginFormat::Clap, "/p/a.clap", "com.a", false, std::string("c3RhdGU=")};
    auto changed = p;
    changed.bypassed = true;
    // State and bypass change together, and normalizing must remove both. The plug-in id is
    // changed afterwards on the same copy, so that id alone accounts for the inequality.
    changed.state = std::nullopt;
    EXPECT_EQ(normalize_effect_settings(EffectSettings{p}), normalize_effect_settings(EffectSettings{changed}));
    changed.plugin_id = "com.b";
    EXPECT_NE(normalize_effect_settings(EffectSettings{p}), normalize_effect_settings(EffectSettings{changed}));
}

TEST(PlanSignature, StructuralChangesReplanExactlyTheOutputsTheyFeed) {
    const auto base = sample_graph();
    struct Case {
        const char* what;
        std::function<void(RuntimeGraph&)> change;
        std::set<std::string> differing;
    };
    // Each set names the outputs downstream of the edit. Mic feeds spk, rec and, through g1, the
    // meter, so a new device changes those two and the monitor but not other. A handle on the edge
    // from mic to g1 leaves rec alone, because rec has its own edge from mic.
    std::vector<Case> cases = {
        {"look-ahead", [](RuntimeGraph& g) { std::get<EffectSettings::Limiter>(g.nodes[1].settings.value).lookahead_ms = 10.0f; }, {"spk"}},
        {"mic device", [](RuntimeGraph& g) { g.inputs[0].source = InputSource{InputSource::Microphone{"Mic C"}}; }, {"spk", "rec", "__monitor__"}},
        {"recording path", [](RuntimeGraph& g) { g.outputs[1] = recorder("rec", "/tmp/b.wav"); }, {"rec"}},
        {"new output from an upstream node", [](RuntimeGraph& g) {
             // The new edge leaves g1 towards an output outside the existing regions, so the set
             // of changed signatures is empty: adding a listener must not re-plan those already
             // running.
             g.outputs.push_back(speaker("new", "N"));
             g.edges.push_back(edge("g1", "new"));
         }, {}},
        {"handle", [](RuntimeGraph& g) { g.edges[0].source_handle = "ch1"; }, {"spk", "__monitor__"}},
        {"gain replaced by a limiter", [](RuntimeGraph& g) { g.nodes[3] = {"g2", limiter("x", 0.0f).settings}; }, {"other"}},
    };
    for (auto& c : cases) {
        auto changed = base;
        c.change(changed);
        for (const char* out : {"spk", "rec", "other", "__monitor__"}) {
            const bool differs = !(compute_plan_signature(base, out) == compute_plan_signature(changed, out));
            // Tests both directions: a listed output must differ, and an unlisted one must stay
            // equal.
            EXPECT_EQ(differs, c.differing.contains(out)) << c.what << " / " << out;
        }
    }
}

TEST(PlanSignature, SignatureOutlivesItsGraph) {
    // Declared outside the block so that the graph is destroyed before the comparison. A signature
    // that held pointers or views into the graph would dangle at that point.
    PlanSignature sig;
    {
        auto g = sample_graph();
        sig = compute_plan_signature(g, "spk");
    }
    EXPECT_EQ(sig, compute_plan_signature(sample_graph(), "spk"));
}

TEST(UpstreamWalk, ALongChainDoesNotExhaustTheStack) {
    RuntimeGraph g;
    g.inputs = {mic("mic", "M")};
    std::string prev = "mic";
    // Links mic to n0, n0 to n1 and so on up to n29999. A walk that called itself once per node
    // would need about 30000 nested frames.
    for (int i = 0; i < 30000; ++i) {
        std::string id = "n" + std::to_string(i);
        g.nodes.push_back(gain(id));
        g.edges.push_back(edge(prev, id));
        prev = id;
    }
    g.outputs = {speaker("s", "A")};
    g.edges.push_back(edge(prev, "s"));
    // 30000 gains plus the mic; the output where the walk starts is not counted.
    EXPECT_EQ(upstream_node_ids(g, "s").size(), 30001u);
    auto own = assign_node_owners(g, false);
    EXPECT_EQ(own.node_owners.size(), 30001u);
}

}  // namespace
}  // namespace tessel
