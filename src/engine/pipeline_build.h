// Turns a runtime graph into a running pipeline, or brings a running one up to date: resolves new inputs and
// re-planned outputs, plans them, opens what is missing, hands new plans to outputs that keep running, and restarts
// the meter-tick and watchdog threads. Called only by apply_runtime_graph, on the audio thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "core/audio_result.h"

namespace tessel {

struct PipelineRuntime;
struct RuntimeGraph;
class PipelineServices;
class BroadcastHandle;

inline constexpr std::string_view PIPELINE_LOG_TARGET = "qova_tessel_lib::audio::pipeline";
// How long the build waits for deferred broadcast-slot releases to settle.
inline constexpr std::chrono::nanoseconds PENDING_SLOT_PAUSE{25'000'000};
// Capture and feed rings hold this many frames whatever the stream's own rate.
inline constexpr std::uint32_t RING_FRAMES = 48000;

// The first failure ends the build; what it already placed in the runtime stays for the caller to stop.
AudioResult build_pipeline(PipelineRuntime& runtime, const RuntimeGraph& graph, AppHandle app, PipelineServices& services);

// Closes the deferred slots of one input on its broadcast; the other entries keep their order.
void release_pending_slots(std::vector<std::pair<std::string, std::uint64_t>>& pending, const std::string& input_id,
                           BroadcastHandle& broadcast, PipelineServices& services);

}  // namespace tessel
