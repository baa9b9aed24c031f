// Picks and opens the encoder of a recording format after checking its channel limit.
// Called by the recorder sink when its thread starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/audio_error.h"
#include "core/expected.h"
#include "graph/recording_format.h"
#include "io/encoders/recorder_encoder.h"

namespace tessel {

// Checks 1 <= channels <= limit, then creates the file and the encoder. With `allow_overwrite`
// false an existing file at `path` is never replaced: the creation is exclusive.
Expected<std::unique_ptr<RecorderEncoder>, AudioError> create_recorder_encoder(const std::string& path,
                                                                               std::uint32_t sample_rate,
                                                                               std::uint16_t channels,
                                                                               const RecordingFormat& format,
                                                                               bool allow_overwrite);

}  // namespace tessel
