// The device backends the pipeline scenarios run on: the deterministic virtual host (clock at wall-clock pace, a
// 440 Hz microphone) and a private PulseAudio server (a tone played into the sink the microphone hears). The host
// is wrapped so tests can count the device streams a reconcile opens and the ones still open.
#pragma once

#include <dirent.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "io/device/audio_host.h"

namespace tessel::test {

// Forwards to another host and counts device streams: built in total, and alive now.
class CountingHost final : public AudioHost {
public:
    explicit CountingHost(std::shared_ptr<AudioHost> inner) : inner_(std::move(inner)) {}

    std::atomic<int> streams_built{0};
    std::atomic<int> streams_alive{0};

    Expected<std::vector<AudioDevice>, DeviceError> devices(DeviceKind kind) override { return inner_->devices(kind); }
    Expected<AudioDevice, DeviceError> default_device(DeviceKind kind) override { return inner_->default_device(kind); }
    Expected<DeviceConfig, DeviceError> default_config(const AudioDevice& device) override {
        return inner_->default_config(device);
    }
    Expected<std::unique_ptr<AudioStream>, DeviceError> build_input_stream(const AudioDevice& device, const StreamConfig& config,
                                                                          SampleFormat format,
                                                                          std::unique_ptr<InputCallbacks> callbacks) override {
        return counted(inner_->build_input_stream(device, config, format, std::move(callbacks)));
    }
    Expected<std::unique_ptr<AudioStream>, DeviceError> build_output_stream(const AudioDevice& device, const StreamConfig& config,
                                                                           SampleFormat format,
                                                                           std::unique_ptr<OutputCallbacks> callbacks) override {
        return counted(inner_->build_output_stream(device, config, format, std::move(callbacks)));
    }
    Expected<std::unique_ptr<CaptureClient>, DeviceError> open_system_loopback() override { return inner_->open_system_loopback(); }
    Expected<std::unique_ptr<CaptureClient>, DeviceError> open_process_loopback(std::uint32_t pid) override {
        return inner_->open_process_loopback(pid);
    }
    Expected<std::vector<AudioSession>, DeviceError> audio_sessions() override { return inner_->audio_sessions(); }
    std::optional<std::string> process_image_path(std::uint32_t pid) override { return inner_->process_image_path(pid); }
    std::optional<IconImage> application_icon(const ApplicationImage& image) override { return inner_->application_icon(image); }
    std::unique_ptr<EndpointVolume> endpoint_volume(DeviceKind kind, std::string_view name) override {
        return inner_->endpoint_volume(kind, name);
    }

private:
    class Stream final : public AudioStream {
    public:
        Stream(std::unique_ptr<AudioStream> inner, std::atomic<int>& alive) : inner_(std::move(inner)), alive_(alive) { ++alive_; }
        ~Stream() override {
            inner_.reset();
            --alive_;
        }
        Expected<void, DeviceError> play() override { return inner_->play(); }
        Expected<void, DeviceError> pause() override { return inner_->pause(); }

    private:
        std::unique_ptr<AudioStream> inner_;
        std::atomic<int>& alive_;
    };

    Expected<std::unique_ptr<AudioStream>, DeviceError> counted(Expected<std::unique_ptr<AudioStream>, DeviceError> built) {
        if (!built) return built;
        ++streams_built;
        return std::unique_ptr<AudioStream>(std::make_unique<Stream>(std::move(*built), streams_alive));
    }

    std::shared_ptr<AudioHost> inner_;
};

// One backend with the devices the scenarios use.
class PipelineBackend {
public:
    virtual ~PipelineBackend() = default;
    virtual std::shared_ptr<AudioHost> host() = 0;
    // A microphone that hears a 440 Hz tone.
    virtual std::string microphone() const = 0;
    // Two speakers the microphone does not hear; `speaker_b` runs at another rate than `speaker_a`.
    virtual std::string speaker_a() const = 0;
    virtual std::string speaker_b() const = 0;
    // Whichever of the two runs at 48 kHz, the rate of the scenarios' files: nothing on its way is resampled.
    virtual std::string speaker_at_48k() const = 0;
};

struct BackendFactory {
    std::string name;
    std::function<std::unique_ptr<PipelineBackend>(std::string* why)> make;
};

// Threads of this process now.
inline std::size_t process_thread_count() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count;
}

inline void PrintTo(const BackendFactory& factory, std::ostream* os) { *os << factory.name; }

inline std::string backend_name(const testing::TestParamInfo<BackendFactory>& info) { return info.param.name; }

}  // namespace tessel::test
