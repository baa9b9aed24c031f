// The messages on the audio thread's command channel, each carrying its own single-use reply channel.
// Sent by the command interface (start, stop, reconcile, live controls, status queries); handled by run_audio_thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/app_handle.h"
#include "core/audio_result.h"
#include "engine/control/command_channel.h"
#include "core/reply_channel.h"
#include "graph/effect_update.h"
#include "graph/graph_spec.h"
#include "graph/runtime_graph.h"

namespace tessel {

struct AudioCommand {
    struct Start {
        AppHandle app;
        std::string pipeline_id;
        RuntimeGraph graph;  // already validated
        ReplySender<AudioResult> reply;
    };
    struct Stop {
        ReplySender<AudioResult> reply;
    };
    struct Reconcile {
        AppHandle app;
        GraphSpec graph;  // validated by the audio thread against the running recordings
        ReplySender<AudioResult> reply;
    };
    struct UpdateEffect {
        std::string node_id;
        EffectUpdate update;  // the node's changed parameters
        ReplySender<AudioResult> reply;
    };
    struct SeekAudioFile {
        std::string node_id;
        std::int64_t frame = 0;
        ReplySender<AudioResult> reply;
    };
    struct SetAudioFileLoop {
        std::string node_id;
        bool enabled = false;
        ReplySender<AudioResult> reply;
    };
    struct SetAudioFilePaused {
        std::string node_id;
        bool paused = false;
        ReplySender<AudioResult> reply;
    };
    struct SetInputVolume {
        std::string node_id;
        float scalar = 1.0f;  // linear gain
        ReplySender<AudioResult> reply;
    };
    struct IsRunning {
        ReplySender<bool> reply;
    };
    struct ActivePipelineId {
        ReplySender<std::optional<std::string>> reply;
    };
    struct OutputLatencyMs {
        ReplySender<std::uint32_t> reply;
    };

    using Message = std::variant<Start, Stop, Reconcile, UpdateEffect, SeekAudioFile, SetAudioFileLoop,
                                 SetAudioFilePaused, SetInputVolume, IsRunning, ActivePipelineId, OutputLatencyMs>;
    Message message;
};

using AudioCommandSender = CommandSender<AudioCommand>;
using AudioCommandReceiver = CommandReceiver<AudioCommand>;

}  // namespace tessel
