// The pipeline build: resolution, planning and merging, then inputs, outputs, monitor, slot clean-up and the
// meter-tick and watchdog threads. Start and reconcile run the same code; on a reconcile only new inputs and
// re-planned outputs are touched, and outputs that stay open get their new plan through their hand-over ring.
#include "engine/pipeline_build.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "effects/level_meter.h"
#include "engine/pipeline_runtime.h"
#include "engine/pipeline_services.h"
#include "engine/plan/effect_node_builder.h"
#include "engine/plan/plan_output_dag.h"
#include "engine/plan/plan_signature.h"
#include "engine/plan/planning_functions.h"
#include "engine/rt/output_runtime.h"
#include "engine/teardown.h"

namespace tessel {

namespace {

// True for the four sources that this build resolves and opens itself. An input of another kind,
// such as a NetReceiver, is skipped by resolve_inputs, so it gets no entry in input_rates_ or
// rt_.inputs, and its plans are given the remote and WebRTC services through request() instead.
bool is_device_backed(const InputSource& source) {
    return std::holds_alternative<InputSource::Microphone>(source.value) ||
           std::holds_alternative<InputSource::SystemAudio>(source.value) ||
           std::holds_alternative<InputSource::AppAudio>(source.value) ||
           std::holds_alternative<InputSource::AudioFile>(source.value);
}

// What an output needs to be opened, settled before planning because the plan's rate comes from
// it. The alternative held here also picks the opener in open_outputs and decides in keeps_running
// whether a running sink can stay. Network and WebRtcSend are empty because nothing has to be
// looked up for them.
struct ResolvedSink {
    struct Recorder {
        std::uint16_t channels = 2;
        std::uint32_t sample_rate = 48000;
        RecordingFormat format;
        std::string path;
        bool allow_overwrite = false;
    };
    struct Network {};
    struct WebRtcSend {};
    std::variant<ResolvedSpeaker, Recorder, Network, WebRtcSend> value;
};

// Shared cells for inputs that have no InputRuntime yet, keyed by input id. They are made before
// planning so that the plans and the InputRuntime created later in open_new_input hold the same
// cell. Only audio files get the paused and seek_counter entries.
struct NewInputCells {
    std::unordered_map<std::string, VolumeCell> volume;
    std::unordered_map<std::string, LevelMeter> level_meter;
    std::unordered_map<std::string, PausedCell> paused;
    std::unordered_map<std::string, SeekCounter> seek_counter;
};

// The writing end of a ring whose reading end already sits in the plan of `output_id`. It waits
// here between planning and open_inputs, which either moves it into a broadcast slot or releases
// it when the output keeps its old slot.
struct ConsumerBinding {
    std::string output_id;
    std::string input_id;
    SampleRingProducer writer;
};

// Ties a slot to the input and output it serves. Slots are opened or kept after planning, so
// open_inputs uses these records afterwards to put the slot's counters into the matching source
// probe.
struct Rebinding {
    std::string input_id;
    std::string output_id;
    ConsumerSlot slot;
};

// The rate the planner is told for an input: the device's configured rate, the mix rate found for
// system audio, a fixed 48000 for app audio, and otherwise the rate probed from the file.
std::uint32_t input_rate_of(const ResolvedInput& resolved) {
    return std::visit(
        [](const auto& r) -> std::uint32_t {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ResolvedInput::DeviceCapture>) return r.config.config.sample_rate;
            else if constexpr (std::is_same_v<T, ResolvedInput::SystemAudio>) return r.sample_rate;
            else if constexpr (std::is_same_v<T, ResolvedInput::AppAudio>) return 48000;
            else return r.probe.sample_rate;
        },
        resolved.value);
}

// Devices and files are raised to at least one channel, so a probe that reports 0 gives 1 and ring
// sizes or divisions based on it never see zero. System and app audio count as stereo.
std::uint32_t input_channels_of(const ResolvedInput& resolved) {
    return std::visit(
        [](const auto& r) -> std::uint32_t {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ResolvedInput::DeviceCapture>) return std::max<std::uint32_t>(r.config.config.channels, 1);
            else if constexpr (std::is_same_v<T, ResolvedInput::AudioFile>) return std::max<std::uint32_t>(r.probe.channels, 1);
            else return 2;
        },
        resolved.value);
}

// Wraps a sink that runs on a plain worker thread, without a device stream, meter or probe. The
// stop flag and thread become the WorkerHandle, and the feed is kept because later plans reach the
// sink through it. The caller still has to set the signature.
OutputRuntime from_sink_worker(OutputKind kind, SinkWorker worker, std::uint32_t sample_rate) {
    OutputRuntime out;
    out.kind = kind;
    out.worker = WorkerHandle{std::move(worker.stop), std::move(worker.thread)};
    out.feed = std::move(worker.feed);
    out.sample_rate = sample_rate;
    return out;
}

// Turns the optional error of hand_over_plan into an AudioResult. That call first pops the plans
// the sink sent back, so they are freed on this thread, and then pushes the new one; if the sink
// has not yet made room in the ring, it fails with "worker swap queue full".
AudioResult hand_over(PlanFeed& feed, ProcessingPlan plan) { return hand_over_plan(feed, std::move(plan)); }

// The build's working state for one call; dropped when the call ends, whatever the outcome.
class PipelineBuild {
public:
    // `runtime`, `graph` and `services` are held by reference and must outlive the build. The
    // effect builder works directly on runtime.effects, so cells it creates while planning are in
    // the runtime at once, not at the end of the build.
    PipelineBuild(PipelineRuntime& runtime, const RuntimeGraph& graph, AppHandle app, PipelineServices& services)
        : rt_(runtime), graph_(graph), app_(std::move(app)), svc_(services), effects_(runtime.effects, runtime.plugin_host) {}

