// The audio-file input: one "audio-file:<path>" thread per audioFile node that decodes the file and
// feeds its input bridge, steered by seek, loop, pause and stop cells. Started by open_input_stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/app_handle.h"
#include "core/audio_error.h"
#include "core/audio_result.h"
#include "core/expected.h"
#include "io/input_broadcast.h"

namespace tessel {

// Where a reader's blocks go: the producer side of the input's bridge. The reader thread is its only user.
class AudioFileOutlet {
public:
    virtual ~AudioFileOutlet() = default;
    // Applies the bridge's queued attach/detach commands, then returns the smallest number of samples
    // queued for an attached consumer (the reader's pace); nothing when no consumer is attached.
    virtual std::optional<std::size_t> backlog() = 0;
    // The largest number of samples queued for an attached consumer: what the end of the file waits to be played.
    virtual std::optional<std::size_t> unplayed() { return backlog(); }
    // Writes the block into every attached consumer's ring, sleeping `poll` while one is full; returns
    // early, leaving the rest unwritten, once `stop` or `pause` is set. A consumer that stopped reading loses the
    // block without a wait. Without consumers the block is dropped.
    virtual void push_blocking(std::span<const float> samples, const std::atomic<bool>& stop, const std::atomic<bool>& pause,
                               std::chrono::microseconds poll) = 0;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct AudioFileReaderHandle {
    SharedFlag stop;
    std::shared_ptr<std::atomic<std::int64_t>> seek_frame;  // -1 = no request
    SharedFlag looping;
    std::thread thread;

    // Tells the reader to end and waits for its last event.
    void stop_and_join();
};

// Spawns the reader thread. The pause cell belongs to the caller; the reader also sets it at the end of
// the file. Error: "spawn audio file reader: {error}".
Expected<AudioFileReaderHandle, AudioError> spawn_audio_file_reader(AppHandle app, std::string node_id, std::string path,
                                                                    std::unique_ptr<AudioFileOutlet> outlet, bool looping,
                                                                    SharedFlag pause);

// The same, feeding the input's bridge: the reader thread becomes the bridge's producer.
Expected<AudioFileReaderHandle, AudioError> spawn_audio_file_reader(AppHandle app, std::string node_id, std::string path,
                                                                    InputBridge bridge, bool looping, SharedFlag pause);

// The reader itself; succeeds once the stop cell was seen set, or fails with the error that ended it. A file
// that fails after it started playing says so to the page: its last progress event carries "error" (the error's
// display text) with "stopped" true.
AudioResult read_audio_file(const AppHandle& app, const std::string& node_id, const std::string& path,
                            AudioFileOutlet& outlet, const std::atomic<bool>& stop, std::atomic<std::int64_t>& seek_frame,
                            const std::atomic<bool>& looping, std::atomic<bool>& pause);

void emit_audio_file_progress(const AppHandle& app, const std::string& node_id, std::uint64_t frames,
                              std::uint64_t total_frames, std::uint32_t sample_rate, std::uint32_t channels, bool stopped,
                              bool paused, std::optional<std::string> error = std::nullopt);

}  // namespace tessel
