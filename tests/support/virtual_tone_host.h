// The virtual audio host most pipeline tests play through: the microphone "Mic" (48 kHz, one channel) plays a
// 440 Hz tone at amplitude 0.5 and "Speakers" (48 kHz, stereo) is the default output. The caller adds what else it
// needs and starts the clock. Used by the pipeline scenarios, the LAN loopback and the plug-in pipelines.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>

#include "platform/virtual/virtual_audio_host.h"

namespace tessel::test {

inline std::shared_ptr<VirtualAudioHost> virtual_tone_host() {
    auto host = std::make_shared<VirtualAudioHost>();
    host->add_device({DeviceKind::Input, "Mic", "Mic", 48000, 1, SampleFormat::F32, 480, std::nullopt});
    host->add_device({DeviceKind::Output, "Speakers", "Speakers", 48000, 2, SampleFormat::F32, 480, std::nullopt});
    host->set_default_device(DeviceKind::Output, "Speakers");
    host->set_input_signal("Mic", [](std::uint64_t frame, std::uint16_t) {
        return 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(frame) / 48000.0));
    });
    return host;
}

}  // namespace tessel::test
