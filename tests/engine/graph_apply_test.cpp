// Tests of starting and reconciling a running pipeline: value-only changes touch no thread or stream, re-planned
// outputs keep their stream, thread and file and adopt the new plan, only changed sinks reopen, and failures leave
// nothing behind. Neighbours are the deterministic double of fake_pipeline_services.h.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "core/health_counters.h"
#include "core/log.h"
#include "engine/graph_apply.h"
#include "engine/pipeline_runtime.h"
#include "engine/teardown.h"
#include "engine/fake_pipeline_services.h"
#include "engine/graph_builder.h"
#include "engine/plan_fixtures.h"
#include "support/recording_emitter.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using namespace test;

class GraphApplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_console(false);
        log::set_filter("info");
        log::clear_logs();
        live_before = LIVE_SPEAKER_STREAMS.load();
        emitter = std::make_shared<RecordingEmitter>();
        app = AppHandle(emitter);
    }
    void TearDown() override {
        if (rt) teardown_pipeline(std::move(rt));
        EXPECT_EQ(svc.live_threads.load(), 0);
        EXPECT_EQ(svc.open_streams.load(), 0);
        EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_before);
    }

    AudioResult apply(const RuntimeGraph& g) {
        if (!rt) rt = new_pipeline_runtime();
        return apply_runtime_graph(*rt, g, app, svc);
    }

    // mic -> gain -> speaker, gain -> meter
    static RuntimeGraph base() {
        RuntimeGraph g;
        g.inputs = {mic("mic", "Mic")};
        g.nodes = {gain("g", -3.0f), level_meter("meter")};
        g.outputs = {speaker("spk", "Speakers")};
        g.edges = {edge("mic", "g"), edge("g", "spk"), edge("g", "meter")};
        return g;
    }

    // Runs `blocks` blocks of the output's sink thread; the plans handed over before are in place afterwards.
    void step_blocks(const std::string& id, std::uint64_t blocks) { ASSERT_TRUE(svc.step_blocks(id, blocks)) << id; }

    std::shared_ptr<RecordingEmitter> emitter;
    AppHandle app;
    FakePipelineServices svc;
    std::unique_ptr<PipelineRuntime> rt;
    std::int64_t live_before = 0;
};

TEST_F(GraphApplyTest, StartOpensEverythingAndLogsTheBuild) {
    ASSERT_TRUE(apply(base()).ok());
    EXPECT_EQ(rt->inputs.size(), 1u);
    ASSERT_EQ(count_outputs(*rt, OutputKind::Speaker), 1u);
    EXPECT_TRUE(rt->outputs.contains(std::string(MONITOR_OUTPUT_ID)));  // a meter wants the monitor
    EXPECT_TRUE(rt->meter_thread && rt->watchdog_thread);
    EXPECT_EQ(rt->outputs.at("spk").sample_rate, 48000u);
    EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_before + 1);
    EXPECT_TRUE(rt->level_meters.contains("mic") && rt->level_meters.contains("spk") && rt->level_meters.contains("meter"));
    EXPECT_TRUE(rt->graph.has_value());
    bool logged = false;
    for (const auto& e : log::get_logs())
        logged |= e.target == "qova_tessel_lib::audio::pipeline" &&
                  e.message == "pipeline reconciled inputs=1 speakers=1 recorders=0 outputs=1 effects=2 edges=3";
    EXPECT_TRUE(logged);
    // The mic feeds the speaker's plan, which computes the shared gain; the monitor reads the gain through the
    // feed the speaker's plan writes, not the microphone: one slot on its broadcast.
    EXPECT_EQ(rt->inputs.at("mic").consumers.size(), 1u);
    EXPECT_TRUE(rt->inputs.at("mic").consumers.contains("spk"));
    ASSERT_EQ(rt->feeds.size(), 1u);
    EXPECT_EQ(rt->feeds[0].owner, "spk");
    EXPECT_EQ(rt->feeds[0].node, "g");
    EXPECT_EQ(rt->feeds[0].reader, "__monitor__");
    EXPECT_TRUE(svc.pauses.empty());
}

