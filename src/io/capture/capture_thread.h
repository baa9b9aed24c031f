// System-audio and application capture: a capture thread per input polls a loopback every 10 ms, turns its packets
// into interleaved stereo floats, keeps the sample count in step with the clock by filling silence, and pushes
// everything through the input's bridge. Started by the pipeline build when it opens such an input.
#pragma once

#include "core/audio_error.h"
#include "core/expected.h"
#include "io/device/audio_host.h"
#include "io/input_broadcast.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tessel {

// A running capture thread; releasing it sets the stop flag and joins the thread.
struct CaptureThreadHandle {
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;

    CaptureThreadHandle() = default;
    CaptureThreadHandle(std::shared_ptr<std::atomic<bool>> s, std::thread t) : stop(std::move(s)), thread(std::move(t)) {}
    CaptureThreadHandle(CaptureThreadHandle&&) noexcept = default;
    CaptureThreadHandle& operator=(CaptureThreadHandle&& other) noexcept;
    ~CaptureThreadHandle() { stop_and_join(); }
    void stop_and_join();
};

// The clock the capture loop keeps step with; tests substitute their own.
struct CaptureClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
    static CaptureClock system();
};

// AudioError::Host with "wasapi: " and the platform's error text.
AudioError wasapi_host_error(const DeviceError& error);

// The process id of the first session on the default playback device whose executable's file name equals
// `file_name` byte for byte (".exe" included when it has one).
std::optional<std::uint32_t> find_session_process(AudioHost& host, const std::string& file_name);

// The polling loop both captures share; returns when `stop` is seen, or with the first failing call's error.
Expected<void, AudioError> run_capture_loop(CaptureClient& client, std::uint16_t channels, std::uint32_t rate,
                                            const std::atomic<bool>& stop, InputBridge& bridge,
                                            const CaptureClock& clock = CaptureClock::system());

Expected<void, AudioError> run_system_loopback_capture(AudioHost& host, const std::atomic<bool>& stop,
                                                       InputBridge& bridge,
                                                       const CaptureClock& clock = CaptureClock::system());
Expected<void, AudioError> run_app_loopback_capture(AudioHost& host, std::uint32_t process_id,
                                                    const std::atomic<bool>& stop, InputBridge& bridge,
                                                    const CaptureClock& clock = CaptureClock::system());

// Starts the (unnamed) thread capturing the whole output of the default playback device.
Expected<CaptureThreadHandle, AudioError> start_system_capture_thread(std::shared_ptr<AudioHost> host,
                                                                      InputBridge bridge);
// Starts the thread capturing one application; Stream "no active audio session found for {id}" when no session
// belongs to it (then no thread starts and the bridge is released).
Expected<CaptureThreadHandle, AudioError> start_app_capture_thread(std::shared_ptr<AudioHost> host,
                                                                   const std::string& bundle_id, InputBridge bridge);

// The input-opening steps of the two kinds: the INFO log, then the capture thread.
Expected<CaptureThreadHandle, AudioError> open_system_audio_capture(std::shared_ptr<AudioHost> host,
                                                                    std::uint32_t sample_rate,
                                                                    bool exclude_current_app, InputBridge bridge);
Expected<CaptureThreadHandle, AudioError> open_app_audio_capture(std::shared_ptr<AudioHost> host,
                                                                 std::uint32_t sample_rate,
                                                                 const std::string& bundle_id, InputBridge bridge);

}  // namespace tessel
