// Live controls of a running pipeline and the output latency arithmetic.
// Audio thread only; the file players, plans and speakers read the cells on their own schedule.
#include "engine/control/pipeline_controls.h"

#include <algorithm>

#include "engine/pipeline_runtime.h"

namespace tessel {

namespace {

// Steers a running pipeline's inputs through shared atomic cells and works out its output latency
// from atomic counters. Each setter looks up the node by id, checks that the cell it needs is
// there and writes it without taking a lock, so an unknown id or an absent cell simply leaves the
// pipeline as it was. The latency query only reads, so its result is a momentary figure that can
// change with the next block.
InputRuntime* find_input(PipelineRuntime& runtime, std::string_view node_id) {
    if (runtime.inputs.empty()) return nullptr;
    auto it = runtime.inputs.find(std::string(node_id));
    return it == runtime.inputs.end() ? nullptr : &it->second;
}

bool is_file_player(const InputRuntime& input) { return input.source.kind == OpenedInput::Kind::AudioFilePlayer; }

}  // namespace

void seek_audio_file_input(PipelineRuntime& runtime, std::string_view node_id, std::int64_t frame) {
    InputRuntime* input = find_input(runtime, node_id);
    if (!input) return;
    // The target is written before the counter is raised. Both use the default sequentially
    // consistent order, so a thread that sees the new count also finds the new frame.
    if (is_file_player(*input) && input->source.seek_target) input->source.seek_target->exchange(std::max<std::int64_t>(frame, 0));
    if (input->seek_counter) input->seek_counter->fetch_add(1);
}

void set_audio_file_loop_input(PipelineRuntime& runtime, std::string_view node_id, bool enabled) {
    InputRuntime* input = find_input(runtime, node_id);
    if (input && is_file_player(*input) && input->source.loop_enabled) input->source.loop_enabled->exchange(enabled);
}

void set_audio_file_paused_input(PipelineRuntime& runtime, std::string_view node_id, bool paused) {
    InputRuntime* input = find_input(runtime, node_id);
    if (input && input->paused) input->paused->exchange(paused);
}

void set_input_volume(PipelineRuntime& runtime, std::string_view node_id, float scalar) {
    InputRuntime* input = find_input(runtime, node_id);
    if (input && input->volume) input->volume->store(scalar);
}

std::uint32_t compute_output_latency_ms(const PipelineRuntime& runtime) {
    std::uint32_t largest = 0;
    for (const auto& [id, speaker] : runtime.outputs) {
        if (speaker.kind != OutputKind::Speaker) continue;
        std::uint64_t source_part = 0;
        for (const auto& source : runtime.plan_sources) {
            if (source.output_id != id) continue;
            const std::uint64_t level = source.ring_level ? source.ring_level->load() : 0;
            // The ring level counts samples across all channels: 9600 samples, 2 channels and
            // 48000 Hz give 4800 frames, or 100 ms. The lower bound of 1 keeps a zero channel
            // count or rate from dividing by zero.
            const std::uint64_t ms = level / std::max<std::uint64_t>(source.channels, 1) * 1000 /
                                     std::max<std::uint64_t>(source.sample_rate, 1);
            // Sources of one speaker wait side by side, not one after another, so the longest
            // counts and not the sum.
            source_part = std::max(source_part, ms);
        }
        const std::int64_t target = speaker.probe.target_frames ? speaker.probe.target_frames->load() : 0;
        // A target of 960 frames plus 480 frames of plan latency at 48000 Hz gives 30 ms; a
        // negative target counts as 0.
        const std::uint64_t device_part = (static_cast<std::uint64_t>(std::max<std::int64_t>(target, 0)) +
                                           speaker.plan_latency_frames) *
                                          1000 / std::max<std::uint64_t>(speaker.sample_rate, 1);
        const std::uint32_t latency = static_cast<std::uint32_t>(source_part) + static_cast<std::uint32_t>(device_part);
        largest = std::max(largest, latency);
    }
    return largest;
}

}  // namespace tessel
