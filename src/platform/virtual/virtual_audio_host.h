// A deterministic in-process audio host for tests: devices, streams, loopbacks, sessions, icons and volumes that
// the test defines, and a clock the test advances; every stream callback happens inside advance(), exactly when due.
// Used by the unit tests of the device code and of the engine in place of the real backend.
#pragma once

#include "io/device/audio_host.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessel {

class VirtualAudioHost final : public AudioHost {
public:
    struct Device {
        DeviceKind kind = DeviceKind::Output;
        std::string id;
        std::optional<std::string> name;          // none: the platform cannot give the name
        std::uint32_t sample_rate = 48000;
        std::uint16_t channels = 2;
        SampleFormat format = SampleFormat::F32;
        std::uint32_t period_frames = 480;        // frames per callback when the default buffer is asked for
        std::optional<DeviceError> config_error;  // default_config fails with this
    };

    // The volume state of a device as the "operating system" holds it.
    struct Volume {
        float scalar = 1.0f;
        std::optional<float> db = 0.0f;  // none: the level in dB cannot be read
        bool muted = false;
        bool readable = true;            // false: every read fails
        bool settable = true;            // false: every set fails
        bool notifies = true;            // false: registering a change notification fails
    };

    // A signal for input devices: sample of one channel at a frame index counted from the stream's first frame.
    using Signal = std::function<float(std::uint64_t frame, std::uint16_t channel)>;

    VirtualAudioHost();
    ~VirtualAudioHost() override;

    // ---- devices and streams
    // A device removed before comes back as itself (its signal kept); its old streams stay dead.
    void add_device(Device device);
    // Streams on the device get the error "device removed" and no further callbacks.
    void remove_device(DeviceKind kind, const std::string& id);
    void set_default_device(DeviceKind kind, const std::string& id);
    void set_enumeration_error(std::optional<DeviceError> error);
    void fail_next_build(DeviceError error);
    void fail_next_play(DeviceError error);
    void fail_next_pause(DeviceError error);
    void set_input_signal(const std::string& device_id, Signal signal);
    // Calls the error callback of every stream on the device (on the calling thread).
    void raise_stream_error(DeviceKind kind, const std::string& device_id, const DeviceError& error);
    // What output streams on the device rendered since the last take, converted back to floats.
    std::vector<float> take_rendered(const std::string& device_id);
    // Reserves room for rendered samples so that recording them allocates nothing (default: 4 s of audio);
    // samples beyond it are not kept.
    void set_render_capacity(const std::string& device_id, std::size_t samples);
    std::size_t open_streams() const;
    std::size_t playing_streams() const;
    // Data callbacks made so far by streams on the device.
    std::uint64_t callbacks(const std::string& device_id) const;

    // ---- the clock
    // Lock-free: may be read from inside a callback and from any thread.
    std::chrono::nanoseconds now() const;
    // Moves the clock forward, calling every data callback that falls due, in time order across streams.
    void advance(std::chrono::nanoseconds duration);
    // Drives the clock from a thread of its own at wall-clock pace until stop_clock(); the thread sleeps until
    // the next callback falls due, so an idle host costs nothing and a playing one one wake-up per period.
    void start_clock();
    void stop_clock();
    // How often the running clock's thread has woken (its loop's passes), for tests of its cost.
    std::uint64_t clock_wakeups() const { return clock_wakeups_.load(std::memory_order_relaxed); }

    // ---- loopbacks, sessions and icons
    void set_system_mix_format(MixFormat format);
    // One packet for every open system loopback.
    void push_system_audio(const std::vector<float>& samples, bool silent = false);
    // One stereo packet for every open process loopback whose process is `process_id` or one of its ancestors.
    void push_process_audio(std::uint32_t process_id, const std::vector<float>& samples, bool silent = false);
    void add_process(std::uint32_t process_id, std::uint32_t parent_id, std::string image_path);
    void add_session(AudioSession session);
    void set_sessions_error(std::optional<DeviceError> error);
    // Every loopback call of open clients fails with this from now on.
    void fail_loopbacks(DeviceError error);
    std::size_t open_loopbacks() const;
    void set_icon(const std::string& image_path, IconImage icon);
    std::size_t icon_requests() const;

