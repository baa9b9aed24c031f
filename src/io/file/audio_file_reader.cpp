// The audio-file input: one "audio-file:<path>" thread per audioFile node that decodes the file and
// feeds its input bridge, steered by seek, loop, pause and stop cells. Started by open_input_stream.
#include "io/file/audio_file_reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/thread_name.h"
#include "io/file/audio_file_decoder.h"

namespace tessel {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = 200us;
constexpr auto kPausedPoll = 10ms;
constexpr auto kProgressInterval = 100ms;
constexpr std::size_t kFadeFrames = 128;
constexpr auto kDrainLimit = 1s;
// Waits for the consumers to read: at least this long, and longer each time they read nothing (they take whole
// blocks of ~21 ms), but never so long that stop, pause or a seek waits more than a paused reader's poll.
constexpr auto kShortestWait = 500us;
constexpr auto kLongestWait = kPausedPoll;

// The input bridge as a reader's outlet.
class BridgeOutlet final : public AudioFileOutlet {
public:
    explicit BridgeOutlet(InputBridge bridge) : bridge_(std::move(bridge)) {}
    std::optional<std::size_t> backlog() override { return input_bridge_backlog(bridge_); }
    std::optional<std::size_t> unplayed() override { return input_bridge_unplayed(bridge_); }
    void push_blocking(std::span<const float> samples, const std::atomic<bool>& stop, const std::atomic<bool>& pause,
                       std::chrono::microseconds poll) override {
        push_input_bridge_blocking(bridge_, samples, stop, pause, poll);
    }

private:
    InputBridge bridge_;
};

// How long to wait before asking again how much the consumers still hold: the time they need to read `queued`
// down to `target` samples at the file's rate, at least `kShortestWait`, and twice the last wait when they read
// nothing since then.
class ConsumerWait {
public:
    ConsumerWait(std::uint32_t sample_rate, std::uint32_t channels) : sample_rate_(sample_rate), channels_(channels) {}

    void wait(std::size_t queued, std::size_t target) {
        const std::size_t over_frames = (queued > target ? queued - target : 0) / channels_ + 1;
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(static_cast<double>(over_frames) / sample_rate_));
        if (queued == last_queued_) wait = std::max(wait, 2 * last_wait_);
        last_wait_ = std::clamp<std::chrono::nanoseconds>(wait, kShortestWait, kLongestWait);
        last_queued_ = queued;
        std::this_thread::sleep_for(last_wait_);
    }
    // The consumers were not waited for: the next wait starts afresh.
    void reset() { last_queued_ = SIZE_MAX; }

private:
    std::uint32_t sample_rate_;
    std::uint32_t channels_;
    std::size_t last_queued_ = SIZE_MAX;
    std::chrono::nanoseconds last_wait_{0};
};

// One file playing into its outlet, steered by the node's cells; the steps of the reader thread's body.
class FilePlayback {
public:
    FilePlayback(const AppHandle& app, const std::string& node_id, const std::string& path, AudioFileOutlet& outlet,
                 AudioFileDecoder& decoder, const std::atomic<bool>& stop, std::atomic<std::int64_t>& seek_frame,
                 const std::atomic<bool>& looping, std::atomic<bool>& pause)
        : app_(app),
          node_id_(node_id),
          path_(path),
          outlet_(outlet),
          decoder_(decoder),
          track_(decoder.track()),
          channels_(track_.channels),
          stop_(stop),
          seek_frame_(seek_frame),
          looping_(looping),
          pause_(pause),
          block_(4096, 0.0f),
          last_frame_(channels_, 0.0f),
          fade_(kFadeFrames * channels_, 0.0f),
          // 120 ms, and at least a frame: a file may claim a rate of a few frames a second.
          backlog_limit_(std::max<std::size_t>(static_cast<std::size_t>(track_.sample_rate) * 120 / 1000, 1) * channels_),
          consumer_wait_(track_.sample_rate, channels_) {}

    // Plays until the stop cell is set (ok) or the file fails (its error, also sent to the page as the node's
    // last event).
    AudioResult run() {
        progress_timer_ = paused_timer_ = Clock::now();
        progress(0, false, false);
        AudioResult played = play();
        if (!played) progress(position_, true, false, played.error().display());
        if (decoder_.bounded_samples() > 0) {
            log::warn(kAudioFileReaderTarget, "audio file samples out of range were bounded",
                      {log::display("path", path_), log::field("samples", decoder_.bounded_samples())});
        }
        return played;
    }

private:
    AudioResult play() {
        for (;;) {
            if (stop_.load()) {
                progress(position_, true, false);
                return {};
            }
            if (pause_.load()) {
                idle_while_paused();
                continue;
            }
            paused_timer_ = Clock::now();
            if (auto target = take_seek()) {
                seek_to(*target);
                progress(*target, false, false);
                progress_timer_ = Clock::now();
            }
            const bool attached = wait_for_room();
            if (stop_.load() || pause_.load()) continue;

            auto step = decoder_.next();
            if (!step) return std::move(step).error();
            if (*step == AudioFileDecoder::Step::EndOfStream) {
                end_of_file();
                continue;
            }
            push_decoded(attached);
        }
    }

