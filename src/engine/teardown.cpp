// The release of each record that owns a thread or a stream, and the fixed order of a whole pipeline's teardown.
// Every record releases itself the same way when it is dropped, so a rebuild that replaces an output behaves alike.
#include "engine/teardown.h"

#include "core/health_counters.h"
#include "core/log.h"
#include "effects/plugin_host.h"
#include "engine/pipeline_runtime.h"

namespace tessel {

namespace {

constexpr std::string_view INPUT_LOG_TARGET = "qova_tessel_lib::audio::pipeline::input";
constexpr std::string_view OUTPUT_LOG_TARGET = "qova_tessel_lib::audio::pipeline::output::windows";

// The release runs while the value is still in the map, and clear then destroys the value, whose
// destructor releases it again. That second pass is harmless because a released record holds no
// stream and no joinable thread.
template <typename Map>
void release_each(Map& map, void (*release)(typename Map::mapped_type&)) {
    for (auto& [id, value] : map) release(value);
    map.clear();
}

}  // namespace

void release_input_runtime(InputRuntime& input) {
    OpenedInput& source = input.source;
    // Only a device capture with an open stream is paused. A failed pause is logged and the
    // release carries on, so the later steps run either way.
    if (source.kind == OpenedInput::Kind::DeviceCapture && source.stream) {
        if (auto paused = source.stream->pause(); !paused)
            log::warn(INPUT_LOG_TARGET, "failed to pause input stream on teardown",
                      {log::display("error", paused.error().display())});
    }
    source.stream.reset();
    source.failed.reset();
    // Runs for every kind of source: with no flag and no joinable thread the call does nothing.
    // The cells below are let go only after the join, when the worker can no longer be running.
    stop_and_join_worker(source.worker);
    source.seek_target.reset();
    source.loop_enabled.reset();
    input.broadcast.reset();
    input.consumers.clear();
    input.slot_readers.clear();
    input.volume.reset();
    input.paused.reset();
    input.seek_counter.reset();
}

void release_output_runtime(OutputRuntime& output) {
    if (output.stream) {
        if (auto paused = output.stream->pause(); !paused)
            log::warn(OUTPUT_LOG_TARGET, "failed to pause speaker stream on teardown",
                      {log::display("error", paused.error().display())});
        output.stream.reset();
        stop_and_join_worker(output.worker);
        // Counted down only in the branch that found a stream, which has been reset by now, so
        // releasing the same record twice lowers the count once.
        LIVE_SPEAKER_STREAMS.fetch_sub(1);
    } else {
        stop_and_join_worker(output.worker);
    }
    output.feed = PlanFeed();
    output.level_meter.reset();
    output.stream_failed.reset();
    output.probe = SpeakerDeviceCounters();
}

void release_plugin_nodes(EffectHandleRegistry& effects, PluginHost* host) {
    if (host)
        for (const auto& node_id : effects.recorded_plugins) host->unload_plugin_instance(node_id);
    // Done even without a host. The empty registry also means that a second call has nothing to
    // unload.
    effects = EffectHandleRegistry();
}

InputRuntime& InputRuntime::operator=(InputRuntime&& other) noexcept {
    if (this != &other) {
        // The old worker must be joined before the member moves below, because assigning over a
        // std::thread that is still joinable ends the process. The self-assignment check above
        // keeps this call from releasing the very record being moved.
        release_input_runtime(*this);
        source = std::move(other.source);
        broadcast = std::move(other.broadcast);
        consumers = std::move(other.consumers);
        slot_readers = std::move(other.slot_readers);
        volume = std::move(other.volume);
        paused = std::move(other.paused);
        seek_counter = std::move(other.seek_counter);
        sample_rate = other.sample_rate;
        channels = other.channels;
        lost_reported = other.lost_reported;
    }
    return *this;
}
InputRuntime::~InputRuntime() { release_input_runtime(*this); }

OutputRuntime& OutputRuntime::operator=(OutputRuntime&& other) noexcept {
    if (this != &other) {
        // Closes and counts down the replaced speaker stream and joins its thread before the new
        // ones move in, for the same std::thread reason as for inputs.
        release_output_runtime(*this);
        kind = other.kind;
        signature = std::move(other.signature);
        worker = std::move(other.worker);
        feed = std::move(other.feed);
        sample_rate = other.sample_rate;
        stream = std::move(other.stream);
        level_meter = std::move(other.level_meter);
        stream_failed = std::move(other.stream_failed);
        probe = std::move(other.probe);
        plan_latency_frames = other.plan_latency_frames;
    }
    return *this;
}
OutputRuntime::~OutputRuntime() { release_output_runtime(*this); }

void stop_pipeline_runtime(PipelineRuntime& runtime) {
    // The watchdog ends first, so it is no longer running while the outputs are taken apart.
    if (runtime.watchdog_thread) stop_and_join_worker(*runtime.watchdog_thread);
    runtime.watchdog_thread.reset();

    // Speakers one by one: pause, close, join.
    for (auto& [id, output] : runtime.outputs)
        if (output.kind == OutputKind::Speaker) release_output_runtime(output);
    // Every other sink thread is told at once, so they wind down together; then each is joined.
    for (auto& [id, output] : runtime.outputs)
        if (output.worker.stop) output.worker.stop->exchange(true);
    // Speakers pass through here a second time, now without a stream, and are not counted down
    // again.
    release_each(runtime.outputs, release_output_runtime);

    if (runtime.meter_thread) stop_and_join_worker(*runtime.meter_thread);
    runtime.meter_thread.reset();

    runtime.plan_sources.clear();
    runtime.plan_outputs.clear();
    // The registry is moved out and replaced before unloading starts, so the runtime no longer
    // lists the instances being unloaded. By now the sink threads have been joined.
    EffectHandleRegistry old = std::move(runtime.effects);
    runtime.effects = EffectHandleRegistry();
    release_plugin_nodes(old, runtime.plugin_host);

    runtime.pending_slot_releases.clear();
    runtime.feeds.clear();
    release_each(runtime.inputs, release_input_runtime);
    runtime.level_meters.clear();
}

void teardown_pipeline(std::unique_ptr<PipelineRuntime> runtime) {
    if (!runtime) return;
    // Stopping explicitly gives the fixed order; destruction alone would follow the order of the
    // members.
    stop_pipeline_runtime(*runtime);
    runtime.reset();
}

}  // namespace tessel
