// The real audio host on Linux: devices are PulseAudio sinks and sources (monitor sources are not microphones),
// loopbacks record monitor streams, sessions are sink inputs, volumes are sink/source volumes.
// Made once at start-up by the application context, which hands it to everything that opens devices.
#pragma once

#include "io/device/audio_host.h"

#include <memory>

namespace tessel {

// A host that connects to the user's sound server on first use.
std::shared_ptr<AudioHost> make_pulse_audio_host();

}  // namespace tessel
