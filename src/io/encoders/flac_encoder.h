// FLAC recording writer on libFLAC: 24-bit or 16-bit dithered samples, three compression presets.
// Chosen by create_recorder_encoder for the "flac" kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "io/encoders/file_writer.h"
#include "io/encoders/flac_frame_ledger.h"
#include "io/encoders/recorder_encoder.h"

#include <FLAC/stream_encoder.h>

namespace tessel {

enum class FlacPreset : std::uint8_t { Fast, Default, Best };

class FlacEncoder final : public RecorderEncoder {
public:
    ~FlacEncoder() override;
    AudioResult write(std::span<const float> samples) override;
    AudioResult flush() override;
    AudioResult finish() override;

    // libFLAC's callbacks reach the file through these.
    FileWriter& writer() { return writer_; }
    std::optional<std::string>& last_io_error() { return io_error_; }
    // The write callback: appends encoded bytes; `samples` is non-zero when they are one whole frame.
    IoResult append(const void* bytes, std::size_t size, std::uint32_t samples);

private:
    friend Expected<std::unique_ptr<FlacEncoder>, AudioError> open_flac_encoder(const std::string&, std::uint32_t,
                                                                                    std::uint16_t, unsigned, FlacPreset, bool);
    // Frees the stream encoder and closes the file; the close's outcome is returned.
    IoResult release();
    // After a failed write: cuts the file back to its last whole frame and makes STREAMINFO count exactly the
    // samples up to there, with the MD5 signature unset (the encoder's covers samples that never reached the disk).
    IoResult end_at_last_whole_frame();

    FileWriter writer_;
    FLAC__StreamEncoder* stream_ = nullptr;
    std::vector<std::int32_t> samples_;
    std::uint64_t dither_state_ = 0;
    float scale_ = 0;
    float lowest_ = 0;
    std::uint16_t channels_ = 0;
    std::uint32_t sample_rate_ = 0;
    unsigned bits_ = 0;
    std::optional<std::string> io_error_;
    FlacFrameLedger frames_;
    bool audio_started_ = false;  // the first frame was written: the header ends where it began
};

// `bits` is 24 or 16.
Expected<std::unique_ptr<FlacEncoder>, AudioError> open_flac_encoder(const std::string& path, std::uint32_t sample_rate,
                                                                         std::uint16_t channels, unsigned bits,
                                                                         FlacPreset preset, bool replace_existing);

}  // namespace tessel