TEST_F(GraphApplyTest, ValueOnlyReconcileTouchesNoThreadOrStreamAndMetersNeverPause) {
    ASSERT_TRUE(apply(base()).ok());
    step_blocks("spk", 3);
    const auto speaker_thread = svc.sink_thread_id("spk");
    const auto* stream = rt->outputs.at("spk").stream.get();
    const int threads = svc.threads_started, streams = svc.streams_opened, plans = svc.plans_built;
    const int ticks = svc.meter_ticks_started;
    const auto meter_thread = rt->meter_thread->thread.get_id();

    auto changed = base();
    std::get<EffectSettings::Gain>(changed.nodes[0].settings.value).gain_db = 6.0f;
    std::get<EffectSettings::Gain>(changed.nodes[0].settings.value).bypassed = true;
    changed.inputs[0].volume = 0.5f;
    std::reverse(changed.edges.begin(), changed.edges.end());
    ASSERT_TRUE(apply(changed).ok());

    EXPECT_EQ(svc.sink_thread_id("spk"), speaker_thread);
    EXPECT_EQ(rt->outputs.at("spk").stream.get(), stream);
    EXPECT_EQ(svc.threads_started, threads);
    EXPECT_EQ(svc.streams_opened, streams);
    EXPECT_EQ(svc.plans_built, plans);
    EXPECT_EQ(svc.meter_ticks_started, ticks);
    EXPECT_EQ(svc.sink("spk")->adopted.load(), 0u);
    EXPECT_EQ(*rt->graph, changed);

    // The meters never paused: the tick thread started with the pipeline still runs, no pause was taken, and its
    // events go on after the reconcile. (Counted, not timed: a loaded machine may hold any thread back a while.)
    EXPECT_EQ(rt->meter_thread->thread.get_id(), meter_thread);
    EXPECT_TRUE(svc.pauses.empty());
    const auto events_after = emitter->named("audio://meter").size();
    EXPECT_TRUE(emitter->wait_for("audio://meter", events_after + 3, 10s));
}

TEST_F(GraphApplyTest, InsertingAnEffectReplansTheSpeakerWithoutReopeningIt) {
    ASSERT_TRUE(apply(base()).ok());
    step_blocks("spk", 2);
    step_blocks("__monitor__", 2);
    const auto speaker_thread = svc.sink_thread_id("spk");
    const auto* stream = rt->outputs.at("spk").stream.get();
    const int streams = svc.streams_opened;
    // The monitor shares the gain with the speaker, so both are re-planned; the speaker goes on reading the
    // microphone through the slot it had and the monitor the gain through the feed it had, so nothing queued in
    // either is lost at the hand-over.
    const auto speaker_slots = rt->inputs.at("mic").consumers.at("spk");
    const auto feeds = rt->feeds;
    const auto monitor_thread = svc.sink_thread_id("__monitor__");

    auto changed = base();
    changed.nodes.push_back(limiter("lim", 5.0f));
    changed.edges = {edge("mic", "g"), edge("g", "lim"), edge("lim", "spk"), edge("g", "meter")};
    ASSERT_TRUE(apply(changed).ok());
    step_blocks("spk", 3);
    step_blocks("__monitor__", 3);

    EXPECT_EQ(svc.sink_thread_id("spk"), speaker_thread);
    EXPECT_EQ(rt->outputs.at("spk").stream.get(), stream);
    EXPECT_EQ(svc.streams_opened, streams);
    EXPECT_EQ(svc.sink("spk")->adopted.load(), 1u);
    EXPECT_EQ(rt->outputs.at("spk").signature, compute_plan_signature(changed, "spk"));
    auto& broadcast = static_cast<FakeBroadcast&>(*rt->inputs.at("mic").broadcast);
    EXPECT_TRUE(broadcast.closed.empty());
    EXPECT_TRUE(svc.pauses.empty());
    EXPECT_EQ(rt->inputs.at("mic").consumers.at("spk"), speaker_slots);
    EXPECT_EQ(rt->feeds, feeds);
    EXPECT_EQ(svc.sink_thread_id("__monitor__"), monitor_thread);
    EXPECT_EQ(svc.sink("__monitor__")->adopted.load(), 1u);
    EXPECT_TRUE(rt->pending_slot_releases.empty());
    EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_before + 1);
}

