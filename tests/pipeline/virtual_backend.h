// The virtual device backend of the pipeline scenarios: the virtual host's clock runs at wall-clock pace on its own
// thread, the microphone "Mic" plays a 440 Hz tone (amplitude 0.5), "Speakers" runs at 48 kHz and "Headset" at 44.1 kHz.
// Used by the pipeline scenarios and the command lifecycle scenarios.
#pragma once

#include "pipeline_backend.h"
#include "platform/virtual/virtual_audio_host.h"
#include "support/virtual_tone_host.h"

namespace tessel::test {

class VirtualBackend final : public PipelineBackend {
public:
    VirtualBackend() : host_(virtual_tone_host()) {
        host_->add_device({DeviceKind::Output, "Headset", "Headset", 44100, 2, SampleFormat::F32, 480, std::nullopt});
        host_->start_clock();
    }
    ~VirtualBackend() override { host_->stop_clock(); }
    std::shared_ptr<AudioHost> host() override { return host_; }
    std::string microphone() const override { return "Mic"; }
    std::string speaker_a() const override { return "Speakers"; }
    std::string speaker_b() const override { return "Headset"; }
    std::string speaker_at_48k() const override { return speaker_a(); }

private:
    std::shared_ptr<VirtualAudioHost> host_;
};

}  // namespace tessel::test
