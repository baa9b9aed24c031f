// Reads an audio file's sample rate, channel count and length without decoding it.
// Called by the pipeline build when it resolves an audio-file input.
#pragma once

#include <cstdint>
#include <string>

#include "core/audio_error.h"
#include "core/expected.h"

namespace tessel {

struct FileProbe {
    std::uint64_t total_frames = 0;  // 0 when the file does not tell
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 1;  // at least 1
};

// Errors (stream variant): "open {path}: {error}", "unsupported format {path}: {error}",
// "no audio track in {path}", "no audio codec params", "unknown sample rate".
Expected<FileProbe, AudioError> probe_audio_file(const std::string& path);

}  // namespace tessel
