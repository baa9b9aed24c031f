// The interface every recording file format implements, driven by the recorder sink.
// Encoders are made by create_recorder_encoder and used by one recorder thread only.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/audio_error.h"
#include "core/audio_result.h"
#include "core/expected.h"

namespace tessel {

class RecorderEncoder {
public:
    virtual ~RecorderEncoder() = default;

    // Encodes and appends interleaved 32-bit float samples (nominally -1..1).
    virtual AudioResult write(std::span<const float> samples) = 0;
    // Pushes buffered bytes to the file and, where the format keeps sizes in its header, brings
    // them up to date so that the file on disk is complete up to this point.
    virtual AudioResult flush() = 0;
    // Writes what the format needs at the end, flushes and closes the file. The encoder is
    // spent afterwards whatever the outcome.
    virtual AudioResult finish() = 0;
};

// An encoder error: the stream variant, whose text reads "<step>: <cause>".
AudioError encoder_error(std::string text);

// The result of `finish` once its file is closed: the failure of an earlier step stands; otherwise a close that
// failed (`closed` holds the system's text) fails the recording with the format's last write step `step`, since the
// last data may never have reached the disk.
AudioResult with_close_result(AudioResult finished, const Expected<void, std::string>& closed, std::string_view step);

}  // namespace tessel