    // Runs the steps in a fixed order, since each one uses what earlier ones left in the members.
    // The first error ends the build and is returned; changes already made to the runtime by then
    // stay in it, and the meter and watchdog threads are not restarted.
    AudioResult run() {
        if (auto r = resolve_inputs(); !r) return r;
        warn_speaker_used_as_microphone();
        prepare_input_cells();
        decide_replans();
        // Has to come before planning: plan_outputs remembers positions in rt_.plan_outputs, and
        // erasing entries later would shift them.
        drop_replaced_probes();
        if (auto r = resolve_sinks(); !r) return r;
        if (auto r = plan_outputs(); !r) return r;
        if (auto r = plan_monitor(); !r) return r;
        // Sits between planning and opening because it needs the new plans of both ends of a feed
        // at once. open_outputs moves each plan out of plans_ as it goes, after which the carry
        // flags could no longer be set.
        keep_shared_feeds();
        if (auto r = open_inputs(); !r) return r;
        if (auto r = open_outputs(); !r) return r;
        if (auto r = open_monitor(); !r) return r;
        // Slots of the previous plans are closed after the outputs and the monitor were given
        // their new plans, so an old plan is not cut off from its input before its successor is on
        // the way.
        close_pending_slots();
        store_input_volumes();
        log_reconciled();
        // A speaker's own meter is made in open_speaker and kept on its OutputRuntime, so it is
        // copied into the registry here, just before restart_meter_tick collects the meters from
        // there.
        for (const auto& [id, output] : rt_.outputs)
            if (output.kind == OutputKind::Speaker) rt_.level_meters[id] = output.level_meter;
        restart_meter_tick();
        restart_watchdog();
        return {};
    }

private:
    // Device-backed inputs that are not open yet are resolved; open ones keep what they were opened with.
    AudioResult resolve_inputs() {
        // Fills the rate and channel maps for open and new inputs alike, since the planner needs
        // both, but queues just the new ones in input_sources_ for opening. A device or file that
        // cannot be resolved fails the build before any output has been touched.
        for (const auto& input : graph_.inputs) {
            if (!is_device_backed(input.source)) continue;
            // An open input reports the format it really runs at. Resolving it again could give
            // another rate than the one its stream delivers, and the new plans would then resample
            // from the wrong rate.
            if (auto open = rt_.inputs.find(input.id); open != rt_.inputs.end()) {
                input_rates_[input.id] = open->second.sample_rate;
                input_channels_[input.id] = open->second.channels;
                continue;
            }
            ResolvedInput resolved;
            if (auto* mic = std::get_if<InputSource::Microphone>(&input.source.value)) {
                auto device = svc_.resolve_microphone(mic->device_id);
                if (!device) return std::move(device).error();
                resolved.value = std::move(*device);
            } else if (auto* system = std::get_if<InputSource::SystemAudio>(&input.source.value)) {
                // Without a known mix rate, 48000 is assumed and the build goes on, unlike the
                // microphone and file cases, where a failure ends it.
                auto rate = svc_.default_output_mix_rate();
                resolved.value = ResolvedInput::SystemAudio{system->exclude_current_app, rate ? *rate : 48000u};
            } else if (auto* app = std::get_if<InputSource::AppAudio>(&input.source.value)) {
                resolved.value = ResolvedInput::AppAudio{app->bundle_id};
            } else if (auto* file = std::get_if<InputSource::AudioFile>(&input.source.value)) {
                auto probe = svc_.probe_audio_file(file->path);
                if (!probe) return std::move(probe).error();
                resolved.value = ResolvedInput::AudioFile{file->path, *probe};
            }
            input_rates_[input.id] = input_rate_of(resolved);
            input_channels_[input.id] = input_channels_of(resolved);
            input_sources_.emplace_back(input.id, std::move(resolved));
        }
        return {};
    }

    // Only logs; the build continues either way. The device ids are compared as the graph gives
    // them, and the set makes one microphone used by several inputs count once.
    void warn_speaker_used_as_microphone() {
        std::set<std::string, std::less<>> mic_devices;
        for (const auto& input : graph_.inputs)
            if (auto* mic = std::get_if<InputSource::Microphone>(&input.source.value)) mic_devices.insert(mic->device_id);
        if (mic_devices.empty()) return;
        for (const auto& output : graph_.outputs) {
            auto* speaker = std::get_if<OutputSink::Speaker>(&output.sink.value);
            if (speaker && mic_devices.contains(speaker->device_id))
                log::warn(PIPELINE_LOG_TARGET,
                          "speaker device is also used as microphone -- the OS may force a reduced Bluetooth (HFP) profile",
                          {log::display("device", speaker->device_id)});
        }
    }

    // Gathers one cell per input for the planner, whether the input is open or about to be opened.
    // Cells are created for inputs without a runtime and taken over from the runtime for the
    // others, so a pause, seek or volume change reaches old and new plans of an open input through
    // the same object.
    void prepare_input_cells() {
        for (const auto& input : graph_.inputs) {
            if (rt_.inputs.contains(input.id)) continue;
            new_cells_.volume[input.id] = std::make_shared<std::atomic<float>>(input.volume);
            new_cells_.level_meter[input.id] = new_level_meter(input.id);
            if (std::holds_alternative<InputSource::AudioFile>(input.source.value)) {
                // The flag is the inverse of auto_start: with auto_start false the cell begins as
                // true and the file waits paused, with auto_start true it plays at once.
                new_cells_.paused[input.id] = std::make_shared<std::atomic<bool>>(!input.auto_start);
                new_cells_.seek_counter[input.id] = std::make_shared<std::atomic<std::uint64_t>>(0);
            }
        }
        for (const auto& [id, input] : rt_.inputs) {
            volume_cells_[id] = input.volume;
            if (input.paused) paused_cells_[id] = input.paused;
            if (input.seek_counter) seek_counters_[id] = input.seek_counter;
            if (auto meter = rt_.level_meters.find(id); meter != rt_.level_meters.end()) level_meter_cells_[id] = meter->second;
        }
        // New cells are made just for ids missing from rt_.inputs, so these loops add entries and
        // do not overwrite the ones taken from the open inputs above.
        for (const auto& [id, cell] : new_cells_.volume) volume_cells_[id] = cell;
        for (const auto& [id, cell] : new_cells_.paused) paused_cells_[id] = cell;
        for (const auto& [id, cell] : new_cells_.seek_counter) seek_counters_[id] = cell;
        for (const auto& [id, cell] : new_cells_.level_meter) level_meter_cells_[id] = cell;
    }

    // Also true when no monitor is running, so a first start counts as a change. It says nothing
    // about whether a monitor is wanted; monitor_replanned adds that test.
    bool monitor_signature_changed() const {
        const OutputRuntime* monitor = find_output(rt_, MONITOR_OUTPUT_ID, OutputKind::Monitor);
        return !monitor || !(monitor->signature == compute_plan_signature(graph_, MONITOR_OUTPUT_ID));
    }

    // Whether this build plans the monitor (once decide_replans has run).
    bool monitor_replanned() const { return needs_monitor_ && (monitor_forced_ || monitor_signature_changed()); }

    // Chooses the outputs that get a new plan. It starts with those that are new or whose
    // signature differs, then widens the set over running feeds and over outputs that share nodes.
    // The rest keep playing their present plan untouched, so a wrong "unchanged" here would leave
    // an output on an outdated plan.
    void decide_replans() {
        needs_monitor_ = graph_needs_monitor(graph_);
        // A node reached by several outputs is run by one owner, and the others read its result
        // from a ring. The result of this call is used again for the rings in
        // make_feeds_for_sharers and for the pass-through nodes in request().
        ownership_ = assign_node_owners(graph_, needs_monitor_);
        const auto sharing = collect_sharing_outputs(ownership_);
        for (const auto& output : graph_.outputs) {
            const PlanSignature* running = find_output_runtime(rt_, output.id);
            if (!running || !(*running == compute_plan_signature(graph_, output.id))) replan_.insert(output.id);
        }
        replan_both_ends_of_running_feeds();
        // Sharing outputs are re-planned all together or not at all. If A and B share a node and
        // just B changed, B's new plan needs a ring written by A, and such a ring is created only
        // while A is being planned in the same build.
        bool fires = false;
        for (const auto& member : sharing) {
            if (replan_.contains(member) ||
                (member == MONITOR_OUTPUT_ID && (monitor_forced_ || monitor_signature_changed()))) {
                fires = true;
                break;
            }
        }
        if (!fires) return;
        // The monitor is not a graph output and has no place in replan_, so its membership in the
        // sharing set is recorded in this flag.
        monitor_forced_ = monitor_forced_ || sharing.contains(MONITOR_OUTPUT_ID);
        for (const auto& member : sharing)
            if (member != MONITOR_OUTPUT_ID) replan_.insert(member);
        // Repeated because the outputs just added may be an end of a running feed whose other end
        // lies outside the present sharing set.
        replan_both_ends_of_running_feeds();
    }

