// Speaker ring fill, target level, error reporting, device pacing and stream opening.
// The render callback runs fill_from_speaker_ring; the engine's speaker output calls the rest.
#include "io/speaker/speaker_device.h"

#include "core/health_counters.h"
#include "core/log.h"
#include "io/device/output_stream_builder.h"

#include <algorithm>
#include <thread>

namespace tessel {

namespace {
constexpr const char* OUTPUT_TARGET = "qova_tessel_lib::audio::pipeline::output::windows";
}

SpeakerFeed new_speaker_feed(std::size_t channels, std::uint64_t latency_frames) {
    // The ring counts samples while the target and queue cells count frames, so a stereo ring
    // holds 96000 samples.
    auto [producer, consumer] = new_sample_ring(channels * SPEAKER_RING_FRAMES);
    SpeakerFeed feed;
    feed.producer = std::move(producer);
    feed.consumer = std::move(consumer);
    feed.queued_frames = std::make_shared<std::atomic<std::int64_t>>(0);
    // Holds until the first callback reports its buffer size. With an empty queue it lets
    // DevicePacer grant three blocks of 1024 at once.
    feed.target_frames = std::make_shared<std::atomic<std::int64_t>>(SPEAKER_FIRST_TARGET_FRAMES);
    feed.requested_samples = std::make_shared<std::atomic<std::uint64_t>>(0);
    feed.read_samples = std::make_shared<std::atomic<std::uint64_t>>(0);
    feed.callbacks = std::make_shared<std::atomic<std::uint64_t>>(0);
    feed.channels = channels;
    feed.latency_frames = latency_frames;
    return feed;
}

std::int64_t speaker_target_frames(std::int64_t frames) {
    if (frames < std::int64_t(SPEAKER_BLOCK_FRAMES)) return SPEAKER_FIRST_TARGET_FRAMES;
    const std::int64_t wanted = frames + SPEAKER_TARGET_MARGIN_FRAMES;
    // Keeps the target clear of the ring's end: room is what stays free above wanted. 4096 frames
    // give 6144; 30000 want 32048, leave 15952 and get 15952; 47000 want more than the ring holds,
    // so room is 0 and the first target applies. Testing before subtracting keeps room from going
    // negative.
    const std::int64_t room = wanted > std::int64_t(SPEAKER_RING_FRAMES) ? 0 : std::int64_t(SPEAKER_RING_FRAMES) - wanted;
    return std::min(wanted, std::max(SPEAKER_FIRST_TARGET_FRAMES, room));
}

// real-time
std::int64_t SpeakerTargetAdapter::on_callback(std::int64_t frames, std::uint64_t missing_samples) {
    // The base follows the current buffer size, while extra_ carries over between callbacks. With
    // a base of 3072, separate underruns raise extra_ to 2048, 4096, 6144, 8192 and then 9216,
    // where the sum meets the limit of 12288. A base above that limit gets no extra at its next
    // growth step.
    const std::int64_t base = speaker_target_frames(frames);
    if (missing_samples == 0) {
        played_ = true;
        was_short_ = false;
        quiet_ += std::uint64_t(std::max<std::int64_t>(frames, 0));
        // The quiet period is counted in played frames, not wall time: 2880000 frames at 48000 Hz.
        // Each one starts a new count, so extra_ shrinks step by step.
        if (quiet_ >= quiet_limit_) {
            quiet_ = 0;
            extra_ = std::max<std::int64_t>(extra_ - SPEAKER_TARGET_SHRINK_FRAMES, 0);
        }
    } else {
        // The silence before the sink thread's first blocks is the start, not an underrun.
        if (played_ && !was_short_)
            extra_ = std::min(extra_ + SPEAKER_TARGET_GROWTH_FRAMES,
                              std::max<std::int64_t>(SPEAKER_TARGET_LIMIT_FRAMES - base, 0));
        // Set even before the ring has first played whole; a whole callback clears it, so short,
        // short, whole, short grows the target at most twice.
        was_short_ = true;
        quiet_ = 0;
    }
    return base + extra_;
}

// real-time
void SpeakerFillState::fill_from_speaker_ring(SpeakerFillState& state, std::span<float> buffer) {
    const std::size_t n = buffer.size();
    const std::size_t c = state.channels;
    const std::size_t m = state.ring.read(buffer.data(), n);
    if (m < n) {
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(m), buffer.end(), 0.0f);
        pipeline_health.OUTPUT_UNDERRUN_SAMPLES.fetch_add(n - m, std::memory_order_relaxed);
    }
    // Only frames really read leave the count, not the silence. If a stereo callback asks for 960
    // samples and finds 700, 350 frames are subtracted and 260 samples are reported missing to the
    // adapter.
    if (c > 0) state.queued_frames->fetch_sub(std::int64_t(m / c), std::memory_order_acq_rel);
    const std::int64_t frames = c > 0 ? std::int64_t(n / c) : 0;
    state.target_frames->store(state.adapter.on_callback(frames, n - m),
                               std::memory_order_release);
    state.requested_samples->fetch_add(n, std::memory_order_relaxed);
    state.read_samples->fetch_add(m, std::memory_order_relaxed);
    state.callbacks->fetch_add(1, std::memory_order_relaxed);
}

