// The body of a file recorder's sink thread: opens the encoder, writes every block of the output's
// plan, flushes every 2 s, reports "audio://recorder_progress" and finishes the file on stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "graph/recording_format.h"

namespace tessel {

// The engine side of a recorder thread: the plan inbox, the wall-clock pacer and the plan itself.
class RecorderBlockSource {
public:
    virtual ~RecorderBlockSource() = default;
    // Takes over waiting plans, then waits for the next period; false once the recorder must stop.
    virtual bool next_block() = 0;
    // Runs the installed plan into the whole block (1024 frames of the recorder's channels).
    virtual void fill_block(std::span<float> block) = 0;
    // Asked between blocks: the label of a source of the recording that has delivered nothing for a while (the
    // device or the audio server behind it is gone), if any. Valid until the next block.
    virtual std::optional<std::string_view> lost_input() { return std::nullopt; }
};

// Time as the recorder sees it; tests drive it by hand.
class RecorderClock {
public:
    virtual ~RecorderClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};
RecorderClock& steady_recorder_clock();

struct RecorderSinkArgs {
    AppHandle app;
    std::string path;
    std::string node_id;
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
    RecordingFormat format;
    // Whether an existing file at `path` may be replaced; when false the file is created exclusively.
    bool allow_overwrite = false;
};

inline constexpr std::size_t kRecorderBlockFrames = 1024;

// Returns when the recorder is done (stopped, failed to start, or a write failed). The file is
// finished before the last progress event ("stopped": true) goes out.
void run_recorder_sink(RecorderSinkArgs args, RecorderBlockSource& source,
                       RecorderClock& clock = steady_recorder_clock());

}  // namespace tessel