    void progress(std::uint64_t frames, bool stopped, bool paused, std::optional<std::string> error = std::nullopt) {
        emit_audio_file_progress(app_, node_id_, frames, track_.total_frames, track_.sample_rate, channels_, stopped,
                                 paused, std::move(error));
    }

    // The latest seek request, limited to the file's stated length.
    std::optional<std::uint64_t> take_seek() {
        std::int64_t requested = seek_frame_.exchange(-1);
        if (requested < 0) return std::nullopt;
        auto target = static_cast<std::uint64_t>(requested);
        if (track_.total_frames != 0) target = std::min(target, track_.total_frames);
        return target;
    }

    // Moves the decoder to `frame`; a failed seek is logged and playing goes on from wherever it stands.
    void seek_to(std::uint64_t frame) {
        if (auto sought = decoder_.seek_to_frame(frame); !sought) {
            log::warn(kAudioFileReaderTarget, "seek failed: " + sought.error());
        }
        position_ = frame;
    }

    // Paused: seeks apply at once and the page hears the position every 100 ms.
    void idle_while_paused() {
        if (auto target = take_seek()) seek_to(*target);
        if (Clock::now() - paused_timer_ >= kProgressInterval) {
            progress(position_, false, true);
            paused_timer_ = Clock::now();
        }
        std::this_thread::sleep_for(kPausedPoll);
    }

    // Back-pressure: waits while an attached consumer holds 120 ms or more; false when no consumer is attached.
    bool wait_for_room() {
        consumer_wait_.reset();
        while (!stop_.load() && !pause_.load()) {
            auto queued = outlet_.backlog();
            if (!queued) return false;
            if (*queued < backlog_limit_) return true;
            consumer_wait_.wait(*queued, backlog_limit_ - 1);
        }
        return true;
    }

    // One decoded buffer, fitted to the track's channel count, into the outlet.
    void push_decoded(bool attached) {
        const std::size_t n = decoder_.frames();
        const unsigned m = decoder_.decoded_channels();
        const auto& decoded = decoder_.samples();
        if (block_.size() < n * channels_) block_.resize(n * channels_);
        for (std::size_t f = 0; f < n; ++f) {
            for (std::uint32_t c = 0; c < channels_; ++c) block_[f * channels_ + c] = c < m ? decoded[f * m + c] : 0.0f;
        }
        outlet_.push_blocking(std::span<const float>(block_.data(), n * channels_), stop_, pause_, kPoll);
        std::copy(block_.begin() + static_cast<std::ptrdiff_t>((n - 1) * channels_),
                  block_.begin() + static_cast<std::ptrdiff_t>(n * channels_), last_frame_.begin());
        if (!attached) {
            // Nobody listens: play in real time so the position still moves like playback.
            std::this_thread::sleep_for(std::chrono::nanoseconds(
                static_cast<std::int64_t>(std::llround(static_cast<double>(n) / track_.sample_rate * 1e9))));
        }
        position_ += n;
        if (Clock::now() - progress_timer_ >= kProgressInterval) {
            progress(position_, false, false);
            progress_timer_ = Clock::now();
        }
    }

    // Looping: again from the first frame, seamlessly. Otherwise a short fade, the consumers drained, and the
    // reader pauses itself at the first frame.
    void end_of_file() {
        if (looping_.load()) {
            seek_to(0);
            return;
        }
        fade_out();
        drain();
        log::info(kAudioFileReaderTarget, "audio file reached end", {log::display("path", path_)});
        pause_.exchange(true);
        seek_to(0);
        progress(0, false, true);
        progress_timer_ = Clock::now();
    }

    void fade_out() {
        for (std::size_t i = 0; i < kFadeFrames; ++i) {
            const float gain = 1.0f - static_cast<float>(i + 1) / static_cast<float>(kFadeFrames);
            for (std::uint32_t c = 0; c < channels_; ++c) fade_[i * channels_ + c] = last_frame_[c] * gain;
        }
        outlet_.push_blocking(fade_, stop_, pause_, kPoll);
    }

