// The audio device layer in the program's own terms: devices by direction, default formats, input and output
// streams with data and error callbacks, loopback capture of the whole output and of one process tree, audio
// sessions, endpoint volume and application icons. Backends: platform/pulse (real), platform/virtual (tests).
#pragma once

#include "core/expected.h"
#include "io/device/capture_client.h"
#include "io/device/device_error.h"
#include "io/device/device_kind.h"
#include "io/device/endpoint_volume.h"
#include "io/device/sample_format.h"
#include "io/device/stream_callbacks.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

// A device as the layer lists it. `name` is the friendly name the program shows and matches device ids
// against; none when the platform cannot give it. `id` is the backend's own key for the device.
struct AudioDevice {
    DeviceKind kind = DeviceKind::Output;
    std::string id;
    std::optional<std::string> name;
};

// What a stream is built with. No buffer size asks for the platform's default.
struct StreamConfig {
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
    std::optional<std::uint32_t> buffer_frames;
};

// A device's default stream format for its direction.
struct DeviceConfig {
    StreamConfig config;
    SampleFormat sample_format = SampleFormat::F32;
};

// A started or paused device stream. Destroying it releases the stream: once the destructor returns, the layer
// calls neither callback again and the callbacks object has been destroyed.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual Expected<void, DeviceError> play() = 0;
    virtual Expected<void, DeviceError> pause() = 0;
};

// One audio session of the default playback device: a program that plays audio there.
struct AudioSession {
    std::uint32_t process_id = 0;
    bool system_sounds = false;            // the platform's own event sounds
    std::optional<std::string> icon_name;  // an icon name the platform knows for it (a theme name, never a path)
};

// Where an application's icon is looked up: its executable, and the icon name of its session when known.
struct ApplicationImage {
    std::string path;
    std::optional<std::string> icon_name;
};

// An icon as 8-bit RGBA pixels, rows top to bottom.
struct IconImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;

    // The devices of one direction that can stream now, in the platform's enumeration order.
    virtual Expected<std::vector<AudioDevice>, DeviceError> devices(DeviceKind kind) = 0;
    // The platform's default device of one direction.
    virtual Expected<AudioDevice, DeviceError> default_device(DeviceKind kind) = 0;
    // The device's default stream format for its direction (buffer size: the platform default).
    virtual Expected<DeviceConfig, DeviceError> default_config(const AudioDevice& device) = 0;

    // Builds a stream on the device; it does not run until play(). The stream owns the callbacks.
    virtual Expected<std::unique_ptr<AudioStream>, DeviceError> build_input_stream(
        const AudioDevice& device, const StreamConfig& config, SampleFormat format,
        std::unique_ptr<InputCallbacks> callbacks) = 0;
    virtual Expected<std::unique_ptr<AudioStream>, DeviceError> build_output_stream(
        const AudioDevice& device, const StreamConfig& config, SampleFormat format,
        std::unique_ptr<OutputCallbacks> callbacks) = 0;

    // Loopback of everything the default playback device plays, in its mix format.
    virtual Expected<std::unique_ptr<CaptureClient>, DeviceError> open_system_loopback() = 0;
    // Loopback of what one process and its child processes play: 32-bit float stereo at 48000 Hz.
    virtual Expected<std::unique_ptr<CaptureClient>, DeviceError> open_process_loopback(
        std::uint32_t process_id) = 0;

    // The audio sessions of the default playback device, in the platform's order.
    virtual Expected<std::vector<AudioSession>, DeviceError> audio_sessions() = 0;
    // The full path of a process's executable, or none.
    virtual std::optional<std::string> process_image_path(std::uint32_t process_id) = 0;
    // The application's icon at the desktop's large icon size, or none.
    virtual std::optional<IconImage> application_icon(const ApplicationImage& image) = 0;

    // The volume control of the first active device of that direction whose name equals `name`, or none.
    virtual std::unique_ptr<EndpointVolume> endpoint_volume(DeviceKind kind, std::string_view name) = 0;
};

}  // namespace tessel