    // A running feed whose writing or reading plan is replaced ends with it: the other end is re-planned too, or it
    // would go on reading a ring nobody writes any more (or writing one nobody reads).
    void replan_both_ends_of_running_feeds() {
        const auto replanned = [&](const std::string& id) {
            return id == MONITOR_OUTPUT_ID ? monitor_forced_ || monitor_signature_changed() : replan_.contains(id);
        };
        // Called just for an end that is not re-planned yet. A monitor that is no longer needed is
        // left unforced, so a dying feed does not bring it back.
        const auto force = [&](const std::string& id) {
            if (id == MONITOR_OUTPUT_ID) monitor_forced_ = needs_monitor_;
            else replan_.insert(id);
        };
        // For a running feed from A to B, a new plan for A alone forces B, and a new plan for B
        // alone forces A. After the first test has forced the reader, the second finds both ends
        // re-planned and does nothing.
        for (const auto& feed : rt_.feeds) {
            if (replanned(feed.owner) && !replanned(feed.reader)) force(feed.reader);
            if (replanned(feed.reader) && !replanned(feed.owner)) force(feed.owner);
        }
    }

    // The watchdog is restarted with the probes of every running plan: an output that keeps its plan keeps its
    // probes (or a stalled kept sink would go unreported and its block-path log lines unwritten); a re-planned
    // output's probes are replaced by its new plan's, and a closed output's go.
    void drop_replaced_probes() {
        std::set<std::string, std::less<>> kept;
        for (const auto& output : graph_.outputs)
            if (!replan_.contains(output.id) && rt_.outputs.contains(output.id)) kept.insert(output.id);
        const std::string monitor(MONITOR_OUTPUT_ID);
        // The monitor does not appear in graph_.outputs, so it is checked on its own. When it is
        // re-planned or not needed, its probes are erased below like those of a closed output.
        if (needs_monitor_ && !monitor_replanned() && rt_.outputs.contains(monitor)) kept.insert(monitor);
        std::erase_if(rt_.plan_sources, [&](const SourceProbe& probe) { return !kept.contains(probe.output_id); });
        std::erase_if(rt_.plan_outputs, [&](const OutputProbe& probe) { return !kept.contains(probe.output_id); });
    }

    // Covers just the re-planned outputs; the presence of an entry in output_sinks_ is later what
    // tells plan_outputs to plan an output. A speaker is resolved even if it is already running,
    // because keeps_running compares the device's current rate with the running one.
    AudioResult resolve_sinks() {
        for (const auto& output : graph_.outputs) {
            if (!replan_.contains(output.id)) continue;
            ResolvedSink sink;
            if (auto* speaker = std::get_if<OutputSink::Speaker>(&output.sink.value)) {
                auto device = svc_.open_cue_output(speaker->device_id);
                if (!device) return std::move(device).error();
                sink.value = std::move(*device);
            } else if (auto* rec = std::get_if<OutputSink::FileRecording>(&output.sink.value)) {
                sink.value = ResolvedSink::Recorder{rec->channels, recorder_rate(output.id, rec->format), rec->format, rec->path,
                                                   rec->allow_overwrite};
            } else if (std::holds_alternative<OutputSink::WebRtc>(output.sink.value)) {
                sink.value = ResolvedSink::WebRtcSend{};
            } else {
                // The fallback for every sink that is not a speaker, a recording or WebRTC.
                // open_outputs and keeps_running treat the remaining alternative as a network
                // sender in the same way.
                sink.value = ResolvedSink::Network{};
            }
            output_sinks_.emplace(output.id, std::move(sink));
        }
        return {};
    }

    // Picks a file's sample rate in order of priority: the running recorder's, the fixed rate of
    // Opus and MP3, then the highest rate among the inputs upstream of this output.
    std::uint32_t recorder_rate(const std::string& output_id, const RecordingFormat& format) const {
        // A recorder that keeps running keeps its rate, so its take stays one continuous file; the plan
        // resamples whatever now feeds it.
        if (const OutputRuntime* running = find_output(rt_, output_id, OutputKind::Recorder)) return running->sample_rate;
        if (std::holds_alternative<RecordingFormat::Opus>(format.value) || std::holds_alternative<RecordingFormat::Mp3>(format.value))
            return 48000;
        // Inputs that do not lead to this recorder are ignored, so an unrelated 96000 Hz device
        // does not raise the file's rate. With upstream inputs at 44100 and 48000 the result is
        // 48000, with 44100 alone it stays 44100. Inputs without a recorded rate leave `rate` at
        // 0, which becomes 48000.
        const auto upstream = upstream_node_ids(graph_, output_id);
        std::uint32_t rate = 0;
        for (const auto& input : graph_.inputs) {
            if (!upstream.contains(input.id)) continue;
            if (auto r = input_rates_.find(input.id); r != input_rates_.end()) rate = std::max(rate, r->second);
        }
        return rate == 0 ? 48000 : rate;
    }

    // The planner writes the nodes' cells straight into the runtime's registry (through `effects_`).
    PlanRequest request(std::optional<std::string> output_id, std::uint32_t rate, bool live,
                        std::vector<std::pair<std::string, SampleRingProducer>>& captures) {
        // Without an output id the request is for the monitor, and MONITOR_OUTPUT_ID then serves
        // as the key for feeds and pass-through nodes. The request points at `captures` and at
        // members of this build, so it must be used before they go away.
        PlanRequest req;
        req.output_id = std::move(output_id);
        req.sample_rate = rate;
        req.live = live;
        req.graph = &graph_;
        req.input_rates = input_rates_;
        req.input_channels = input_channels_;
        // The planner leaves the writing ends of its input rings here, each with an input id. The
        // caller turns them into consumer bindings after the plan succeeded.
        req.capture_producers = &captures;
        req.effects = &effects_;
        req.input_gains = volume_cells_;
        req.input_pause_flags = paused_cells_;
        req.input_generations = seek_counters_;
        req.input_meters = level_meter_cells_;
        const std::string key = req.output_id.value_or(std::string(MONITOR_OUTPUT_ID));
        // Moves the reading ends made by owners planned earlier into this plan, each of which can
        // be used once. An owner therefore has to be planned before its sharers: a feed created
        // after this point would not be found by the plan that needs it.
        if (auto feeds = shared_feeds_.find(key); feeds != shared_feeds_.end()) {
            for (auto& [node, feed] : feeds->second) req.cuts.emplace(node, std::move(feed));
            shared_feeds_.erase(feeds);
        }
        req.pass_through = pass_through_nodes(ownership_, key);
        req.remote = svc_.remote_streams();
        req.webrtc = svc_.webrtc_sessions();
        return req;
    }

