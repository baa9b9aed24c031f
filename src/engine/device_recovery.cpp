// Failed microphones and speakers of the running pipeline: the readers told, the devices looked for, the nodes
// reopened. Runs on the audio thread, between commands and at the start of every reconcile.
#include "engine/device_recovery.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "engine/graph_apply.h"
#include "engine/pipeline_build.h"
#include "engine/pipeline_runtime.h"
#include "engine/pipeline_services.h"

namespace tessel {

namespace {

bool failed(const std::shared_ptr<std::atomic<bool>>& cell) { return cell && cell->load(std::memory_order_acquire); }

const std::string* microphone_device_of(const RuntimeGraph& graph, const std::string& input_id) {
    for (const auto& input : graph.inputs)
        if (input.id == input_id)
            if (const auto* mic = std::get_if<InputSource::Microphone>(&input.source.value)) return &mic->device_id;
    return nullptr;
}

const std::string* speaker_device_of(const RuntimeGraph& graph, const std::string& output_id) {
    for (const auto& output : graph.outputs)
        if (output.id == output_id)
            if (const auto* speaker = std::get_if<OutputSink::Speaker>(&output.sink.value)) return &speaker->device_id;
    return nullptr;
}

// The recorders that read the input through a broadcast slot.
std::vector<std::string> recorders_reading(const PipelineRuntime& rt, const InputRuntime& input) {
    std::vector<std::string> out;
    for (const auto& [output_id, slots] : input.consumers)
        if (!slots.empty() && find_output(rt, output_id, OutputKind::Recorder)) out.push_back(output_id);
    return out;
}

void emit_recovered(const AppHandle& app, const std::string& node_id) {
    app.emit("audio://node_recovered", nlohmann::json{{"nodeId", node_id}});
}

void report_lost(const PipelineRuntime& rt, const std::string& input_id, InputRuntime& input, const AppHandle& app) {
    input.lost_reported = true;
    // The recorder's own log line says so too ("recorder input lost"); the page hears it here.
    for (const auto& recorder : recorders_reading(rt, input))
        app.emit("audio://node_error", nlohmann::json{{"error", recording_silence_text(input_id)}, {"nodeId", recorder}});
}

// A new stream on the input's own broadcast, in the format the input was opened with (the plans that read it
// resample from that rate); the failed stream is released first, so only one stream ever pushes into the bridge.
bool reopen(PipelineRuntime& rt, const std::string& input_id, InputRuntime& input, const std::string& device_id,
            const AppHandle& app, PipelineServices& svc) {
    auto device = svc.resolve_microphone(device_id);
    if (!device) return false;  // not listed yet
    device->config.config.sample_rate = input.sample_rate;
    device->config.config.channels = static_cast<std::uint16_t>(input.channels);
    input.source.stream.reset();
    LevelMeter meter;
    if (input.consumers.empty())
        if (auto found = rt.level_meters.find(input_id); found != rt.level_meters.end()) meter = found->second;
    auto opened = svc.open_input_stream(input_id, ResolvedInput{std::move(*device)}, input.broadcast, nullptr, meter, app);
    if (!opened) {
        // Tried again at the next look; the node's error stays what the page shows.
        log::debug(PIPELINE_LOG_TARGET, "input not reopened",
                   {log::field("node_id", input_id), log::display("error", opened.error().display())});
        return false;
    }
    input.source = std::move(*opened);
    log::info(PIPELINE_LOG_TARGET, "input reopened", {log::field("node_id", input_id), log::field("device", device_id)});
    emit_recovered(app, input_id);
    if (input.lost_reported)
        for (const auto& recorder : recorders_reading(rt, input)) emit_recovered(app, recorder);
    input.lost_reported = false;
    return true;
}

}  // namespace

std::string recording_silence_text(std::string_view input_id) {
    return "recording silence: input " + std::string(input_id) + " is lost";
}

std::size_t reopen_lost_inputs(PipelineRuntime& rt, const AppHandle& app, PipelineServices& svc) {
    if (!rt.graph) return 0;
    std::size_t reopened = 0;
    for (auto& [id, input] : rt.inputs) {
        if (input.source.kind != OpenedInput::Kind::DeviceCapture || !failed(input.source.failed)) continue;
        if (!input.lost_reported) report_lost(rt, id, input, app);
        const std::string* device_id = microphone_device_of(*rt.graph, id);
        if (device_id && reopen(rt, id, input, *device_id, app, svc)) ++reopened;
    }
    return reopened;
}

void recover_lost_devices(PipelineRuntime& rt, const AppHandle& app, PipelineServices& svc) {
    reopen_lost_inputs(rt, app, svc);
    if (!rt.graph) return;
    std::vector<std::string> back;
    for (const auto& [id, output] : rt.outputs) {
        if (output.kind != OutputKind::Speaker || !failed(output.stream_failed)) continue;
        const std::string* device_id = speaker_device_of(*rt.graph, id);
        if (device_id && svc.open_cue_output(*device_id)) back.push_back(id);
    }
    if (back.empty()) return;
    const RuntimeGraph graph = *rt.graph;
    if (AudioResult rebuilt = apply_runtime_graph(rt, graph, app, svc); !rebuilt) {
        log::error(PIPELINE_LOG_TARGET, "speaker not reopened", {log::display("error", rebuilt.error().display())});
        return;
    }
    for (const auto& id : back) {
        if (!find_output_runtime(rt, id)) continue;
        log::info(PIPELINE_LOG_TARGET, "speaker reopened", {log::field("node_id", id)});
        emit_recovered(app, id);
    }
}

}  // namespace tessel