void on_speaker_stream_error(const SpeakerErrorContext& context, const DeviceError& error) {
    // Set before the events go out, so whoever reacts to one already finds the speaker marked as
    // failed.
    context.stream_failed->store(true, std::memory_order_release);
    pipeline_health.STREAM_ERRORS.fetch_add(1, std::memory_order_relaxed);
    log::error(OUTPUT_TARGET, "speaker stream error",
               {log::field("node_id", context.node_id), log::display("error", error.display())});
    context.app.emit("audio://speaker_error", nlohmann::json{{"nodeId", context.node_id}});
    context.app.emit("audio://node_error",
                     nlohmann::json{{"error", "output: " + error.display()}, {"nodeId", context.node_id}});
}

DevicePacer::DevicePacer(SharedI64 queued_frames, SharedI64 target_frames, std::uint32_t sample_rate, Sleep sleep)
    : queued_frames_(std::move(queued_frames)),
      target_frames_(std::move(target_frames)),
      sample_rate_(sample_rate),
      sleep_(std::move(sleep)) {
    // Tests the member, because the parameter has been moved from by now.
    if (!sleep_) sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

bool DevicePacer::wait_device_room(const std::atomic<bool>& stop) {
    for (;;) {
        if (stop.load(std::memory_order_acquire)) return false;
        // Clamped at 0 before the cast, since a negative count would become a huge unsigned one.
        const std::uint64_t q = std::uint64_t(std::max<std::int64_t>(queued_frames_->load(std::memory_order_acquire), 0));
        const std::uint64_t t = std::uint64_t(std::max<std::int64_t>(target_frames_->load(std::memory_order_acquire), 0));
        // Adding to q instead of subtracting from t avoids unsigned wraparound when the queue is
        // above its target.
        if (t >= q + block_frames_) {
            // waited_ is never cleared, so blocks granted before the first sleep are the initial
            // fill and do not count as late.
            if (q < block_frames_ && waited_) pipeline_health.CLOCK_LATE_BLOCKS.fetch_add(1, std::memory_order_relaxed);
            due_ = std::size_t((t - q) / block_frames_);
            // Taken once, at the first return. A target of 3072 over an empty queue gives 3, so
            // this return and the next two report filling() as true, whatever the queue does
            // meanwhile.
            if (!filled_) fill_left_ = due_;
            filled_ = true;
            filling_ = fill_left_ > 0;
            if (fill_left_ > 0) --fill_left_;
            return true;
        }
        waited_ = true;
        // The time the device needs to play the excess: 52 frames at 48000 Hz are about 1.08 ms.
        // The cap makes longer waits recheck stop and a changed target every 5 ms.
        const std::uint64_t wait =
            (q + block_frames_ - t) * 1'000'000'000ull / std::max<std::uint64_t>(sample_rate_, 1);
        sleep_(std::min(std::chrono::nanoseconds(wait), SPEAKER_PACER_MAX_SLEEP));
    }
}

Expected<SpeakerDevice, AudioError> open_speaker_device(AudioHost& host, const std::string& node_id,
                                                        const OutputDeviceSpec& spec, std::uint64_t latency_frames,
                                                        const AppHandle& app) {
    const std::size_t channels = spec.config.config.channels;
    const std::uint32_t rate = spec.config.config.sample_rate;
    log::info(OUTPUT_TARGET, "opening speaker stream (WASAPI)",
              {log::display("device", spec.device.name.value_or("<unknown>")), log::field("sample_rate", rate),
               log::field("channels", channels), log::display("format", sample_format_name(spec.config.sample_format))});
    auto stream_failed = std::make_shared<std::atomic<bool>>(false);
    SpeakerFeed feed = new_speaker_feed(channels, latency_frames);
    // Positional initialisation: the three counters share one type, so swapping them would still
    // compile. The cells are shared with the device below, but the ring's consumer end moves here
    // for good.
    SpeakerFillState fill{std::move(feed.consumer), feed.queued_frames, feed.target_frames, feed.requested_samples,
                          feed.read_samples,        feed.callbacks,     channels,           SpeakerTargetAdapter(rate)};
    // Owns copies of the handle and node id, so the handler does not depend on the caller's
    // arguments staying alive.
    SpeakerErrorContext context{app, node_id, stream_failed};
    auto stream = build_output_stream(host, spec, spec.config.sample_format, channels, std::move(fill),
                                      [context = std::move(context)](const DeviceError& error) {
                                          on_speaker_stream_error(context, error);
                                      });
    // On failure the feed, with the ring's producer end, is released on return.
    if (!stream) return Unexpected(stream.error());
    SpeakerDevice device;
    device.stream = std::move(stream).value();
    device.producer = std::move(feed.producer);
    device.queued_frames = feed.queued_frames;
    device.target_frames = feed.target_frames;
    device.requested_samples = feed.requested_samples;
    device.read_samples = feed.read_samples;
    device.callbacks = feed.callbacks;
    device.stream_failed = stream_failed;
    device.channels = channels;
    device.sample_rate = rate;
    device.latency_frames = latency_frames;
    return device;
}

void pause_speaker_stream_on_teardown(AudioStream& stream) {
    // The failure is not passed on, so teardown continues either way.
    if (auto paused = stream.pause(); !paused) {
        log::warn(OUTPUT_TARGET, "failed to pause speaker stream on teardown",
                  {log::display("error", paused.error().display())});
    }
}

}  // namespace tessel