TEST_F(GraphApplyTest, AReplannedOutputThatStopsReadingAnInputReleasesItsSlotBehindAPause) {
    ASSERT_TRUE(apply(base()).ok());
    step_blocks("spk", 2);
    const auto speaker_slots = rt->inputs.at("mic").consumers.at("spk");

    // The speaker now plays a second microphone; the monitor goes on metering the first through the gain, which it
    // now computes itself (it read it from the speaker's plan before).
    auto changed = base();
    changed.inputs.push_back(mic("mic2", "Mic"));
    changed.edges = {edge("mic", "g"), edge("g", "meter"), edge("mic2", "spk")};
    ASSERT_TRUE(apply(changed).ok());
    step_blocks("spk", 2);

    EXPECT_EQ(svc.sink("spk")->adopted.load(), 1u);
    // The old plan's slot was released only after the new plan was handed over, behind a 25 ms pause.
    ASSERT_EQ(svc.pauses.size(), 1u);
    EXPECT_EQ(svc.pauses[0], 25ms);
    auto& broadcast = static_cast<FakeBroadcast&>(*rt->inputs.at("mic").broadcast);
    EXPECT_EQ(broadcast.closed, speaker_slots);
    EXPECT_FALSE(rt->inputs.at("mic").consumers.contains("spk"));
    EXPECT_EQ(rt->inputs.at("mic").consumers.at("__monitor__").size(), 1u);
    EXPECT_TRUE(rt->feeds.empty());
    EXPECT_EQ(rt->inputs.at("mic2").consumers.at("spk").size(), 1u);
    EXPECT_TRUE(rt->pending_slot_releases.empty());
}

TEST_F(GraphApplyTest, ChangingTheSpeakerDeviceReopensOnlyThatSpeaker) {
    auto g = base();
    g.outputs.push_back(recorder("rec", "/rec/take.wav"));
    g.edges.push_back(edge("mic", "rec"));
    ASSERT_TRUE(apply(g).ok());
    step_blocks("rec", 2);
    const auto recorder_thread = svc.sink_thread_id("rec");
    const int streams = svc.streams_opened;

    auto changed = g;
    changed.outputs[0] = speaker("spk", "Headset");
    ASSERT_TRUE(apply(changed).ok());
    step_blocks("spk", 2);
    EXPECT_EQ(svc.streams_opened, streams + 1);
    EXPECT_EQ(rt->outputs.at("spk").sample_rate, 44100u);
    EXPECT_EQ(svc.sink_thread_id("rec"), recorder_thread);
    EXPECT_EQ(svc.recorder_starts["/rec/take.wav"], 1);
    EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_before + 1);
}

TEST_F(GraphApplyTest, AReplannedRecorderKeepsItsRateThreadAndFile) {
    RuntimeGraph g;
    g.inputs = {mic("m44", "Mic44")};
    g.outputs = {recorder("rec", "/rec/take.wav")};
    g.edges = {edge("m44", "rec")};
    ASSERT_TRUE(apply(g).ok());
    ASSERT_EQ(rt->outputs.at("rec").sample_rate, 44100u);
    step_blocks("rec", 2);
    const auto recorder_thread = svc.sink_thread_id("rec");

    // A 48 kHz microphone joins: a fresh recorder would record at 48 kHz and start the file anew.
    auto changed = g;
    changed.inputs.push_back(mic("m48", "Mic"));
    changed.edges.push_back(edge("m48", "rec"));
    ASSERT_TRUE(apply(changed).ok());
    step_blocks("rec", 3);
    EXPECT_EQ(svc.recorder_starts["/rec/take.wav"], 1);
    EXPECT_EQ(svc.sink_thread_id("rec"), recorder_thread);
    EXPECT_EQ(rt->outputs.at("rec").sample_rate, 44100u);
    EXPECT_EQ(svc.sink("rec")->plan_rate.load(), 44100u);
    EXPECT_EQ(svc.sink("rec")->adopted.load(), 1u);
    // It keeps its slot on the first microphone and gets one on the second.
    EXPECT_EQ(rt->inputs.at("m44").consumers.at("rec").size(), 1u);
    EXPECT_EQ(rt->inputs.at("m48").consumers.at("rec").size(), 1u);
    EXPECT_TRUE(static_cast<FakeBroadcast&>(*rt->inputs.at("m44").broadcast).closed.empty());
}