    // ---- volumes
    // Changes the volume as an outside program would; every registered notification is called once.
    void set_volume_state(DeviceKind kind, const std::string& device_id, Volume volume);
    Volume volume_state(DeviceKind kind, const std::string& device_id) const;
    std::size_t volume_notifications(DeviceKind kind, const std::string& device_id) const;

    // ---- AudioHost
    Expected<std::vector<AudioDevice>, DeviceError> devices(DeviceKind kind) override;
    Expected<AudioDevice, DeviceError> default_device(DeviceKind kind) override;
    Expected<DeviceConfig, DeviceError> default_config(const AudioDevice& device) override;
    Expected<std::unique_ptr<AudioStream>, DeviceError> build_input_stream(
        const AudioDevice& device, const StreamConfig& config, SampleFormat format,
        std::unique_ptr<InputCallbacks> callbacks) override;
    Expected<std::unique_ptr<AudioStream>, DeviceError> build_output_stream(
        const AudioDevice& device, const StreamConfig& config, SampleFormat format,
        std::unique_ptr<OutputCallbacks> callbacks) override;
    Expected<std::unique_ptr<CaptureClient>, DeviceError> open_system_loopback() override;
    Expected<std::unique_ptr<CaptureClient>, DeviceError> open_process_loopback(std::uint32_t process_id) override;
    Expected<std::vector<AudioSession>, DeviceError> audio_sessions() override;
    std::optional<std::string> process_image_path(std::uint32_t process_id) override;
    std::optional<IconImage> application_icon(const ApplicationImage& image) override;
    std::unique_ptr<EndpointVolume> endpoint_volume(DeviceKind kind, std::string_view name) override;

    struct StreamState;
    struct LoopbackState;
    struct VolumeEntry;

private:
    class Stream;
    class Capture;
    class Endpoint;
    class Notification;
    struct DeviceEntry;

    DeviceEntry* find_entry(DeviceKind kind, const std::string& id);
    const DeviceEntry* find_entry(DeviceKind kind, const std::string& id) const;
    Expected<std::unique_ptr<AudioStream>, DeviceError> build_stream(const AudioDevice& device,
                                                                    const StreamConfig& config,
                                                                    SampleFormat format,
                                                                    std::unique_ptr<InputCallbacks> input,
                                                                    std::unique_ptr<OutputCallbacks> output);
    void run_callback(StreamState& stream);
    void release_stream(StreamState* stream);
    bool is_descendant(std::uint32_t process_id, std::uint32_t ancestor) const;

    mutable std::mutex mutex_;
    std::atomic<std::int64_t> now_ns_{0};  // read without the lock, also from inside callbacks
    std::vector<std::unique_ptr<DeviceEntry>> devices_;
    std::string default_input_;
    std::string default_output_;
    std::optional<DeviceError> enumeration_error_;
    std::optional<DeviceError> next_build_error_;
    std::optional<DeviceError> next_play_error_;
    std::optional<DeviceError> next_pause_error_;
    std::vector<StreamState*> streams_;

    MixFormat system_mix_{};
    std::vector<std::weak_ptr<LoopbackState>> loopbacks_;
    std::optional<DeviceError> loopback_error_;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> processes_;
    std::vector<AudioSession> sessions_;
    std::optional<DeviceError> sessions_error_;
    std::map<std::string, IconImage> icons_;
    std::size_t icon_requests_ = 0;

    // The clock: mutex_ may be held while clock_mutex_ is taken, never the other way round.
    void advance_to_locked(std::chrono::nanoseconds target);
    std::optional<std::chrono::nanoseconds> next_due_locked() const;
    std::optional<std::chrono::nanoseconds> wall_target() const;
    void catch_up_locked();
    void move_to_wall_time_locked();
    void wake_clock();
    static constexpr std::int64_t kNoClock = std::numeric_limits<std::int64_t>::min();
    std::thread clock_thread_;
    std::mutex clock_mutex_;
    std::condition_variable clock_wake_;
    bool clock_running_ = false;
    std::atomic<std::uint64_t> clock_epoch_{0};
    std::atomic<std::uint64_t> clock_wakeups_{0};
    std::atomic<std::int64_t> clock_origin_ns_{kNoClock};
};

}  // namespace tessel
