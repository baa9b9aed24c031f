// The "audio" thread: the one owner of the running pipeline, which answers AudioCommand messages one at a time.
// Started once at start-up by spawn_audio_thread; the command interface reaches it only through the channel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "core/audio_result.h"
#include "engine/control/audio_command.h"

namespace tessel {

struct PipelineRuntime;
class PluginHost;

inline constexpr std::string_view ENGINE_LOG_TARGET = "qova_tessel_lib::audio::engine";

// The pipeline steps the audio thread runs for start, reconcile and live effect parameters. The defaults are the
// engine's own steps; tests put slow or failing steps in their place to observe the thread's handling.
struct PipelineOps {
    std::function<AudioResult(PipelineRuntime&, const RuntimeGraph&, AppHandle)> apply_runtime_graph;
    std::function<AudioResult(PipelineRuntime&, const GraphSpec&, AppHandle)> reconcile_running_pipeline;
    std::function<void(PipelineRuntime&, const std::string&, const EffectUpdate&)> apply_effect_params;
    // Where the pipelines' plug-in nodes load; null: they fail to load. The thread keeps it alive.
    std::shared_ptr<PluginHost> plugin_host;
    // After a pipeline was stopped or refused at its start (not at the channel's close); may be empty.
    std::function<void()> pipeline_ended;
    // Between commands, every `recovery_period` while a pipeline runs: reopens the failed devices that are back;
    // may be empty.
    std::function<void(PipelineRuntime&, const AppHandle&)> recover_devices;
    std::chrono::milliseconds recovery_period{250};
};

// Creates the channel and starts the thread "audio" (never joined). A refused thread is fatal: "spawn audio thread".
AudioCommandSender spawn_audio_thread(PipelineOps ops);

// The thread's body: handles messages in arrival order until every sending end is gone, then tears down a
// running pipeline and returns. While a pipeline runs it wakes every recovery period to recover its devices.
void run_audio_thread(AudioCommandReceiver receiver, PipelineOps ops);

}  // namespace tessel