    // Waits (1 s at most) until the consumers have played what they hold.
    void drain() {
        const auto drain_until = Clock::now() + kDrainLimit;
        consumer_wait_.reset();
        while (!stop_.load() && Clock::now() < drain_until) {
            auto queued = outlet_.unplayed();
            if (!queued || *queued == 0) break;
            consumer_wait_.wait(*queued, 0);
        }
    }

    const AppHandle& app_;
    const std::string& node_id_;
    const std::string& path_;
    AudioFileOutlet& outlet_;
    AudioFileDecoder& decoder_;
    const AudioFileDecoder::Track track_;
    const std::uint32_t channels_;
    const std::atomic<bool>& stop_;
    std::atomic<std::int64_t>& seek_frame_;
    const std::atomic<bool>& looping_;
    std::atomic<bool>& pause_;
    std::vector<float> block_;       // grown to a packet's frames x channels, never shrunk
    std::vector<float> last_frame_;  // the last frame pushed, where the end fade starts
    std::vector<float> fade_;
    const std::size_t backlog_limit_;  // 120 ms of samples
    ConsumerWait consumer_wait_;
    std::uint64_t position_ = 0;
    Clock::time_point progress_timer_;
    Clock::time_point paused_timer_;
};

}  // namespace

void AudioFileReaderHandle::stop_and_join() {
    if (stop) stop->store(true);
    if (thread.joinable()) thread.join();
}

void emit_audio_file_progress(const AppHandle& app, const std::string& node_id, std::uint64_t frames,
                              std::uint64_t total_frames, std::uint32_t sample_rate, std::uint32_t channels, bool stopped,
                              bool paused, std::optional<std::string> error) {
    nlohmann::ordered_json payload{{"nodeId", node_id},       {"frames", frames},     {"totalFrames", total_frames},
                                   {"sampleRate", sample_rate}, {"channels", channels}, {"stopped", stopped},
                                   {"paused", paused}};
    if (error) payload["error"] = std::move(*error);
    app.emit("audio://audio_file_progress", payload);
}

AudioResult read_audio_file(const AppHandle& app, const std::string& node_id, const std::string& path,
                            AudioFileOutlet& outlet, const std::atomic<bool>& stop, std::atomic<std::int64_t>& seek_frame,
                            const std::atomic<bool>& looping, std::atomic<bool>& pause) {
    auto opened = AudioFileDecoder::open(path, true, "no audio track");
    if (!opened) {
        return std::move(opened).error();
    }
    AudioFileDecoder& decoder = **opened;
    log::info(kAudioFileReaderTarget, "audio file reader started",
              {log::display("path", path), log::field("sample_rate", decoder.track().sample_rate),
               log::field("total_frames", decoder.track().total_frames)});
    return FilePlayback(app, node_id, path, outlet, decoder, stop, seek_frame, looping, pause).run();
}

Expected<AudioFileReaderHandle, AudioError> spawn_audio_file_reader(AppHandle app, std::string node_id, std::string path,
                                                                    std::unique_ptr<AudioFileOutlet> outlet, bool looping,
                                                                    SharedFlag pause) {
    AudioFileReaderHandle handle;
    handle.stop = std::make_shared<std::atomic<bool>>(false);
    handle.seek_frame = std::make_shared<std::atomic<std::int64_t>>(-1);
    handle.looping = std::make_shared<std::atomic<bool>>(looping);
    if (!pause) pause = std::make_shared<std::atomic<bool>>(false);
    try {
        std::string name = "audio-file:" + path;
        handle.thread = spawn_named(std::move(name), [app = std::move(app), node_id = std::move(node_id), path = std::move(path),
                                                      outlet = std::move(outlet), stop = handle.stop, seek = handle.seek_frame,
                                                      loop = handle.looping, pause = std::move(pause)]() {
            if (auto read = read_audio_file(app, node_id, path, *outlet, *stop, *seek, *loop, *pause); !read) {
                log::warn(kAudioFileReaderTarget, "audio file reader failed",
                          {log::display("path", path), log::display("error", read.error().display())});
            }
        });
    } catch (const std::system_error& e) {
        return Unexpected(AudioError::stream(std::string("spawn audio file reader: ") + e.what()));
    }
    return handle;
}

Expected<AudioFileReaderHandle, AudioError> spawn_audio_file_reader(AppHandle app, std::string node_id, std::string path,
                                                                    InputBridge bridge, bool looping, SharedFlag pause) {
    return spawn_audio_file_reader(std::move(app), std::move(node_id), std::move(path),
                                   std::make_unique<BridgeOutlet>(std::move(bridge)), looping, std::move(pause));
}

}  // namespace tessel
