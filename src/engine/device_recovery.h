// Devices that go and come while a pipeline runs. A microphone or speaker whose stream failed stays in the pipeline
// as a failed node (the rest runs on; what reads the microphone hears silence); the audio thread looks for its
// device again now and then and at every reconcile, and reopens the node once the device is listed again. A
// microphone gets a new stream on its own broadcast, so its readers keep their rings and hear it again without a
// re-plan; a speaker is replaced by a build of the running graph.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/app_handle.h"

namespace tessel {

struct PipelineRuntime;
class PipelineServices;

// How often the audio thread looks for the devices of failed nodes.
inline constexpr std::chrono::milliseconds DEVICE_RECOVERY_PERIOD{250};

// The readable text a recorder that reads a failed input shows while it writes silence.
std::string recording_silence_text(std::string_view input_id);

// Reopens every failed microphone whose device is listed again, reporting each one; the readers of a newly failed
// one are told once that they record silence. Returns how many inputs were reopened.
std::size_t reopen_lost_inputs(PipelineRuntime& runtime, const AppHandle& app, PipelineServices& services);

// The above, then a build of the running graph when a failed speaker's device is listed again (which replaces
// every failed speaker). A failed build leaves the runtime emptied, as a failed reconcile does.
void recover_lost_devices(PipelineRuntime& runtime, const AppHandle& app, PipelineServices& services);

}  // namespace tessel