    // Publishes the parts of a fresh plan that other threads watch: control handles, meters and
    // source probes. It has to run before the meter and watchdog threads are restarted, as they
    // receive what is in these registries at that time. Handles and meters replace older ones of
    // the same node, while probes are appended.
    void merge(PlanBuild& planned) {
        // The planner made these handles; a plug-in node's are not in the registry yet.
        for (auto& [id, controls] : planned.effect_controls) rt_.effects.param_handles.insert_or_assign(id, std::move(controls));
        for (auto& meter : planned.level_meters) rt_.level_meters[meter->node_id] = meter;
        for (auto& source : planned.source_probes) rt_.plan_sources.push_back(std::move(source));
    }

    // The owner's plan writes each shared node's output into one ring per sharing output.
    void make_feeds_for_sharers(const std::string& owner, PlanBuild& planned) {
        // Goes through the nodes this output owns and that its plan really placed; other nodes are
        // skipped. It must run while the plan is still in `planned`, since the taps are added to
        // the plan's own steps.
        for (const auto& [node, sharers] : ownership_.node_sharers) {
            if (sharers.empty()) continue;
            auto owned = ownership_.node_owners.find(node);
            if (owned == ownership_.node_owners.end() || owned->second != owner) continue;
            auto placed = planned.node_index.find(node);
            if (placed == planned.node_index.end()) continue;
            const std::size_t step_index = placed->second.step;
            const std::uint64_t channels = placed->second.channels;
            // The views point into the strings of ownership_.node_sharers, which stay unchanged
            // during the loop.
            std::unordered_set<std::string_view> fed;
            for (const auto& sharer : sharers) {
                // An output that reaches the node along two paths is listed twice; one ring serves it. A second
                // ring would replace the first's reader and leave its writer filling a ring nobody reads.
                if (!fed.insert(sharer).second) continue;
                // The ring's size counts samples, not frames, so that it holds RING_FRAMES frames
                // whatever the width: a stereo node gets 2 * RING_FRAMES samples.
                auto [writer, reader] = new_sample_ring(static_cast<std::size_t>(channels) * RING_FRAMES);
                if (step_index < planned.plan.steps.size())
                    if (auto* step = std::get_if<NodeStep>(&planned.plan.steps[step_index])) {
                        step->node_id = node;
                        step->taps.push_back({std::move(writer), sharer});
                    }
                // Stored by reader first and node second, so request() can collect all cuts of one
                // output in a single lookup. The owner's plan rate goes with the cut, because the
                // reader may run at another rate.
                shared_feeds_[sharer].insert_or_assign(node, CutSource{node, std::move(reader), planned.plan.sample_rate, channels});
                // Recorded for keep_shared_feeds, which compares it with the running feeds and
                // then makes it part of rt_.feeds for the next build.
                new_feeds_.push_back({owner, node, sharer, channels});
            }
        }
    }

    // Plans the outputs in graph order, and nothing is opened yet, so a planning error leaves the
    // sinks running as they were. Each plan is stored by id until open_outputs hands it over or
    // starts a sink with it.
    AudioResult plan_outputs() {
        for (const auto& output : graph_.outputs) {
            auto sink = output_sinks_.find(output.id);
            if (sink == output_sinks_.end()) continue;
            // A speaker's plan runs at the device rate and a recorder's at the file rate; network
            // and WebRTC sinks keep the 48000 set here.
            std::uint32_t rate = 48000;
            if (auto* s = std::get_if<ResolvedSpeaker>(&sink->second.value)) rate = s->config.config.sample_rate;
            if (auto* r = std::get_if<ResolvedSink::Recorder>(&sink->second.value)) rate = r->sample_rate;
            // File recordings run heavy effects inline rather than on offload workers.
            const bool live = !std::holds_alternative<OutputSink::FileRecording>(output.sink.value);
            std::vector<std::pair<std::string, SampleRingProducer>> captures;
            auto planned = plan_output_dag(request(output.id, rate, live, captures));
            if (!planned) return std::move(planned).error();
            // Comes before the plan is moved into plans_ and before the next output is planned,
            // because a later sharer picks up its cuts from shared_feeds_ in request().
            make_feeds_for_sharers(output.id, *planned);
            for (auto& [input_id, writer] : captures) consumer_bindings_.push_back({output.id, input_id, std::move(writer)});
            merge(*planned);
            rt_.plan_outputs.push_back(std::move(planned->output_probe));
            // The position lets note_speaker_probe complete this probe once the device is open. It
            // stays valid because after drop_replaced_probes the list only grows during the build.
            plan_output_index_[output.id] = rt_.plan_outputs.size() - 1;
            plans_.insert_or_assign(output.id, std::move(planned->plan));
        }
        return {};
    }

    // Planned after all outputs, so the feeds it reads already exist. It makes no feeds itself, as
    // no plan follows that could read them.
    AudioResult plan_monitor() {
        if (!monitor_replanned()) return {};
        // The monitor has no device to dictate its rate, so it takes the highest known input rate:
        // 48000 for a 44100 microphone beside a 48000 file. With no known rate it also uses 48000.
        std::uint32_t rate = 0;
        for (const auto& [id, r] : input_rates_) rate = std::max(rate, r);
        std::vector<std::pair<std::string, SampleRingProducer>> captures;
        auto planned = plan_output_dag(request(std::nullopt, rate == 0 ? 48000 : rate, true, captures));
        if (!planned) return std::move(planned).error();
        for (auto& [input_id, writer] : captures)
            consumer_bindings_.push_back({std::string(MONITOR_OUTPUT_ID), input_id, std::move(writer)});
        merge(*planned);
        rt_.plan_outputs.push_back(std::move(planned->output_probe));
        monitor_plan_ = std::move(planned->plan);
        return {};
    }

    // One slot per consumer plan on the input's broadcast.
    AudioResult open_slot(InputRuntime& input, const std::string& input_id, const std::string& output_id, SampleRingProducer writer) {
        // Takes over the writer and notes the slot three times: under its output, under its id
        // with the counters so that a later build can find its reader, and as a rebinding for the
        // probes. The slot is moved last, because the lines before still read it.
        auto slot = svc_.open_input_broadcast_slot(*input.broadcast, std::move(writer));
        if (!slot) return std::move(slot).error();
        input.consumers[output_id].push_back(slot->id);
        input.slot_readers.insert_or_assign(slot->id, SlotReader{output_id, slot->fed_samples, slot->dropped_samples});
        rebindings_.push_back({input_id, output_id, std::move(*slot)});
        return {};
    }