TEST_F(GraphApplyTest, OutputsSharingANodeAreReplannedTogether) {
    RuntimeGraph g;
    g.inputs = {mic("mic", "Mic"), mic("m44", "Mic44")};
    g.nodes = {gain("shared"), gain("only_b")};
    g.outputs = {speaker("a", "Speakers"), recorder("b", "/rec/b.wav")};
    g.edges = {edge("mic", "shared"), edge("shared", "a"), edge("shared", "b"), edge("m44", "only_b"), edge("only_b", "b")};
    ASSERT_TRUE(apply(g).ok());
    EXPECT_EQ(classify_output_changes(*rt, g).at("a"), OutputChange::Keep);

    auto changed = g;
    changed.nodes[1] = limiter("only_b", 3.0f);  // only b's region changes
    auto changes = classify_output_changes(*rt, changed);
    EXPECT_EQ(changes.at("b"), OutputChange::Replan);
    EXPECT_EQ(changes.at("a"), OutputChange::Replan);
    ASSERT_TRUE(apply(changed).ok());
    step_blocks("a", 3);
    step_blocks("b", 3);
    EXPECT_EQ(svc.sink("a")->adopted.load(), 1u);
    EXPECT_EQ(svc.sink("b")->adopted.load(), 1u);
    // b, the recorder on the wall clock, computes the shared gain (one channel: the microphone is mono) and feeds
    // it to the speaker a, before and after: a stalled speaker cannot hold the recording back.
    const std::vector<SharedFeed> feed{{"b", "shared", "a", 1}};
    EXPECT_EQ(rt->feeds, feed);

    // A value change keeps both plans and the feed; once b stops reading the gain, a owns it and there is no feed.
    changed.nodes[0] = gain("shared", -2.0f);
    ASSERT_TRUE(apply(changed).ok());
    EXPECT_EQ(rt->feeds, feed);
    changed.edges = {edge("mic", "shared"), edge("shared", "a"), edge("m44", "only_b"), edge("only_b", "b")};
    ASSERT_TRUE(apply(changed).ok());
    EXPECT_TRUE(rt->feeds.empty());
}

