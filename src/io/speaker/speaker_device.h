// The device side of a speaker output: the speaker ring with its shared cells, the render callback's fill step,
// the stream error handler that reports "audio://speaker_error", the pacer that keeps the ring near its target,
// and the opening of the render stream. The engine's speaker output adds the sink thread that feeds the ring.
#pragma once

#include "core/app_handle.h"
#include "core/audio_error.h"
#include "core/expected.h"
#include "core/sample_ring.h"
#include "io/device/audio_host.h"
#include "io/device/find_device.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace tessel {

inline constexpr std::size_t SPEAKER_RING_FRAMES = 48000;
inline constexpr std::int64_t SPEAKER_FIRST_TARGET_FRAMES = 3072;
inline constexpr std::int64_t SPEAKER_TARGET_MARGIN_FRAMES = 2048;
inline constexpr std::uint64_t SPEAKER_BLOCK_FRAMES = 1024;
inline constexpr std::chrono::nanoseconds SPEAKER_PACER_MAX_SLEEP{5'000'000};
// The target grows by this much at each underrun once the ring has played, up to SPEAKER_TARGET_LIMIT_FRAMES,
// and shrinks by SPEAKER_TARGET_SHRINK_FRAMES after each quiet period without one.
inline constexpr std::int64_t SPEAKER_TARGET_GROWTH_FRAMES = 2048;
inline constexpr std::int64_t SPEAKER_TARGET_SHRINK_FRAMES = 1024;
inline constexpr std::int64_t SPEAKER_TARGET_LIMIT_FRAMES = 12288;
inline constexpr std::uint64_t SPEAKER_TARGET_QUIET_SECONDS = 60;

using SharedI64 = std::shared_ptr<std::atomic<std::int64_t>>;
using SharedU64 = std::shared_ptr<std::atomic<std::uint64_t>>;

// The speaker ring (channels x 48000 samples) and its cells, shared by the sink thread, the render callback,
// the pacer, the speaker output and the watchdog.
struct SpeakerFeed {
    SampleRingProducer producer;
    SampleRingConsumer consumer;
    SharedI64 queued_frames;
    SharedI64 target_frames;
    SharedU64 requested_samples;
    SharedU64 read_samples;
    SharedU64 callbacks;
    std::size_t channels = 0;
    std::uint64_t latency_frames = 0;
};

SpeakerFeed new_speaker_feed(std::size_t channels, std::uint64_t latency_frames);

// The render thread's memory of underruns: a busy machine can wake the sink thread later than the ring lasts, so
// each underrun after the ring first played whole deepens the ring's target by one step (one step per run of
// short callbacks), up to the limit; each quiet period gives one smaller step back. Owned by the fill state.
class SpeakerTargetAdapter {
public:
    explicit SpeakerTargetAdapter(std::uint32_t sample_rate = 48000)
        : quiet_limit_(std::uint64_t(sample_rate) * SPEAKER_TARGET_QUIET_SECONDS) {}
    // real-time: one device callback of `frames` frames that found `missing_samples` missing; returns the target
    // for a device buffer of that size.
    std::int64_t on_callback(std::int64_t frames, std::uint64_t missing_samples);
    std::int64_t extra_frames() const { return extra_; }

private:
    std::uint64_t quiet_limit_;
    std::uint64_t quiet_ = 0;
    std::int64_t extra_ = 0;
    bool played_ = false;      // a callback found the whole buffer in the ring
    bool was_short_ = false;   // the previous callback was short
};

// The render callback's share of the feed.
struct SpeakerFillState {
    SampleRingConsumer ring;
    SharedI64 queued_frames;
    SharedI64 target_frames;
    SharedU64 requested_samples;
    SharedU64 read_samples;
    SharedU64 callbacks;
    std::size_t channels = 0;
    SpeakerTargetAdapter adapter{};

    // real-time: the speaker's fill step.
    void operator()(std::span<float> buffer, std::size_t /*device_channels*/) { fill_from_speaker_ring(*this, buffer); }
    static void fill_from_speaker_ring(SpeakerFillState& state, std::span<float> buffer);
};

// The target fill level for a device buffer of `frames` frames before any underrun: 3072 below 1024 frames,
// else the smaller of frames + 2048 and max(3072, 48000 - (frames + 2048)).
std::int64_t speaker_target_frames(std::int64_t frames);

// What the stream's error handler owns.
struct SpeakerErrorContext {
    AppHandle app;
    std::string node_id;
    std::shared_ptr<std::atomic<bool>> stream_failed;
};

// Marks the speaker failed, counts the error, logs it and emits "audio://speaker_error" {"nodeId"} and
// "audio://node_error" {"error":"output: ...","nodeId"}.
void on_speaker_stream_error(const SpeakerErrorContext& context, const DeviceError& error);

// Lets the speaker's sink thread make a block only when one more fits below the ring's target.
class DevicePacer {
public:
    using Sleep = std::function<void(std::chrono::nanoseconds)>;
    DevicePacer(SharedI64 queued_frames, SharedI64 target_frames, std::uint32_t sample_rate, Sleep sleep = {});

    // False once `stop` is set; sleeps at most 5 ms at a time; counts a late block after its first sleep.
    bool wait_device_room(const std::atomic<bool>& stop);
    std::uint32_t sample_rate() const { return sample_rate_; }
    bool waited() const { return waited_; }
    // The blocks that fitted below the target when wait_device_room last returned true (at least one), and
    // whether that block is one of those that fitted at the first return (they fill the empty ring).
    std::size_t blocks_due() const { return due_; }
    bool filling() const { return filling_; }

private:
    SharedI64 queued_frames_;
    SharedI64 target_frames_;
    std::uint64_t block_frames_ = SPEAKER_BLOCK_FRAMES;
    std::uint32_t sample_rate_;
    bool waited_ = false;
    std::size_t due_ = 1;
    std::size_t fill_left_ = 0;  // blocks of the first fill still to come
    bool filled_ = false;        // the first fill has been counted
    bool filling_ = false;
    Sleep sleep_;
};

// The speaker's open render stream and what the sink thread and the watchdog need from it.
struct SpeakerDevice {
    std::unique_ptr<AudioStream> stream;
    SampleRingProducer producer;
    SharedI64 queued_frames;
    SharedI64 target_frames;
    SharedU64 requested_samples;
    SharedU64 read_samples;
    SharedU64 callbacks;
    std::shared_ptr<std::atomic<bool>> stream_failed;
    std::size_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint64_t latency_frames = 0;
};

// Logs "opening speaker stream (WASAPI)", makes the feed and builds and starts the render stream. The stream
// plays silence until the sink thread fills the ring. Errors are the builder's, unchanged.
Expected<SpeakerDevice, AudioError> open_speaker_device(AudioHost& host, const std::string& node_id,
                                                        const OutputDeviceSpec& spec, std::uint64_t latency_frames,
                                                        const AppHandle& app);

// Pauses the stream before it is released; a failure is a warning only.
void pause_speaker_stream_on_teardown(AudioStream& stream);

}  // namespace tessel