    // Whether a running output takes the plan for `sink` through its hand-over ring rather than being opened afresh:
    // a speaker or recorder that keeps its rate, and any network sender or WebRTC send role.
    static bool keeps_running(const OutputRuntime& running, const ResolvedSink& sink) {
        if (auto* speaker = std::get_if<ResolvedSpeaker>(&sink.value))
            return running.kind == OutputKind::Speaker && running.sample_rate == speaker->config.config.sample_rate;
        if (auto* recorder = std::get_if<ResolvedSink::Recorder>(&sink.value))
            return running.kind == OutputKind::Recorder && running.sample_rate == recorder->sample_rate;
        if (std::holds_alternative<ResolvedSink::WebRtcSend>(sink.value)) return running.kind == OutputKind::WebRtcSend;
        return running.kind == OutputKind::NetSender;
    }

    // Whether open_outputs hands the output's new plan to its running sink (rather than opening it afresh).
    bool hands_over(const std::string& output_id) const {
        // The answer holds between planning and opening. open_outputs removes an output's sink and
        // plan as it processes it, and from then on this returns false, so keep_shared_feeds and
        // keep_slot have to ask earlier. The monitor needs just a running sink and a new plan.
        auto running = rt_.outputs.find(output_id);
        if (running == rt_.outputs.end()) return false;
        if (output_id == MONITOR_OUTPUT_ID) return monitor_plan_.has_value();
        auto sink = output_sinks_.find(output_id);
        if (sink == output_sinks_.end() || !plans_.contains(output_id)) return false;
        return keeps_running(running->second, sink->second);
    }

    // Returns null for an output that was not re-planned. The pointer leads into plans_ or
    // monitor_plan_ and must not be kept past the point where the plan is moved out.
    ProcessingPlan* new_plan_of(const std::string& output_id) {
        if (output_id == MONITOR_OUTPUT_ID) return monitor_plan_ ? &*monitor_plan_ : nullptr;
        auto planned = plans_.find(output_id);
        return planned == plans_.end() ? nullptr : &planned->second;
    }

    bool is_running(const std::string& output_id) const { return rt_.outputs.contains(output_id); }

    // A shared node's feed that the same outputs go on writing and reading keeps its ring: the owner's new plan
    // takes over the old plan's tap and the reader's new plan the old cut, whichever of the two sinks adopts its
    // plan first, so the reader loses nothing and hears nothing twice. Feeds between outputs that were not
    // re-planned stay as they are.
    void keep_shared_feeds() {
        // A ring can be carried over only if both its ends live on in running sinks. If either
        // sink is opened afresh, its old plan does not pass to the new one, and the feed uses the
        // new ring on both sides.
        for (const auto& feed : new_feeds_) {
            if (std::find(rt_.feeds.begin(), rt_.feeds.end(), feed) == rt_.feeds.end()) continue;
            if (!hands_over(feed.owner) || !hands_over(feed.reader)) continue;
            ProcessingPlan* owner = new_plan_of(feed.owner);
            ProcessingPlan* reader = new_plan_of(feed.reader);
            if (!owner || !reader) continue;
            FeedTap* tap = find_feed_tap(*owner, feed.node, feed.reader);
            RingSource* cut = only_ring_source(*reader, feed.node, true);
            // Both ends are found before either flag is set. Flagging one alone would put the
            // writer on the old ring and the reader on the new one, or the reverse, and the shared
            // node would fall silent for that reader.
            if (!tap || !cut) continue;
            tap->carry = true;
            cut->carry_reading = true;
        }
        // Rebuilds the feed list for the next build: old feeds whose two ends both run on without
        // a new plan, followed by every feed made now. A carried feed enters through new_feeds_,
        // so it is not listed twice.
        std::vector<SharedFeed> running;
        for (auto& feed : rt_.feeds)
            if (!new_plan_of(feed.owner) && !new_plan_of(feed.reader) && is_running(feed.owner) && is_running(feed.reader))
                running.push_back(std::move(feed));
        for (const auto& feed : new_feeds_) running.push_back(feed);
        rt_.feeds = std::move(running);
    }

    // A re-planned output that goes on running keeps its slot on a kept input: its new plan takes over the old
    // plan's reading end when the sink adopts it, so the samples queued in the slot are neither lost nor heard
    // twice. Only when the output read the input through one slot and its new plan reads it through one source.
    bool keep_slot(InputRuntime& input, const std::string& input_id, const std::string& output_id,
                   std::vector<std::pair<std::string, std::uint64_t>>& pending) {
        // `pending` holds slots due to be closed; keeping one means taking it off that list. With
        // slots 3 for A and 7 for B pending on one input, a call for A keeps 3 and leaves 7. Every
        // return of false happens before anything is changed, so the caller can simply open a new
        // slot.
        if (!hands_over(output_id)) return false;
        ProcessingPlan* plan = new_plan_of(output_id);
        if (!plan) return false;
        RingSource* reader = only_ring_source(*plan, input_id, false);
        if (!reader) return false;
        auto kept = pending.end();
        for (auto entry = pending.begin(); entry != pending.end(); ++entry) {
            if (entry->first != input_id) continue;
            auto slot_reader = input.slot_readers.find(entry->second);
            if (slot_reader == input.slot_readers.end() || slot_reader->second.output_id != output_id) continue;
            // Two slots of the same output on this input make it unclear which queue the single
            // reader should continue, so neither is kept.
            if (kept != pending.end()) return false;
            kept = entry;
        }
        if (kept == pending.end()) return false;
        // The id is copied before the erase, which invalidates `kept`. The slot's entry in
        // slot_readers stays as it is, because slot and reader remain the same.
        const std::uint64_t slot = kept->second;
        pending.erase(kept);
        const SlotReader& slot_reader = input.slot_readers.at(slot);
        input.consumers[output_id].push_back(slot);
        rebindings_.push_back({input_id, output_id, ConsumerSlot{slot, slot_reader.fed_samples, slot_reader.dropped_samples}});
        // Tells the new plan to take the old plan's reading end on adoption instead of its own
        // ring. The caller then releases the new ring's writer, as nothing will be sent through
        // it.
        reader->carry_reading = true;
        return true;
    }

