// Output planning: order and tie rules, latency compensation, channel counts, source steps and labels,
// selectors, delivery steps and failures.
#include "engine/plan/plan_output_dag.h"

#include <gtest/gtest.h>

#include "effects/effect_handle_registry.h"
#include "engine/plan_fixtures.h"
#include "engine/plan/source_steps.h"

namespace tessel {
namespace {

using test::GraphBuilder;
using test::PlanHarness;
using test::attached_selections;

// A planner error is added to the test output as readable text. EXPECT is used because ASSERT
// can't return from a function that has a result.
PlanBuild plan_ok(PlanHarness& /*h*/, PlanRequest r) {
    auto result = plan_output_dag(std::move(r));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    return std::move(*result);
}

// std::get throws when the step is of another kind, so these two accessors also check that a node
// or a ring source stands at that index.
const NodeStep& node_at(const PlanBuild& b, std::size_t i) { return std::get<NodeStep>(b.plan.steps[i]); }
const RingSource& ring_at(const PlanBuild& b, std::size_t i) { return std::get<RingSource>(b.plan.steps[i]); }

// A diamond: `a` feeds `b` and `c`, and both feed the output. It shows step order, feed order and
// latency in one plan.
TEST(PlanOutputDag, OrdersDeterministicallyAndCompensatesLatency) {
    PlanHarness h;
    h.graph = GraphBuilder().mic("a").node("b").node("c").speaker("out")
                  .edge("a", "b").edge("a", "c").edge("b", "out").edge("c", "out").graph;
    // The path through `c` comes out 64 frames late, so the path through `b` has to be held back
    // by the same amount before the two are summed.
    h.effects.latency["c"] = 64;
    auto b = plan_ok(h, h.request("out"));
    ASSERT_EQ(b.plan.steps.size(), 3u);
    EXPECT_EQ(ring_at(b, 0).label, "mic:USB Mic@48000->48000 out=out");
    // Both nodes are ready once `a` is placed, and the greater id goes first: `c` is step 1 and
    // `b` step 2.
    EXPECT_EQ(b.node_index.at("c").step, 1u);
    EXPECT_EQ(b.node_index.at("b").step, 2u);
    ASSERT_EQ(b.plan.output_feeds.size(), 2u);
    // Feeds follow the order of the edges and not of the steps: `b` was connected first and is
    // feed 0, although its step is the later one.
    EXPECT_EQ(b.plan.output_feeds[0].source_step, 2u);
    ASSERT_TRUE(b.plan.output_feeds[0].delay);
    // The delay line holds samples: 64 frames * 2 channels = 128. The feed from `c` is already the
    // latest and gets no delay.
    EXPECT_EQ(b.plan.output_feeds[0].delay->ring.size(), 64u * 2);
    EXPECT_EQ(b.plan.output_feeds[1].source_step, 1u);
    EXPECT_FALSE(b.plan.output_feeds[1].delay);
    EXPECT_EQ(b.plan.latency_frames, 64u);
    EXPECT_EQ(b.output_probe.name, "out=out");
    EXPECT_EQ(b.plan.channels, 2u);
    // Two nodes read `a`, but the plan opens a single capture ring for it.
    EXPECT_EQ(h.producers.size(), 1u);
    EXPECT_EQ(h.producers[0].first, "a");
}

TEST(PlanOutputDag, TiesTakeTheGreatestIdFirst) {
    PlanHarness h;
    h.graph = GraphBuilder().mic("in1").mic("in2").speaker("out").edge("in1", "out").edge("in2", "out").graph;
    auto b = plan_ok(h, h.request("out"));
    // Both inputs use the same device name, so their labels are equal; the node ids in the probes
    // are what shows that in2 comes before in1.
    EXPECT_EQ(ring_at(b, 0).label, "mic:USB Mic@48000->48000 out=out");
    EXPECT_EQ(b.source_probes[0].node_id, "in2");
    EXPECT_EQ(b.source_probes[1].node_id, "in1");
}

TEST(PlanOutputDag, EmptyOutputAndCycle) {
    PlanHarness h;
    h.graph = GraphBuilder().node("x").node("y").speaker("spk").speaker("idle")
                  .edge("x", "y").edge("y", "x").edge("y", "spk").graph;
    // An output without edges is no error. It gets a plan with no steps and no feeds.
    auto idle = plan_ok(h, h.request("idle"));
    EXPECT_TRUE(idle.plan.steps.empty());
    EXPECT_TRUE(idle.plan.output_feeds.empty());
    // `x` and `y` wait for each other, so no order exists. The planner reports this as an error
    // that names the output. The idle speaker in the same graph was planned without trouble, since
    // the cycle doesn't lead to it.
    auto cyc = plan_output_dag(h.request("spk"));
    ASSERT_FALSE(cyc);
    EXPECT_EQ(cyc.error().display(), "invalid graph: internal: topo sort failed for output spk");
    // A request without an output id asks for the monitor's plan, which needs an analysis node to
    // start from. The meter hangs on the cycle, so the same failure appears with <monitor> as the
    // name. text() leaves out the "invalid graph: " prefix that display() adds.
    h.graph.nodes.push_back({"m", test::level_meter_settings()});
    h.graph.edges.push_back({"x", "m", {}, {}, false});
    auto mon = plan_output_dag(h.request(std::nullopt));
    ASSERT_FALSE(mon);
    EXPECT_EQ(mon.error().text(), "internal: topo sort failed for output <monitor>");
}

// A node is as wide as the highest channel its edges name, and at least stereo. "ch4" on the way
// out gives 4, plain edges give 2, inputs into ch1 and ch3 give 3, and "st5" is the pair of
// channels 5 and 6 and gives 6.
TEST(PlanOutputDag, NodeChannelCounts) {
    PlanHarness h;
    h.graph = GraphBuilder()
                  .input("m1", InputSource::Microphone{"a"})
                  .input("m2", InputSource::Microphone{"b"})
                  .node("four").node("two").node("three").node("six").speaker("out")
                  .edge("four", "out", "ch4")
                  .edge("two", "out")
                  .edge("m1", "three", {}, "ch1").edge("m2", "three", {}, "ch3").edge("three", "out")
                  .edge("m1", "six", {}, "st5").edge("six", "out")
                  .graph;
    auto r = h.request("out");
    // With mono inputs the widths of `three` and `six` can come from the target handles alone, not
    // from the width of the source.
    r.input_channels["m1"] = 1;
    r.input_channels["m2"] = 1;
    auto b = plan_ok(h, std::move(r));
    EXPECT_EQ(b.node_index.at("four").channels, 4u);
    EXPECT_EQ(b.node_index.at("two").channels, 2u);
    EXPECT_EQ(b.node_index.at("three").channels, 3u);
    EXPECT_EQ(b.node_index.at("six").channels, 6u);
    // Processors work on stereo pairs: six channels need three of them and two channels need one.
    EXPECT_EQ(node_at(b, b.node_index.at("six").step).processors.size(), 3u);
    EXPECT_EQ(node_at(b, b.node_index.at("two").step).processors.size(), 1u);
    EXPECT_EQ(node_at(b, b.node_index.at("four").step).named_outputs[0].name, "ch4");
}

// The real effect library is used here in place of the harness's builder. A meter must see all
// channels together, so it gets one processor over the whole buffer and not one per pair.
TEST(PlanOutputDag, LibraryBuilderRunsMetersOverTheWholeBuffer) {
    PlanHarness h;
    h.graph = GraphBuilder().mic("mic").node("meter", test::level_meter_settings()).node("g").speaker("out")
                  .edge("mic", "meter").edge("mic", "g").edge("g", "out").graph;
    EffectHandleRegistry registry;
    LibraryEffectBuilder library(registry);
    // The monitor's plan goes back from the analysis nodes. `g` leads only to the speaker, so it
    // isn't part of it, and there is nothing to play, so there are no output feeds.
    auto r = h.request(std::nullopt);
    r.effects = &library;
    auto mon = plan_ok(h, std::move(r));
    const auto& meter = node_at(mon, mon.node_index.at("meter").step);
    EXPECT_TRUE(meter.whole_buffer);
    EXPECT_EQ(meter.processors.size(), 1u);
    EXPECT_EQ(mon.level_meters.size(), 1u);
    EXPECT_EQ(mon.output_probe.name, "monitor");
    EXPECT_EQ(mon.output_probe.output_id, "__monitor__");
    EXPECT_EQ(mon.source_probes[0].output_id, "__monitor__");
    EXPECT_EQ(mon.source_probes[0].name, "mic:USB Mic@48000->48000 out=monitor");
    EXPECT_TRUE(mon.plan.output_feeds.empty());
    EXPECT_FALSE(mon.node_index.count("g"));

    // This removes the mic, the first node added, but leaves its edges in place. The meter is left
    // without an input, and the monitor's plan comes out empty instead of failing.
    h.graph.nodes.erase(h.graph.nodes.begin());
    auto none = plan_ok(h, h.request(std::nullopt));
    EXPECT_TRUE(none.plan.steps.empty());
}

// A speaker that passes on an analysis node the monitor meters sums its inputs into the node's buffer and runs no
// meter: no processor, no read-out registered, no latency; the monitor's plan meters it.
TEST(PlanOutputDag, AnAnalysisNodeAnotherPlanMetersIsPassedOnUnmetered) {
    PlanHarness h;
    h.graph = GraphBuilder().mic("mic").node("meter", test::level_meter_settings()).speaker("s1").speaker("s2")
                  .edge("mic", "meter").edge("meter", "s1", "st1").edge("meter", "s2").graph;
    EffectHandleRegistry registry;
    LibraryEffectBuilder library(registry);
    auto r = h.request("s1");
    r.effects = &library;
    // This set tells the planner which nodes another plan already meters. Without it, s1 would
    // build a second meter for the same node.
    r.pass_through = {"meter"};
    auto passed = plan_ok(h, std::move(r));
    const auto& pass = node_at(passed, passed.node_index.at("meter").step);
    EXPECT_TRUE(pass.processors.empty());
    // The node isn't marked as bypassed either, and no bypass cell is made for it: it is a plain
    // sum with no effect to switch off.
    EXPECT_FALSE(pass.bypass);
    ASSERT_EQ(pass.inputs.size(), 1u);
    ASSERT_EQ(pass.named_outputs.size(), 1u);  // what leaves it on a handle still does
    // One block of 1024 stereo frames, the node's usual buffer size.
    EXPECT_EQ(pass.buffer.size(), 2u * 1024);
    EXPECT_TRUE(passed.level_meters.empty());
    // The registry is checked apart from the plan, since a read-out registered there could clash
    // with the one the monitor's plan sets up next.
    EXPECT_TRUE(registry.level_meters.empty());
    EXPECT_TRUE(passed.new_bypass_cells.empty());
    EXPECT_EQ(passed.plan.latency_frames, 0u);

    // The same graph and library without pass_through: now the meter is built, once.
    auto m = h.request(std::nullopt);
    m.effects = &library;
    auto mon = plan_ok(h, std::move(m));
    EXPECT_EQ(node_at(mon, mon.node_index.at("meter").step).processors.size(), 1u);
    EXPECT_EQ(mon.level_meters.size(), 1u);
}

// The monitor's plan also starts at a plug-in two speakers share, and computes it with what feeds it.
TEST(PlanOutputDag, TheMonitorComputesAPluginTwoSpeakersShare) {
    PlanHarness h;
    h.graph = GraphBuilder().mic("mic").node("g").node("p", EffectSettings{EffectSettings::Plugin{}}).speaker("s1")
                  .speaker("s2").edge("mic", "g").edge("g", "p").edge("p", "s1").edge("p", "s2").graph;
    auto mon = plan_ok(h, h.request(std::nullopt));
    // The graph has no analysis node, so the shared plug-in alone gives the monitor something to
    // compute. `g` and the mic come in because they feed it.
    EXPECT_TRUE(mon.node_index.count("p"));
    EXPECT_TRUE(mon.node_index.count("g"));
    EXPECT_EQ(mon.source_probes.size(), 1u);
}

// The target level is 1024 frames at the 48000 Hz output, converted to the source's own rate: 1024
// * 44100 / 48000 = 940.8, rounded to 941, and 1024 * 96000 / 48000 = 2048.
TEST(SourceSteps, CaptureLabelsRatesAndTrimming) {
    struct Case {
        InputSource::Variant source;
        std::uint32_t rate;
        bool live;
        std::string label;
        std::uint64_t target;
        bool resampled, trimming, steered;
    };
    // Device inputs keep their own clock: they are steered (and so always resampled) on live and recorded outputs
    // alike, never trimmed; a file player's ring is neither.
    const Case cases[] = {
        {InputSource::Microphone{"USB Mic"}, 44100, true, "mic:USB Mic@44100->48000 out=spk1", 941, true, false, true},
        {InputSource::Microphone{"USB Mic"}, 48000, false, "mic:USB Mic@48000->48000 out=spk1", 1024, true, false, true},
        {InputSource::SystemAudio{}, 96000, true, "system-audio@96000->48000 out=spk1", 2048, true, false, true},
        {InputSource::AppAudio{"game.exe"}, 48000, true, "app:game.exe@48000->48000 out=spk1", 1024, true, false, true},
        {InputSource::AudioFile{"/a/b.wav"}, 48000, true, "file:/a/b.wav@48000->48000 out=spk1", 1024, false, false,
         false},
    };
    for (const auto& c : cases) {
        PlanHarness h;
        h.graph = GraphBuilder().input("in", c.source).speaker("spk1").edge("in", "spk1").graph;
        // The last argument selects a live or a recorded output. The second case is the recorded
        // one and still expects steering.
        auto r = h.request("spk1", 48000, c.live);
        r.input_rates["in"] = c.rate;
        auto b = plan_ok(h, std::move(r));
        const auto& s = ring_at(b, 0);
        EXPECT_EQ(s.label, c.label);
        EXPECT_EQ(b.source_probes[0].name, c.label);
        EXPECT_EQ(b.source_probes[0].target_level, c.target);
        EXPECT_EQ(b.source_probes[0].sample_rate, c.rate);
        // The probe counts its target in frames and the ring source in samples, hence the factor 2
        // for stereo.
        EXPECT_EQ(s.trim_target, c.target * 2);
        EXPECT_EQ(s.resampler.has_value(), c.resampled) << c.label;
        EXPECT_EQ(s.trimming, c.trimming) << c.label;
        EXPECT_EQ(s.steering.has_value(), c.steered) << c.label;
        // The probe carries a read speed just for steered sources, so code that shows it has to
        // expect null for a file player.
        EXPECT_EQ(b.source_probes[0].read_speed != nullptr, c.steered) << c.label;
        // The capacity doesn't follow the source rate: it is 96000 samples for 44100 and 96000 Hz
        // inputs alike.
        EXPECT_EQ(s.ring.capacity(), 2u * 48000);
    }
}

// Four edges leave the mic, but two share "ch2" and "sidechain" names no channel. That leaves two
// named outputs, sorted by name and not by edge order.
TEST(SourceSteps, MissingRateFailsAndNamedOutputsAreSorted) {
    PlanHarness h;
    h.graph = GraphBuilder().mic("mic").speaker("out").edge("mic", "out", "ch2").edge("mic", "out", "ch1")
                  .edge("mic", "out", "ch2").edge("mic", "out", "sidechain").graph;
    auto b = plan_ok(h, h.request("out"));
    const auto& s = ring_at(b, 0);
    ASSERT_EQ(s.named_outputs.size(), 2u);
    EXPECT_EQ(s.named_outputs[0].name, "ch1");
    EXPECT_EQ(s.named_outputs[1].name, "ch2");
    auto r = h.request("out");
    // The planner doesn't assume a default rate: an input without one fails the plan, and the
    // message names the node.
    r.input_rates.clear();
    auto missing = plan_output_dag(std::move(r));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "invalid graph: input mic has no SR");
}

// A cut replaces a node by a ring that another plan fills. The walk back from spk2 ends at `g`, so
// the mic is not opened a second time: there is one step and no new producer.
TEST(SourceSteps, CutsAreSourcesAndStopTheWalk) {
    PlanHarness h;
    h.graph = GraphBuilder().mic("mic").node("g").speaker("spk1").speaker("spk2")
                  .edge("mic", "g").edge("g", "spk1").edge("g", "spk2").graph;
    auto [prod, cons] = new_sample_ring(96000);
    // The cut ring runs at 48000 Hz and this output at 44100 Hz, so the ring source needs a
    // resampler although nothing is captured here.
    auto r = h.request("spk2", 44100);
    r.cuts["g"] = CutSource{"g", std::move(cons), 48000, 2};
    auto b = plan_ok(h, std::move(r));
    ASSERT_EQ(b.plan.steps.size(), 1u);
    const auto& s = ring_at(b, 0);
    EXPECT_EQ(s.label, "cut:g");
    EXPECT_TRUE(s.resampler.has_value());
    EXPECT_EQ(b.source_probes[0].name, "cut:g out=spk2");
    // A cut isn't an input of the graph, so its probe has no node id to report under.
    EXPECT_FALSE(b.source_probes[0].node_id);
    EXPECT_TRUE(h.producers.empty());
    EXPECT_EQ(s.fifo.capacity(), 2u * 2048);
}

// Channel handles count from 1 and stream keys from 0, so "ch3" becomes key "2". "peer:abc"
// matches by prefix, with a closing colon that keeps a peer named "abcd" out, while "peer:abc:2"
// must match in full. The repeated handle is taken once; "sidechain" and "st1" select no stream.
TEST(SourceSteps, StreamSelectors) {
    auto sel = stream_selectors({"ch3", "peer:abc", "peer:abc:2", "sidechain", "st1"});
    ASSERT_EQ(sel.size(), 3u);
    EXPECT_EQ(sel[0].first, "ch3");
    EXPECT_EQ(sel[0].second.key, "2");
    EXPECT_EQ(sel[0].second.prefix, 0u);
    EXPECT_EQ(sel[1].second.key, "abc:");
    EXPECT_EQ(sel[1].second.prefix, 1u);
    EXPECT_EQ(sel[2].second.key, "abc:2");
    EXPECT_EQ(sel[2].second.prefix, 0u);
}

// Two speakers read the same speech node. The second plan finds the supervisor running and only
// adds a reader, so there is one supervisor with two readers.
TEST(SourceSteps, SpeechStartsOneSupervisorAndNeedsChannelOne) {
    PlanHarness h;
    h.graph = GraphBuilder().input("tts", InputSource::Tts{"ev", "en"}).speaker("a").speaker("b")
                  .edge("tts", "a", "ch1").edge("tts", "b", "ch2").graph;
    auto a = plan_ok(h, h.request("a"));
    auto b = plan_ok(h, h.request("b"));
    EXPECT_EQ(h.remote.supervisors, 1);
    const auto& sa = std::get<RemoteSource>(a.plan.steps[0]);
    EXPECT_EQ(sa.named_outputs.size(), 1u);
    EXPECT_EQ(attached_selections(sa), (std::vector<StreamSelector>{{0, "0"}}));
    // 1024 samples are a single channel of one block, unlike the stereo buffers of the nodes
    // above.
    EXPECT_EQ(sa.output.size(), 1024u);
    // Selection looks at all edges leaving the node, not just those that lead to this output. `b`
    // reads ch2, but the edge to `a` uses ch1, so the speech stream is attached here as well.
    EXPECT_EQ(attached_selections(std::get<RemoteSource>(b.plan.steps[0])).size(), 1u);  // ch1 leaves the node too
    EXPECT_EQ(*h.remote.readers, 2);
    // Without any edge on ch1 there is nothing to select. The plan still builds, with a source
    // that has no stream attached.
    PlanHarness only_ch2;
    only_ch2.graph = GraphBuilder().input("tts", InputSource::Tts{"ev", "en"}).speaker("b").edge("tts", "b", "ch2").graph;
    auto silent = plan_ok(only_ch2, only_ch2.request("b"));
    EXPECT_TRUE(attached_selections(std::get<RemoteSource>(silent.plan.steps[0])).empty());
    // An unavailable speech runtime fails the whole plan, even though a supervisor was started
    // earlier.
    h.remote.tts_available = false;
    auto failed = plan_output_dag(h.request("a"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "audio stream error: TTS runtime is not initialized.");
}

// The receiver hears only the stream indexes its node has channels for; the build tells it how many.
TEST(SourceSteps, ANetworkReceiverIsStartedWithItsNodesChannelCount) {
    PlanHarness h;
    h.graph = GraphBuilder().input("rx", InputSource::NetReceiver{5006, 3}).speaker("spk").edge("rx", "spk").graph;
    plan_ok(h, h.request("spk"));
    EXPECT_EQ(h.remote.receivers, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{5006, 3}}));
}