// Every build restarts the watchdog. It goes on watching an output that keeps its plan (a stalled kept sink is
// still reported), watches a re-planned output through its new plan only, and stops watching a closed one.
TEST_F(GraphApplyTest, TheWatchdogWatchesEveryRunningPlanAfterAReconcile) {
    const auto watched_outputs = [&] {
        std::map<std::string, SharedCounter> out;  // probe name -> block counter
        for (const auto& probe : svc.watched_outputs)
            EXPECT_TRUE(out.emplace(probe.name, probe.block_counter).second) << "watched twice: " << probe.name;
        return out;
    };
    const auto watched_sources = [&] {
        std::map<std::string, int> out;  // output id -> source probes
        for (const auto& probe : svc.watched_sources) ++out[probe.output_id];
        return out;
    };
    RuntimeGraph g;
    g.inputs = {mic("mic", "Mic"), mic("m44", "Mic44")};
    g.outputs = {speaker("spk", "Speakers"), recorder("rec", "/rec/take.wav")};
    g.edges = {edge("mic", "spk"), edge("m44", "rec")};
    ASSERT_TRUE(apply(g).ok());
    auto before = watched_outputs();
    ASSERT_EQ(before.size(), 2u);
    const SharedCounter speaker_blocks = before.at("out=spk");

    const auto expect_watched = [&](const std::vector<std::string>& outputs, const std::map<std::string, int>& sources) {
        auto now = watched_outputs();
        std::vector<std::string> names;
        for (const auto& [name, counter] : now) names.push_back(name);
        EXPECT_EQ(names, outputs);
        EXPECT_EQ(watched_sources(), sources);
        // The kept speaker is watched through the plan its sink thread still runs, with its device's counters.
        ASSERT_TRUE(now.contains("out=spk"));
        EXPECT_EQ(now.at("out=spk"), speaker_blocks);
        for (const auto& probe : svc.watched_outputs)
            if (probe.name == "out=spk") EXPECT_TRUE(probe.device.has_value());
    };

    // Only the recorder's region changes: it is re-planned, the speaker keeps its plan.
    auto limited = g;
    limited.nodes = {limiter("lim", 3.0f)};
    limited.edges = {edge("mic", "spk"), edge("m44", "lim"), edge("lim", "rec")};
    ASSERT_EQ(classify_output_changes(*rt, limited).at("spk"), OutputChange::Keep);
    const int watchdogs = svc.watchdogs_started;
    ASSERT_TRUE(apply(limited).ok());
    EXPECT_EQ(svc.watchdogs_started, watchdogs + 1);
    {
        SCOPED_TRACE("recorder re-planned");
        expect_watched({"out=rec", "out=spk"}, {{"rec", 1}, {"spk", 1}});
        EXPECT_NE(watched_outputs().at("out=rec"), before.at("out=rec"));
    }

    // A meter brings the monitor in; the speaker keeps its plan again.
    auto metered = limited;
    metered.nodes.push_back(level_meter("meter"));
    metered.edges.push_back(edge("mic", "meter"));
    ASSERT_TRUE(apply(metered).ok());
    {
        SCOPED_TRACE("monitor opened");
        expect_watched({"monitor", "out=rec", "out=spk"}, {{"__monitor__", 1}, {"rec", 1}, {"spk", 1}});
    }

    // The recorder and the meter go: only the speaker is left to watch.
    RuntimeGraph alone;
    alone.inputs = {mic("mic", "Mic")};
    alone.outputs = {speaker("spk", "Speakers")};
    alone.edges = {edge("mic", "spk")};
    ASSERT_TRUE(apply(alone).ok());
    {
        SCOPED_TRACE("recorder and monitor closed");
        expect_watched({"out=spk"}, {{"spk", 1}});
    }
}

TEST_F(GraphApplyTest, AnOutputReachingASharedNodeTwiceReadsOneFeed) {
    // The recorder b owns "shared"; the speaker a reaches it directly and through "lim", so it is listed twice as
    // a sharer; one feed ring serves it. A second ring would have no reader and count tap overruns from the second
    // second on.
    RuntimeGraph g;
    g.inputs = {mic("mic", "Mic")};
    g.nodes = {gain("shared"), limiter("lim", 3.0f)};
    g.outputs = {speaker("a", "Speakers"), recorder("b", "/rec/b.wav")};
    g.edges = {edge("mic", "shared"), edge("shared", "a"), edge("shared", "b"), edge("shared", "lim"), edge("lim", "a")};
    ASSERT_TRUE(apply(g).ok());
    step_blocks("a", 2);
    step_blocks("b", 2);
    EXPECT_EQ(svc.sink("b")->tap_writers.load(), 1u);
    EXPECT_EQ(svc.sink("a")->tap_writers.load(), 0u);
}

TEST_F(GraphApplyTest, AddingAndRemovingTheLastMeterOpensAndClosesTheMonitor) {
    auto g = base();
    g.nodes.pop_back();
    g.edges.pop_back();
    ASSERT_TRUE(apply(g).ok());
    EXPECT_FALSE(rt->outputs.contains(std::string(MONITOR_OUTPUT_ID)));
    ASSERT_TRUE(apply(base()).ok());
    EXPECT_TRUE(rt->outputs.contains(std::string(MONITOR_OUTPUT_ID)));
    ASSERT_TRUE(apply(g).ok());
    EXPECT_FALSE(rt->outputs.contains(std::string(MONITOR_OUTPUT_ID)));
    EXPECT_FALSE(rt->inputs.at("mic").consumers.contains("__monitor__"));
}