    // Builds the InputRuntime locally and stores it in rt_.inputs as the last step, so an input
    // whose slot or stream fails to open does not appear there. A null `consumers` means that no
    // plan reads the input through its broadcast.
    AudioResult open_new_input(const std::string& id, const ResolvedInput& resolved,
                               std::vector<std::pair<std::string, SampleRingProducer>>* consumers) {
        InputRuntime input;
        input.sample_rate = input_rate_of(resolved);
        input.channels = input_channels_of(resolved);
        LevelMeter meter = new_cells_.level_meter.contains(id) ? new_cells_.level_meter[id] : new_level_meter(id);
        rt_.level_meters[id] = meter;
        input.volume = new_cells_.volume.contains(id) ? new_cells_.volume[id] : std::make_shared<std::atomic<float>>(1.0f);
        if (auto p = new_cells_.paused.find(id); p != new_cells_.paused.end()) input.paused = p->second;
        if (auto s = new_cells_.seek_counter.find(id); s != new_cells_.seek_counter.end()) input.seek_counter = s->second;
        input.broadcast = svc_.new_input_broadcast();
        if (consumers) {
            // The slots are in place before the stream that feeds the broadcast is opened, so each
            // reader is attached from the first samples on.
            for (auto& [output_id, writer] : *consumers)
                if (auto r = open_slot(input, id, output_id, std::move(writer)); !r) return r;
        }
        // A consumed input is metered by the plans that read it; an unconsumed one by its stream.
        auto opened = svc_.open_input_stream(id, resolved, input.broadcast, input.paused, consumers ? nullptr : meter, app_);
        if (!opened) return std::move(opened).error();
        input.source = std::move(*opened);
        rt_.inputs.insert_or_assign(id, std::move(input));
        return {};
    }

    // Finds a resolved input that still waits to be opened. Null means that the id was not
    // resolved in this build or that mark_opened has already emptied its entry.
    ResolvedInput* find_source(const std::string& id) {
        for (auto& [source_id, resolved] : input_sources_)
            if (source_id == id && resolved) return &*resolved;
        return nullptr;
    }

    // Attaches the new plans' readers to their inputs in three passes: inputs that plans read,
    // either running or new, then the probes' counters, then new inputs that nobody reads.
    // Bindings are grouped by input so that a new input is opened once with all its readers.
    AudioResult open_inputs() {
        // The map has no fixed order, so this list keeps the order in which inputs were first met
        // and makes the opening order follow the plans.
        std::vector<std::string> order;
        std::unordered_map<std::string, std::vector<std::pair<std::string, SampleRingProducer>>> groups;
        for (auto& binding : consumer_bindings_) {
            auto [it, fresh] = groups.try_emplace(binding.input_id);
            if (fresh) order.push_back(binding.input_id);
            it->second.emplace_back(binding.output_id, std::move(binding.writer));
        }
        // The list is worked on locally, and what remains is put back at the end for
        // close_pending_slots. The explicit clear gives the moved-from vector a defined, empty
        // state.
        auto pending = std::move(rt_.pending_slot_releases);
        rt_.pending_slot_releases.clear();

        for (const auto& input_id : order) {
            auto& consumers = groups[input_id];
            if (auto running = rt_.inputs.find(input_id); running != rt_.inputs.end()) {
                InputRuntime& input = running->second;
                // Kept slots first, so that making room for new ones never closes a slot an output could keep.
                for (auto& [output_id, writer] : consumers)
                    if (keep_slot(input, input_id, output_id, pending)) writer.release();
                for (auto& [output_id, writer] : consumers) {
                    if (!writer) continue;
                    // Pending slots are closed early only when the broadcast has no room left.
                    // Otherwise they stay open until the outputs have received their new plans.
                    if (!svc_.has_free_slot(*input.broadcast)) {
                        release_pending_slots(pending, input_id, *input.broadcast, svc_);
                        svc_.drain_input_broadcast_queue(*input.broadcast);
                    }
                    if (auto r = open_slot(input, input_id, output_id, std::move(writer)); !r) return r;
                }
                continue;
            }
            ResolvedInput* resolved = find_source(input_id);
            if (!resolved) return AudioError::validation("input runtime missing for " + input_id);
            // The source is moved out and its entry emptied before opening, so the last loop does
            // not open the same input a second time.
            ResolvedInput taken = std::move(*resolved);
            mark_opened(input_id);
            if (auto r = open_new_input(input_id, taken, &consumers); !r) return r;
        }

        // The planner made these probes before any slot existed, so they get the counters of the
        // slot that now serves them, whether kept or newly opened. Without this the watchdog would
        // not see what was fed to or dropped from the slot.
        for (const auto& rebinding : rebindings_) {
            for (auto& source : rt_.plan_sources) {
                if (source.output_id != rebinding.output_id || source.node_id != rebinding.input_id) continue;
                source.fed_samples = rebinding.slot.fed_samples;
                source.dropped_samples = rebinding.slot.dropped_samples;
                break;
            }
        }

        // New inputs that no plan reads are opened as well, without consumers, so that their
        // stream drives the level meter. Audio files are left out.
        for (auto& [input_id, resolved] : input_sources_) {
            if (!resolved || rt_.inputs.contains(input_id)) continue;
            if (std::holds_alternative<ResolvedInput::AudioFile>(resolved->value)) continue;  // nobody reads it: no player
            ResolvedInput taken = std::move(*resolved);
            resolved.reset();
            if (auto r = open_new_input(input_id, taken, nullptr); !r) return r;
        }

        // Slots that were neither kept nor closed to make room go back to the runtime. The pause
        // applies only if there are any; close_pending_slots deals with them after the outputs and
        // the monitor.
        rt_.pending_slot_releases = std::move(pending);
        if (!rt_.pending_slot_releases.empty()) svc_.pause_audio_thread(PENDING_SLOT_PAUSE);
        return {};
    }

    // Empties the entry but leaves it in the vector, so the order and the positions of the other
    // sources do not change.
    void mark_opened(const std::string& id) {
        for (auto& [source_id, resolved] : input_sources_)
            if (source_id == id) resolved.reset();
    }

    // Each re-planned output: a running one that keeps its sink takes the new plan through its hand-over ring;
    // otherwise the old one (if any) is released and the opener of its kind starts it afresh.
    AudioResult open_outputs() {
        for (const auto& output : graph_.outputs) {
            const std::string& id = output.id;
            auto planned = plans_.find(id);
            if (planned == plans_.end()) continue;
            auto sink_entry = output_sinks_.find(id);
            if (sink_entry == output_sinks_.end()) return AudioError::validation("output runtime missing for " + id);
            // Sink and plan are taken out of the build's maps, as this output now owns them.
            // Decisions that depend on hands_over must be complete by this point.
            ResolvedSink sink = std::move(sink_entry->second);
            output_sinks_.erase(sink_entry);
            ProcessingPlan plan = std::move(planned->second);
            plans_.erase(planned);
            // The plan is fitted to the device's or file's channel count before it is handed over
            // or opened. Network and WebRTC plans keep the count the planner gave them.
            if (auto* speaker = std::get_if<ResolvedSpeaker>(&sink.value)) plan.channels = speaker->config.config.channels;
            if (auto* recorder = std::get_if<ResolvedSink::Recorder>(&sink.value)) plan.channels = recorder->channels;
            PlanSignature signature = compute_plan_signature(graph_, id);

            if (auto running = rt_.outputs.find(id); running != rt_.outputs.end()) {
                if (keeps_running(running->second, sink)) {
                    // The signature is replaced only after the ring accepted the plan. On an error
                    // it still describes the last plan that was handed over, which is what
                    // decide_replans compares with the graph next time.
                    if (auto r = hand_over(running->second.feed, std::move(plan)); !r) return r;
                    running->second.signature = std::move(signature);
                    note_speaker_probe(id, running->second, sink);
                    continue;
                }
                // The old sink is taken out of the runtime and released before its successor is
                // opened, so the two do not hold the same device or file at once. If opening then
                // fails, the output is absent from rt_.outputs and the next build plans it as new.
                OutputRuntime old = std::move(running->second);
                rt_.outputs.erase(running);
                release_output_runtime(old);
            }
            Expected<OutputRuntime, AudioError> opened = Unexpected(AudioError::validation("output runtime missing for " + id));
            if (auto* speaker = std::get_if<ResolvedSpeaker>(&sink.value)) opened = open_speaker(id, *speaker, std::move(plan));
            else if (auto* recorder = std::get_if<ResolvedSink::Recorder>(&sink.value))
                opened = open_recorder(id, *recorder, std::move(plan));
            else if (std::holds_alternative<ResolvedSink::WebRtcSend>(sink.value))
                opened = open_webrtc_send(std::move(plan));
            else opened = open_network(std::move(plan));
            if (!opened) return std::move(opened).error();
            opened->signature = std::move(signature);
            // Follows the opening because the device counters in output.probe exist only from then
            // on.
            note_speaker_probe(id, *opened, sink);
            rt_.outputs.insert_or_assign(id, std::move(*opened));
        }
        return {};
    }

