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

// Moves the decoder to `frame`; a failed seek is logged and playing goes on from wherever it stands.
void seek_audio_file_reader(AudioFileDecoder& decoder, std::uint64_t frame) {
    if (auto sought = decoder.seek_to_frame(frame); !sought) {
        log::warn(kAudioFileReaderTarget, "seek failed: " + sought.error());
    }
}

// The input bridge as a reader's outlet.
class BridgeOutlet final : public AudioFileOutlet {
public:
    explicit BridgeOutlet(InputBridge bridge) : bridge_(std::move(bridge)) {}
    std::optional<std::size_t> backlog() override { return input_bridge_backlog(bridge_); }
    void push_blocking(std::span<const float> samples, const std::atomic<bool>& stop, const std::atomic<bool>& pause,
                       std::chrono::microseconds poll) override {
        push_input_bridge_blocking(bridge_, samples, stop, pause, poll);
    }

private:
    InputBridge bridge_;
};

}  // namespace

void AudioFileReaderHandle::stop_and_join() {
    if (stop) stop->store(true);
    if (thread.joinable()) thread.join();
}

void emit_audio_file_progress(const AppHandle& app, const std::string& node_id, std::uint64_t frames,
                              std::uint64_t total_frames, std::uint32_t sample_rate, std::uint32_t channels, bool stopped,
                              bool paused) {
    app.emit("audio://audio_file_progress", nlohmann::json{{"nodeId", node_id},
                                                           {"frames", frames},
                                                           {"totalFrames", total_frames},
                                                           {"sampleRate", sample_rate},
                                                           {"channels", channels},
                                                           {"stopped", stopped},
                                                           {"paused", paused}});
}

AudioResult read_audio_file(const AppHandle& app, const std::string& node_id, const std::string& path,
                            AudioFileOutlet& outlet, const std::atomic<bool>& stop, std::atomic<std::int64_t>& seek_frame,
                            const std::atomic<bool>& looping, std::atomic<bool>& pause) {
    auto opened = AudioFileDecoder::open(path, true, "no audio track");
    if (!opened) {
        return std::move(opened).error();
    }
    AudioFileDecoder& decoder = **opened;
    const auto track = decoder.track();
    const std::uint32_t channels = track.channels;
    log::info(kAudioFileReaderTarget, "audio file reader started",
              {log::display("path", path), log::field("sample_rate", track.sample_rate),
               log::field("total_frames", track.total_frames)});
    auto progress = [&](std::uint64_t frames, bool stopped, bool paused) {
        emit_audio_file_progress(app, node_id, frames, track.total_frames, track.sample_rate, channels, stopped, paused);
    };

    auto progress_timer = Clock::now();
    progress(0, false, false);
    std::vector<float> block(4096, 0.0f);
    std::vector<float> last_frame(channels, 0.0f);
    std::vector<float> fade(kFadeFrames * channels, 0.0f);
    auto paused_timer = Clock::now();
    const std::size_t backlog_limit = static_cast<std::size_t>(track.sample_rate) * 120 / 1000 * channels;
    std::uint64_t position = 0;

    auto take_seek = [&]() -> std::optional<std::uint64_t> {
        std::int64_t requested = seek_frame.exchange(-1);
        if (requested < 0) return std::nullopt;
        auto target = static_cast<std::uint64_t>(requested);
        if (track.total_frames != 0) target = std::min(target, track.total_frames);
        return target;
    };

    for (;;) {
        if (stop.load()) {
            progress(position, true, false);
            return {};
        }
        if (pause.load()) {
            if (auto target = take_seek()) {
                seek_audio_file_reader(decoder, *target);
                position = *target;
            }
            if (Clock::now() - paused_timer >= kProgressInterval) {
                progress(position, false, true);
                paused_timer = Clock::now();
            }
            std::this_thread::sleep_for(kPausedPoll);
            continue;
        }

        paused_timer = Clock::now();
        if (auto target = take_seek()) {
            seek_audio_file_reader(decoder, *target);
            position = *target;
            progress(*target, false, false);
            progress_timer = Clock::now();
        }
        bool no_consumer = false;
        while (!stop.load() && !pause.load()) {
            auto queued = outlet.backlog();
            no_consumer = !queued.has_value();
            if (queued && *queued >= backlog_limit) {
                std::this_thread::sleep_for(kPoll);
                continue;
            }
            break;
        }
        if (stop.load() || pause.load()) {
            continue;
        }

        auto step = decoder.next();
        if (!step) {
            return std::move(step).error();
        }
        if (*step == AudioFileDecoder::Step::EndOfStream) {
            if (looping.load()) {
                seek_audio_file_reader(decoder, 0);
                position = 0;
                continue;
            }
            for (std::size_t i = 0; i < kFadeFrames; ++i) {
                const float gain = 1.0f - static_cast<float>(i + 1) / static_cast<float>(kFadeFrames);
                for (std::uint32_t c = 0; c < channels; ++c) fade[i * channels + c] = last_frame[c] * gain;
            }
            outlet.push_blocking(fade, stop, pause, kPoll);
            const auto drain_until = Clock::now() + kDrainLimit;
            while (!stop.load() && Clock::now() < drain_until) {
                auto queued = outlet.backlog();
                if (!queued || *queued == 0) break;
                std::this_thread::sleep_for(kPoll);
            }
            log::info(kAudioFileReaderTarget, "audio file reached end", {log::display("path", path)});
            pause.exchange(true);
            seek_audio_file_reader(decoder, 0);
            position = 0;
            progress(0, false, true);
            progress_timer = Clock::now();
            continue;
        }

        // One decoded buffer: fit it to the track's channel count.
        const std::size_t n = decoder.frames();
        const unsigned m = decoder.decoded_channels();
        const auto& scratch = decoder.samples();
        if (block.size() < n * channels) block.resize(n * channels);
        for (std::size_t f = 0; f < n; ++f) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                block[f * channels + c] = c < m ? scratch[f * m + c] : 0.0f;
            }
        }
        outlet.push_blocking(std::span<const float>(block.data(), n * channels), stop, pause, kPoll);
        std::copy(block.begin() + static_cast<std::ptrdiff_t>((n - 1) * channels),
                  block.begin() + static_cast<std::ptrdiff_t>(n * channels), last_frame.begin());
        if (no_consumer) {
            // Nobody listens: play in real time so the position still moves like playback.
            std::this_thread::sleep_for(std::chrono::nanoseconds(
                static_cast<std::int64_t>(std::llround(static_cast<double>(n) / track.sample_rate * 1e9))));
        }
        position += n;
        if (Clock::now() - progress_timer >= kProgressInterval) {
            progress(position, false, false);
            progress_timer = Clock::now();
        }
    }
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