TEST_F(GraphApplyTest, AGraphWithoutOutputsRunsTheMonitor) {
    RuntimeGraph g;
    g.inputs = {mic("mic", "Mic")};
    g.nodes = {level_meter("meter")};
    g.edges = {edge("mic", "meter")};
    ASSERT_TRUE(apply(g).ok());
    EXPECT_TRUE(rt->outputs.contains(std::string(MONITOR_OUTPUT_ID)));
    EXPECT_EQ(count_outputs(*rt, OutputKind::Speaker), 0u);
}

TEST_F(GraphApplyTest, ChangingAMicrophoneReopensThatInputAndItsMeter) {
    ASSERT_TRUE(apply(base()).ok());
    auto old_meter = rt->level_meters.at("mic");
    auto changed = base();
    changed.inputs[0] = mic("mic", "Mic44");
    ASSERT_TRUE(apply(changed).ok());
    EXPECT_EQ(rt->inputs.at("mic").sample_rate, 44100u);
    EXPECT_NE(rt->level_meters.at("mic"), old_meter);
    // An input whose id left the graph is closed.
    auto gone = changed;
    gone.inputs.push_back(mic("spare", "Mic"));
    ASSERT_TRUE(apply(gone).ok());
    EXPECT_TRUE(rt->inputs.contains("spare"));  // unconsumed microphones still open, metered by their stream
    ASSERT_TRUE(apply(changed).ok());
    EXPECT_FALSE(rt->inputs.contains("spare"));
}

TEST_F(GraphApplyTest, AnUnreadAudioFileGetsNoPlayer) {
    auto g = base();
    g.inputs.push_back(audio_file("song", "/music/a.flac"));
    ASSERT_TRUE(apply(g).ok());
    EXPECT_FALSE(rt->inputs.contains("song"));
    EXPECT_FALSE(rt->level_meters.contains("song"));
}

TEST_F(GraphApplyTest, AFailedReconcileEmptiesTheRuntimeAndAGoodOneRebuildsIt) {
    ASSERT_TRUE(apply(base()).ok());
    auto broken = base();
    broken.outputs[0] = speaker("spk", "Unplugged");
    auto result = apply(broken);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "audio device error: device not found: Unplugged");
    EXPECT_FALSE(rt->graph.has_value());
    EXPECT_TRUE(rt->inputs.empty() && rt->outputs.empty() && !rt->meter_thread && !rt->watchdog_thread);
    EXPECT_EQ(svc.live_threads.load(), 0);
    EXPECT_EQ(svc.open_streams.load(), 0);
    EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_before);

    ASSERT_TRUE(apply(base()).ok());
    EXPECT_EQ(count_outputs(*rt, OutputKind::Speaker), 1u);
    EXPECT_TRUE(rt->outputs.contains(std::string(MONITOR_OUTPUT_ID)));
}

TEST_F(GraphApplyTest, AHalfBuiltStartLeavesNoThreadStreamOrSlot) {
    auto g = base();
    g.outputs.push_back(recorder("rec", "/rec/take.wav"));
    g.outputs.push_back(speaker("late", "Headset"));
    g.edges.push_back(edge("mic", "rec"));
    g.edges.push_back(edge("g", "late"));
    svc.fail_speaker = AudioError::stream("output play: device busy");
    rt = new_pipeline_runtime();
    auto result = apply_runtime_graph(*rt, g, app, svc);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "audio stream error: output play: device busy");
    discard_failed_start(std::move(rt));
    EXPECT_EQ(svc.live_threads.load(), 0);
    EXPECT_EQ(svc.open_streams.load(), 0);
}

TEST_F(GraphApplyTest, TheThirtyThirdConsumerOfAnInputIsRefused) {
    RuntimeGraph g;
    g.inputs = {mic("mic", "Mic")};
    for (int i = 0; i < 33; ++i) {
        g.outputs.push_back(net_sender("n" + std::to_string(i)));
        g.edges.push_back(edge("mic", "n" + std::to_string(i)));
    }
    auto result = apply(g);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "invalid graph: input broadcast slots exhausted");
}

