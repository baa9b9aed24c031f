// One connection to the PulseAudio server on a threaded main loop of its own, with bounded waits for operations.
// Used by the PulseAudio host for control requests and by each stream and loopback, which own one apiece.
#pragma once

#include "core/expected.h"
#include "io/device/device_error.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tessel::pulse {

// How long any request to the server may take before it counts as failed.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{5000};

class PulseConnection {
public:
    // Connects (without spawning a server) and waits until the context is ready.
    static Expected<std::unique_ptr<PulseConnection>, DeviceError> open(const std::string& purpose);
    ~PulseConnection();  // disconnects and stops the main loop thread; no callback runs afterwards

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }
    bool in_loop_thread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }
    void lock() { pa_threaded_mainloop_lock(loop_); }
    void unlock() { pa_threaded_mainloop_unlock(loop_); }
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // With the lock held: waits until `done` holds, the context fails, or the timeout passes. True when done.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = REQUEST_TIMEOUT);
    // With the lock held: waits for an operation to finish and releases it. False on failure or time-out.
    bool finish(pa_operation* operation);
    bool context_good() const;

    // The context's current error as the layer's error.
    DeviceError last_error() const;
    DeviceError error_or(const std::string& fallback) const;

    // Runs a success-reporting request (set volume, cork, ...) and waits. `start` receives the callback to pass on.
    Expected<void, DeviceError> run_success(
        const std::function<pa_operation*(pa_context_success_cb_t, void*)>& start);

    // Called on the main loop thread when the context fails after it was ready.
    void set_failure_handler(std::function<void(const DeviceError&)> handler);

private:
    PulseConnection() = default;
    static void on_context_state(pa_context* context, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool ready_ = false;
    std::function<void(const DeviceError&)> on_failure_;
};

// RAII lock of a connection's main loop.
class LoopLock {
public:
    explicit LoopLock(PulseConnection& connection) : connection_(connection) { connection_.lock(); }
    ~LoopLock() { connection_.unlock(); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    PulseConnection& connection_;
};

// The error of an API call that returned a PulseAudio error code.
DeviceError pulse_error(int code);

}  // namespace tessel::pulse
