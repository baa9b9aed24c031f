// RIFF/WAVE recording writer: 32-bit float, 24-bit or 16-bit samples, sizes patched on every flush.
// Chosen by create_recorder_encoder for the "wav" kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/expected.h"
#include "io/encoders/file_writer.h"
#include "io/encoders/pcm_sample_format.h"
#include "io/encoders/recorder_encoder.h"

namespace tessel {

class WavEncoder final : public RecorderEncoder {
public:
    AudioResult write(std::span<const float> samples) override;
    AudioResult flush() override;
    AudioResult finish() override;

private:
    friend Expected<std::unique_ptr<WavEncoder>, AudioError> open_wav_encoder(const std::string&, std::uint32_t,
                                                                                  std::uint16_t, PcmSampleFormat, bool);
    std::uint64_t header_size() const { return format_ == PcmSampleFormat::F32 ? 58 : 44; }

    FileWriter writer_;
    std::size_t frame_bytes_ = 0;  // one frame of every channel
    std::uint64_t frames_ = 0;
    std::uint64_t dither_state_ = kDitherSeed;
    std::uint16_t channels_ = 0;
    PcmSampleFormat format_ = PcmSampleFormat::F32;
};

// Creates the file (replacing an existing one only when `replace_existing`) and writes the header
// with zero sizes.
Expected<std::unique_ptr<WavEncoder>, AudioError> open_wav_encoder(const std::string& path, std::uint32_t sample_rate,
                                                                       std::uint16_t channels, PcmSampleFormat format,
                                                                       bool replace_existing);

}  // namespace tessel