// A WebRTC send role runs as an output of its own kind beside a network sender, and a re-planned one takes its new
// plan on its running thread.
TEST_F(GraphApplyTest, WebRtcSendRolesAreOutputsOfTheirOwnKind) {
    OutputSink::WebRtc room;
    room.node_id = "room";
    room.channels = 2;
    RuntimeGraph g;
    g.inputs = {mic("mic", "Mic")};
    g.nodes = {gain("g", -3.0f)};
    g.outputs = {net_sender("tx"), RuntimeOutput{"room", OutputSink{room}}};
    g.edges = {edge("mic", "g"), edge("g", "tx"), edge("g", "room")};
    ASSERT_TRUE(apply(g).ok());
    EXPECT_EQ(count_outputs(*rt, OutputKind::NetSender), 1u);
    EXPECT_EQ(count_outputs(*rt, OutputKind::WebRtcSend), 1u);
    ASSERT_NE(find_output(*rt, "room", OutputKind::WebRtcSend), nullptr);
    const auto sink_threads_started = [&] { return svc.threads_started.load() - svc.watchdogs_started.load(); };
    const int started = sink_threads_started();
    g.edges.push_back(edge("mic", "room"));
    ASSERT_TRUE(apply(g).ok());
    EXPECT_EQ(sink_threads_started(), started);
    EXPECT_EQ(count_outputs(*rt, OutputKind::WebRtcSend), 1u);
}

// A network sender whose node left the graph is stopped by the next build instead of ticking on with its socket.
TEST_F(GraphApplyTest, EachBuildKeepsOnlyTheSendersOfItsGraph) {
    FakeRemoteStreams remote;
    svc.remote = &remote;
    RuntimeGraph g;
    g.inputs = {mic("mic", "Mic")};
    g.outputs = {net_sender("tx"), net_sender("tx2")};
    g.edges = {edge("mic", "tx"), edge("mic", "tx2")};
    ASSERT_TRUE(apply(g).ok());
    g.outputs.pop_back();
    g.edges.pop_back();
    ASSERT_TRUE(apply(g).ok());
    EXPECT_EQ(remote.retained, (std::vector<std::set<std::string>>{{"tx", "tx2"}, {"tx"}}));
    teardown_pipeline(std::move(rt));
    svc.remote = nullptr;
}

// Each build names the receivers its pipeline reads, so a receiver whose node was released meanwhile is kept
// until a build without the node; the pipeline's end names none (pipeline_ops' pipeline_ended).
TEST_F(GraphApplyTest, EachBuildNamesTheReceiversItsPipelineReads) {
    FakeRemoteStreams remote;
    svc.remote = &remote;
    RuntimeGraph g;
    g.inputs = {net_receiver("rx", 5004), net_receiver("rx2", 5006)};
    g.outputs = {speaker("spk", "Speakers")};
    g.edges = {edge("rx", "spk"), edge("rx2", "spk")};
    ASSERT_TRUE(apply(g).ok());
    g.inputs.pop_back();
    g.edges.pop_back();
    ASSERT_TRUE(apply(g).ok());
    pipeline_ops(svc).pipeline_ended();
    EXPECT_EQ(remote.retained_receivers, (std::vector<std::set<std::string>>{{"rx", "rx2"}, {"rx"}, {}}));
    teardown_pipeline(std::move(rt));
    svc.remote = nullptr;
}

TEST_F(GraphApplyTest, ReconcileValidatesAgainstTheRunningRecordings) {
    ASSERT_TRUE(apply(base()).ok());
    GraphSpec bad;
    bad.nodes = {NodeSpec{"spk", NodeKind::Speaker, nlohmann::json{{"deviceId", "Speakers"}}}};
    bad.edges = {EdgeSpec{"e", "ghost", std::nullopt, "spk", std::nullopt}};
    const auto before = *rt->graph;
    auto result = reconcile_running_pipeline(*rt, bad, app, svc);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), AudioError::Kind::Validation);
    EXPECT_EQ(*rt->graph, before);
    EXPECT_EQ(count_outputs(*rt, OutputKind::Speaker), 1u);
}

}  // namespace
}  // namespace tessel