// A remote source asks for the streams its edges read: a named channel or peer stream reads its own, an edge from
// the main output (the mix) reads them all; the entry makes lanes for those alone.
TEST(SourceSteps, ARemoteSourceSelectsOnlyTheStreamsItsEdgesRead) {
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> handles;
        std::vector<StreamSelector> selections;
    };
    // The first number of a selector tells how its key is compared: 0 for a full match, 1 for a
    // prefix. "ch0" is no valid channel, as channels start at 1, and the edge is treated like one
    // from the mix.
    const Case cases[] = {
        {"one channel", {"ch2"}, {{0, "1"}}},
        {"the mix", {std::nullopt}, {{1, ""}}},
        {"a channel and the mix", {"ch1", std::nullopt}, {{0, "0"}, {1, ""}}},
        {"a handle that names no stream", {"ch0"}, {{1, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlanHarness h;
        GraphBuilder graph;
        graph.input("rx", InputSource::NetReceiver{5006, 3}).speaker("spk");
        for (const auto& handle : c.handles) graph.edge("rx", "spk", handle);
        h.graph = graph.graph;
        auto b = plan_ok(h, h.request("spk"));
        EXPECT_EQ(attached_selections(std::get<RemoteSource>(b.plan.steps[0])), c.selections);
    }
}

// The port count is kept between 1 and 255: 8 stays 8, 0 becomes 1 and 300 becomes 255. The sender
// is started with this adjusted count, so its streams and the ring sink's ports agree.
TEST(PlanOutputDag, NetworkSendersDeliverThroughRingSinkPorts) {
    for (auto [channels, ports] : {std::pair{8u, 8u}, std::pair{0u, 1u}, std::pair{300u, 255u}}) {
        PlanHarness h;
        OutputSink::NetSender sender;
        sender.node_id = "tx";
        sender.channels = channels;
        h.graph = GraphBuilder().mic("mic").output("tx", sender).edge("mic", "tx", {}, "ch1").edge("mic", "tx").graph;
        auto b = plan_ok(h, h.request("tx"));
        // The sink must be the last step, since it delivers what the steps before it have
        // computed. This is also why there are no output feeds: the audio leaves through the
        // rings.
        const auto& sink = std::get<RingSink>(b.plan.steps.back());
        EXPECT_EQ(sink.ports.size(), ports);
        EXPECT_EQ(sink.rings.size(), ports);
        // Port names count from 1, so the last one carries the number of ports.
        EXPECT_EQ(sink.ports.back().name, "ch" + std::to_string(ports));
        EXPECT_TRUE(b.plan.output_feeds.empty());
        ASSERT_EQ(h.remote.senders.size(), 1u);
        EXPECT_EQ(h.remote.senders[0].second, ports);
    }
    // A WebRTC room goes through the same kind of sink. It gets its two channels even though a
    // single edge, into ch2, is connected, and that edge is the sink's only input.
    PlanHarness h;
    OutputSink::WebRtc room;
    room.node_id = "room";
    room.channels = 2;
    h.graph = GraphBuilder().mic("mic").output("room", room).edge("mic", "room", {}, "ch2").graph;
    auto b = plan_ok(h, h.request("room"));
    ASSERT_EQ(h.webrtc.send_roles.size(), 1u);
    EXPECT_EQ(std::get<1>(h.webrtc.send_roles[0]), 2u);
    EXPECT_EQ(std::get<RingSink>(b.plan.steps.back()).inputs.size(), 1u);
}

}  // namespace
}  // namespace tessel
