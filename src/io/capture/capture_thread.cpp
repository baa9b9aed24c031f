// Capture threads of system-audio and application inputs over the audio host's loopbacks.
// Started by the input opening of the pipeline build; stopped and joined when the input is dropped.
#include "io/capture/capture_thread.h"

#include "core/log.h"
#include "core/utf8.h"
#include "io/device/audio_applications.h"

#include <cmath>
#include <limits>
#include <vector>

namespace tessel {
namespace {

// Records what a playback device or one application is playing and feeds it to an input's bridge
// as interleaved stereo floats. The open functions log and call the start functions, which spawn a
// thread; that thread opens and starts a loopback client, then runs the shared polling loop until
// the stop flag is set or a call fails. The flag is shared between the thread and its handle, and
// the handle sets it before joining. Errors found before the thread exists go back to the caller,
// while later ones are only logged by the thread.
constexpr const char* CAPTURE_TARGET = "qova_tessel_lib::audio::capture";
constexpr const char* INPUT_TARGET = "qova_tessel_lib::audio::pipeline::input::windows";
constexpr auto CAPTURE_PERIOD = std::chrono::milliseconds(10);

// The thread body: runs one capture and logs its error; the input then stays silent.
template <typename Capture>
void capture_thread_main(Capture capture) {
    if (auto result = capture(); !result) {
        log::error(CAPTURE_TARGET, "wasapi capture: " + result.error().diagnostic());
    }
}

}  // namespace

CaptureThreadHandle& CaptureThreadHandle::operator=(CaptureThreadHandle&& other) noexcept {
    if (this != &other) {
        // The thread held so far must be joined first, because assigning over a joinable
        // std::thread terminates the program. The self-assignment check keeps a handle from
        // stopping its own capture.
        stop_and_join();
        stop = std::move(other.stop);
        thread = std::move(other.thread);
    }
    return *this;
}

void CaptureThreadHandle::stop_and_join() {
    // The flag pointer is null in a default-constructed or moved-from handle, and such a handle
    // has no joinable thread either, so calling this again or on an empty handle does nothing.
    if (stop) stop->exchange(true, std::memory_order_seq_cst);
    // A sleeping loop sees the flag only when it wakes, so the join normally waits up to one 10 ms
    // period plus any device call in progress.
    if (thread.joinable()) thread.join();
}

// A steady clock is used so that changes to the wall clock cannot make the loop insert silence or
// oversleep.
CaptureClock CaptureClock::system() {
    return CaptureClock{[] { return std::chrono::steady_clock::now(); },
                        [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }};
}

AudioError wasapi_host_error(const DeviceError& error) { return AudioError::host("wasapi: " + error.display()); }

std::optional<std::uint32_t> find_session_process(AudioHost& host, const std::string& file_name) {
    auto sessions = host.audio_sessions();
    // A failure to list the sessions looks the same to the caller as no matching session.
    if (!sessions) return std::nullopt;
    for (const auto& session : *sessions) {
        if (session.process_id == 0) continue;
        auto path = host.process_image_path(session.process_id);
        // A process whose path cannot be read is passed over, so that a later session can still
        // match.
        if (!path) continue;
        if (utf8_lossy(program_file_name(*path)) == file_name) return session.process_id;  // as the list names it
    }
    return std::nullopt;
}

Expected<void, AudioError> run_capture_loop(CaptureClient& client, std::uint16_t channels, std::uint32_t rate,
                                            const std::atomic<bool>& stop, InputBridge& bridge,
                                            const CaptureClock& clock) {
    // A shortfall of up to a hundredth of a second is tolerated, 480 frames at 48000 Hz, so
    // ordinary packet jitter does not trigger filling. The minimum of 1 covers rates below 100.
    const std::uint64_t tolerance = std::max<std::uint64_t>(rate / 100, 1);
    const auto start = clock.now();
    auto deadline = start;
    std::uint64_t emitted = 0;
    std::vector<float> samples;
    samples.reserve(4096);
    while (!stop.load(std::memory_order_seq_cst)) {
        deadline += CAPTURE_PERIOD;
        // All waiting packets are drained before the clock is checked; otherwise audio already
        // queued would be counted as missing and replaced by silence.
        for (;;) {
            auto size = client.next_packet_size();
            if (!size) return Unexpected(wasapi_host_error(size.error()));
            if (*size == 0) break;
            auto packet = client.get_packet();
            if (!packet) return Unexpected(wasapi_host_error(packet.error()));
            const std::uint32_t frames = packet->frames;
            samples.clear();
            if (!packet->data || packet->silent) {
                // A silent packet still counts with its full number of frames, as zeros, so the
                // timeline keeps its length; its data is not read.
                samples.resize(std::size_t{frames} * 2, 0.0f);
            } else {
                for (std::uint32_t k = 0; k < frames; ++k) {
                    // Mono is copied to both sides, and beyond two channels only the first two are
                    // kept. With 6 channels, frame 2 takes elements 12 and 13.
                    const float left = packet->data[std::size_t{k} * channels];
                    const float right = channels < 2 ? left : packet->data[std::size_t{k} * channels + 1];
                    samples.push_back(left);
                    samples.push_back(right);
                }
            }
            // The packet goes back only after its samples have been copied, since its data belongs
            // to the client's buffer. Pushing comes afterwards, so the buffer is not held during
            // it.
            if (auto released = client.release_packet(frames); !released) {
                return Unexpected(wasapi_host_error(released.error()));
            }
            push_input_bridge(bridge, samples);
            emitted += frames;
        }
        // Elapsed time is measured from the start of the loop and not summed per pass, so rounding
        // errors do not build up.
        const double elapsed = std::chrono::duration<double>(clock.now() - start).count();
        const double wanted = std::floor(elapsed * double(rate));
        // The bounds are checked before the cast because converting a double outside the integer's
        // range is undefined.
        const std::uint64_t expected =
            wanted <= 0.0 ? 0
            : wanted >= double(std::numeric_limits<std::uint64_t>::max()) ? std::numeric_limits<std::uint64_t>::max()
                                                                            : std::uint64_t(wanted);
        // At 48000 Hz after one second, 48000 frames are expected. With 47000 emitted, 47480 is
        // still below that, so 1000 silent frames (2000 floats) are pushed; with 47520 emitted
        // nothing is added. Frames ahead of the clock are never dropped.
        if (emitted + tolerance < expected) {
            samples.assign(std::size_t(expected - emitted) * 2, 0.0f);
            push_input_bridge(bridge, samples);
            emitted = expected;
        }
        const auto now = clock.now();
        if (now >= deadline) {
            // After a pass that overran, the schedule restarts from now; keeping the old deadline
            // would cause a burst of passes without sleep to catch up.
            deadline = now;
        } else {
            clock.sleep_until(deadline);
        }
    }
    return {};
}

Expected<void, AudioError> run_system_loopback_capture(AudioHost& host, const std::atomic<bool>& stop,
                                                       InputBridge& bridge, const CaptureClock& clock) {
    auto client = host.open_system_loopback();
    if (!client) return Unexpected(wasapi_host_error(client.error()));
    const MixFormat format = (*client)->format();
    // The loop reads packet data as floats, so another sample width is refused before the client
    // is started.
    if (format.bits_per_sample != 32) {
        return Unexpected(AudioError::stream("loopback mix format is " + std::to_string(format.bits_per_sample) +
                                             "-bit, expected 32-bit float"));
    }
    if (auto started = (*client)->start(); !started) return Unexpected(wasapi_host_error(started.error()));
    // The result is kept rather than returned at once, so that the client is stopped after a
    // failure as well as after a normal stop.
    auto result = run_capture_loop(**client, format.channels, format.sample_rate, stop, bridge, clock);
    (*client)->stop();
    return result;
}

Expected<void, AudioError> run_app_loopback_capture(AudioHost& host, std::uint32_t process_id,
                                                    const std::atomic<bool>& stop, InputBridge& bridge,
                                                    const CaptureClock& clock) {
    auto client = host.open_process_loopback(process_id);
    if (!client) return Unexpected(wasapi_host_error(client.error()));
    if (auto started = (*client)->start(); !started) return Unexpected(wasapi_host_error(started.error()));
    // The process loopback is read as stereo at 48000 Hz without asking the client for a format;
    // the silence filling relies on that rate too.
    auto result = run_capture_loop(**client, 2, 48000, stop, bridge, clock);
    (*client)->stop();
    return result;
}

Expected<CaptureThreadHandle, AudioError> start_system_capture_thread(std::shared_ptr<AudioHost> host,
                                                                      InputBridge bridge) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        // The thread owns the host reference and the bridge, so both live as long as the capture
        // does. Success here means only that the thread was started: a loopback that fails to open
        // shows up in the log.
        std::thread thread([host = std::move(host), stop, bridge = std::move(bridge)]() mutable {
            capture_thread_main([&] { return run_system_loopback_capture(*host, *stop, bridge); });
        });
        return CaptureThreadHandle(stop, std::move(thread));
    } catch (const std::system_error& error) {
        return Unexpected(AudioError::stream(std::string("spawn capture thread: ") + error.what()));
    }
}