    // The watchdog's probe of a speaker's plan carries the device's channels and counters.
    void note_speaker_probe(const std::string& id, const OutputRuntime& output, const ResolvedSink& sink) {
        const auto* speaker = std::get_if<ResolvedSpeaker>(&sink.value);
        auto index = plan_output_index_.find(id);
        // Does nothing for other sinks or for a speaker that was not planned in this build, so a
        // kept speaker's probe retains what an earlier build wrote into it.
        if (!speaker || output.kind != OutputKind::Speaker || index == plan_output_index_.end()) return;
        rt_.plan_outputs[index->second].channels = speaker->config.config.channels;
        rt_.plan_outputs[index->second].device = output.probe;
    }

    Expected<OutputRuntime, AudioError> open_speaker(const std::string& id, const ResolvedSpeaker& device, ProcessingPlan plan) {
        // The meter belongs to the opened speaker and lasts as long as it does: a later plan taken
        // through the ring keeps feeding the same meter, while reopening the speaker makes a new
        // one.
        LevelMeter meter = new_level_meter(id);
        // Read before the plan is moved into the stream on the next line.
        const std::uint64_t latency = plan.latency_frames;
        auto opened = svc_.open_speaker_stream(id, device, std::move(plan), meter, app_);
        if (!opened) return Unexpected(std::move(opened).error());
        OutputRuntime speaker;
        speaker.kind = OutputKind::Speaker;
        speaker.stream = std::move(opened->stream);
        speaker.worker = std::move(opened->worker);
        speaker.level_meter = std::move(meter);
        speaker.feed = std::move(opened->feed);
        speaker.stream_failed = std::move(opened->stream_failed);
        speaker.probe = std::move(opened->probe);
        speaker.plan_latency_frames = latency;
        speaker.sample_rate = device.config.config.sample_rate;
        return speaker;
    }

    Expected<OutputRuntime, AudioError> open_recorder(const std::string& id, const ResolvedSink::Recorder& rec,
                                                      ProcessingPlan plan) {
        // The recorder thread gets this flag in its RecorderStart.
        StopFlag stop = new_stop_flag();
        // Makes both ends of the hand-over: the inbox goes to the recorder thread with the first
        // plan already in place, and the feed stays here for later plans. The first plan therefore
        // does not pass through the ring.
        auto [inbox, feed] = open_output_runtime(std::move(plan));
        auto worker = svc_.spawn_recorder_thread(
            RecorderStart{app_, std::move(inbox), id, rec.path, rec.format, rec.channels, rec.sample_rate, stop,
                          rec.allow_overwrite});
        if (!worker) return Unexpected(AudioError::stream("spawn recorder thread: " + worker.error()));
        OutputRuntime out;
        out.kind = OutputKind::Recorder;
        out.worker = std::move(*worker);
        out.feed = std::move(feed);
        out.sample_rate = rec.sample_rate;
        return out;
    }

    // A network sender's plan ends in the ring sink its sender reads.
    Expected<OutputRuntime, AudioError> open_network(ProcessingPlan plan) {
        return open_wall_clock_sink(OutputKind::NetSender, std::move(plan));
    }

    // A WebRTC send role's plan ends in the send rings its session reads.
    Expected<OutputRuntime, AudioError> open_webrtc_send(ProcessingPlan plan) {
        return open_wall_clock_sink(OutputKind::WebRtcSend, std::move(plan));
    }

    // The "netsender" sink thread of a plan whose ring sink a network task drains, paced by the wall clock.
    Expected<OutputRuntime, AudioError> open_wall_clock_sink(OutputKind kind, ProcessingPlan plan) {
        // Read before the move; the rate is kept on the OutputRuntime because the plan is gone
        // from here afterwards.
        const std::uint32_t rate = plan.sample_rate;
        auto worker = svc_.open_netsender_output(std::move(plan));
        if (!worker) return Unexpected(std::move(worker).error());
        return from_sink_worker(kind, std::move(*worker), rate);
    }

    // Does nothing if the monitor was not re-planned. A running monitor takes any new plan through
    // its ring, even one with a different rate, since no device or file ties it to the old rate.
    AudioResult open_monitor() {
        if (!monitor_plan_) return {};
        PlanSignature signature = compute_plan_signature(graph_, MONITOR_OUTPUT_ID);
        const std::string id(MONITOR_OUTPUT_ID);
        if (auto running = rt_.outputs.find(id); running != rt_.outputs.end()) {
            if (auto r = hand_over(running->second.feed, std::move(*monitor_plan_)); !r) return r;
            running->second.signature = std::move(signature);
            return {};
        }
        auto worker = svc_.open_monitor_output(std::move(*monitor_plan_));
        if (!worker) return std::move(worker).error();
        // The rate is recorded as 0, and no decision in this build reads it: hands_over treats the
        // monitor separately and does not call keeps_running for it.
        OutputRuntime monitor = from_sink_worker(OutputKind::Monitor, std::move(*worker), 0);
        monitor.signature = std::move(signature);
        rt_.outputs.insert_or_assign(id, std::move(monitor));
        return {};
    }

    // Closes what open_inputs left over. An entry whose input is gone or has no broadcast is
    // skipped, and an empty list makes this a no-op. The list is emptied first, so no slot is left
    // to be closed again by the next build.
    void close_pending_slots() {
        auto pending = std::move(rt_.pending_slot_releases);
        rt_.pending_slot_releases.clear();
        for (const auto& [input_id, slot] : pending) {
            auto input = rt_.inputs.find(input_id);
            if (input == rt_.inputs.end() || !input->second.broadcast) continue;
            (void)svc_.close_input_broadcast_slot(*input->second.broadcast, slot);
            svc_.drain_input_broadcast_queue(*input->second.broadcast);
        }
    }