Expected<CaptureThreadHandle, AudioError> start_app_capture_thread(std::shared_ptr<AudioHost> host,
                                                                   const std::string& bundle_id, InputBridge bridge) {
    // The lookup runs on the calling thread, before host is moved into the lambda, so a missing
    // session is reported to the caller. The id found is fixed for the life of the thread and is
    // not looked up again if the application restarts.
    const auto process_id = find_session_process(*host, bundle_id);
    if (!process_id) return Unexpected(AudioError::stream("no active audio session found for " + bundle_id));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([host = std::move(host), stop, pid = *process_id, bridge = std::move(bridge)]() mutable {
            capture_thread_main([&] { return run_app_loopback_capture(*host, pid, *stop, bridge); });
        });
        return CaptureThreadHandle(stop, std::move(thread));
    } catch (const std::system_error& error) {
        return Unexpected(AudioError::stream(std::string("spawn capture thread: ") + error.what()));
    }
}

Expected<CaptureThreadHandle, AudioError> open_system_audio_capture(std::shared_ptr<AudioHost> host,
                                                                    std::uint32_t sample_rate,
                                                                    bool exclude_current_app, InputBridge bridge) {
    log::info(INPUT_TARGET, "starting system-audio capture (WASAPI loopback)",
              {log::field("sample_rate", sample_rate), log::field("exclude_current_app", exclude_current_app)});
    return start_system_capture_thread(std::move(host), std::move(bridge));
}

Expected<CaptureThreadHandle, AudioError> open_app_audio_capture(std::shared_ptr<AudioHost> host,
                                                                 std::uint32_t sample_rate,
                                                                 const std::string& bundle_id, InputBridge bridge) {
    log::info(INPUT_TARGET, "starting app-audio capture (WASAPI process loopback)",
              {log::field("sample_rate", sample_rate), log::field("bundle_id", bundle_id)});
    // The bundle id serves as an executable file name, which the session search compares exactly.
    return start_app_capture_thread(std::move(host), bundle_id, std::move(bridge));
}

}  // namespace tessel