    // The atomic cell is the one the plans were given as input_gains, so a changed volume reaches
    // the plans of an open input without re-planning them. Inputs opened in this build already
    // hold the value.
    void store_input_volumes() {
        for (const auto& input : graph_.inputs)
            if (auto running = rt_.inputs.find(input.id); running != rt_.inputs.end() && running->second.volume)
                running->second.volume->store(input.volume);
    }

    void log_reconciled() {
        // Returns early so that nothing is counted when the level is off. Inputs, speakers and
        // recorders are counted from what is open, the other fields from the graph, so the numbers
        // can differ: a file nobody reads is in the graph but is not opened.
        if (!log::enabled(log::Level::Info, PIPELINE_LOG_TARGET)) return;
        log::info(PIPELINE_LOG_TARGET, "pipeline reconciled",
                  {log::field("inputs", rt_.inputs.size()),
                   log::field("speakers", count_outputs(rt_, OutputKind::Speaker)),
                   log::field("recorders", count_outputs(rt_, OutputKind::Recorder)),
                   log::field("outputs", graph_.outputs.size()),
                   log::field("effects", graph_.nodes.size()), log::field("edges", graph_.edges.size())});
    }

    // The thread works on the lists it is given at the start, so it is replaced after every build
    // to pick up new meters and let go of old ones. With nothing to show, `fresh` stays empty and
    // the old thread is just stopped.
    void restart_meter_tick() {
        std::optional<WorkerHandle> fresh;
        if (!rt_.level_meters.empty() || !rt_.effects.loudness.empty() || !rt_.effects.gain_reduction.empty() ||
            !rt_.effects.scopes.empty()) {
            MeterReadouts readouts;
            for (const auto& [id, meter] : rt_.level_meters) readouts.level.push_back(meter);
            for (const auto& [id, cells] : rt_.effects.loudness) readouts.loudness.push_back(cells);
            for (const auto& [id, cell] : rt_.effects.gain_reduction)
                readouts.gain_reduction.push_back(GainReductionTap{id, cell});
            for (const auto& [id, tap] : rt_.effects.scopes) readouts.scopes.push_back(tap);
            fresh = svc_.spawn_meter_tick_thread(app_, std::move(readouts));
        }
        // The new thread is started before the old one is stopped and joined, so for a moment both
        // may run. The old handle must be joined before it is overwritten below.
        if (rt_.meter_thread) stop_and_join_worker(*rt_.meter_thread);
        rt_.meter_thread = std::move(fresh);
    }

    // Passes copies of the probe lists, so the restart is what makes probes added or dropped in
    // this build count. A new watchdog's first tick only looks for orphan speaker streams; its
    // comparisons with earlier counters begin with the second tick.
    void restart_watchdog() {
        std::optional<WorkerHandle> fresh;
        if (!rt_.plan_sources.empty() || !rt_.plan_outputs.empty())
            fresh = svc_.spawn_watchdog_thread(rt_.plan_sources, rt_.plan_outputs);
        if (rt_.watchdog_thread) stop_and_join_worker(*rt_.watchdog_thread);
        rt_.watchdog_thread = std::move(fresh);
    }

    PipelineRuntime& rt_;
    const RuntimeGraph& graph_;
    AppHandle app_;
    PipelineServices& svc_;
    LibraryEffectBuilder effects_;

    bool needs_monitor_ = false;
    // Set when the monitor must be re-planned although its own signature may be unchanged, because
    // it shares nodes or a running feed with a re-planned output.
    bool monitor_forced_ = false;
    // Holds device-backed inputs only, both open and new. Other inputs have no entry, so lookups
    // have to allow for a missing id.
    NodeMap<std::uint32_t> input_rates_;
    NodeMap<std::uint64_t> input_channels_;
    // An entry's optional is emptied once its input has been taken for opening.
    std::vector<std::pair<std::string, std::optional<ResolvedInput>>> input_sources_;  // graph order
    NewInputCells new_cells_;
    NodeMap<VolumeCell> volume_cells_;
    NodeMap<PausedCell> paused_cells_;
    NodeMap<SeekCounter> seek_counters_;
    NodeMap<LevelMeter> level_meter_cells_;
    NodeOwnership ownership_;
    // Graph outputs that get a new plan. The monitor is tracked by monitor_forced_ and its
    // signature instead.
    std::set<std::string, std::less<>> replan_;
    std::unordered_map<std::string, ResolvedSink> output_sinks_;
    // Reader id, then node id, to the cut that reader has not collected yet.
    std::unordered_map<std::string, std::unordered_map<std::string, CutSource>> shared_feeds_;
    std::vector<SharedFeed> new_feeds_;
    std::vector<ConsumerBinding> consumer_bindings_;
    std::unordered_map<std::string, ProcessingPlan> plans_;
    std::unordered_map<std::string, std::size_t> plan_output_index_;
    // Set only if this build planned the monitor, and read through new_plan_of before open_monitor
    // moves the plan out.
    std::optional<ProcessingPlan> monitor_plan_;
    std::vector<Rebinding> rebindings_;
};

}  // namespace

// Closes all pending slots of one input and removes them from the list; entries of other inputs
// stay. The result of closing is ignored and the entry goes in any case, so no slot is tried
// twice.
void release_pending_slots(std::vector<std::pair<std::string, std::uint64_t>>& pending, const std::string& input_id,
                           BroadcastHandle& broadcast, PipelineServices& services) {
    std::erase_if(pending, [&](const auto& entry) {
        if (entry.first != input_id) return false;
        (void)services.close_input_broadcast_slot(broadcast, entry.second);
        return true;
    });
}

// Runs the build and then limits the network senders and receivers to those the graph names. The
// result is saved first and returned last, so this clean-up also happens after a failed build.
AudioResult build_pipeline(PipelineRuntime& runtime, const RuntimeGraph& graph, AppHandle app, PipelineServices& services) {
    AudioResult built = PipelineBuild(runtime, graph, std::move(app), services).run();
    // A sender whose node left the graph would keep its task and socket for the life of the program; a receiver
    // whose node left the document is kept only while the pipeline reads it.
    if (RemoteStreamServices* remote = services.remote_streams()) {
        // Senders are listed by the node_id stored in their sink, receivers by the id of the input
        // itself. A graph without any passes an empty set, which means that it names none to keep.
        std::set<std::string> senders;
        for (const auto& output : graph.outputs)
            if (const auto* net = std::get_if<OutputSink::NetSender>(&output.sink.value)) senders.insert(net->node_id);
        remote->retain_net_senders(senders);
        std::set<std::string> receivers;
        for (const auto& input : graph.inputs)
            if (std::holds_alternative<InputSource::NetReceiver>(input.source.value)) receivers.insert(input.id);
        remote->retain_net_receivers(receivers);
    }
    return built;
}

}  // namespace tessel
