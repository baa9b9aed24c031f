// AIFF recording writer: 24-bit or 16-bit big-endian samples, sizes patched on every flush.
// Chosen by create_recorder_encoder for the "aiff" kind.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/expected.h"
#include "io/encoders/file_writer.h"
#include "io/encoders/pcm_sample_format.h"
#include "io/encoders/recorder_encoder.h"

namespace tessel {

class AiffEncoder final : public RecorderEncoder {
public:
    AudioResult write(std::span<const float> samples) override;
    AudioResult flush() override;
    AudioResult finish() override;

    static constexpr std::size_t kHeaderSize = 54;

private:
    friend Expected<std::unique_ptr<AiffEncoder>, AudioError> open_aiff_encoder(const std::string&, std::uint32_t,
                                                                                    std::uint16_t, PcmSampleFormat, bool);
    FileWriter writer_;
    std::size_t frame_bytes_ = 0;  // one frame of every channel
    std::uint64_t frames_ = 0;
    std::uint64_t dither_state_ = kDitherSeed;
    std::uint16_t channels_ = 0;
    PcmSampleFormat format_ = PcmSampleFormat::I16;
};

// The sample rate as an 80-bit IEEE 754 extended number, big-endian, as the COMM chunk holds it.
std::array<std::uint8_t, 10> aiff_extended_rate(std::uint32_t sample_rate);

// `format` is I24 or I16.
Expected<std::unique_ptr<AiffEncoder>, AudioError> open_aiff_encoder(const std::string& path, std::uint32_t sample_rate,
                                                                         std::uint16_t channels, PcmSampleFormat format,
                                                                         bool replace_existing);

}  // namespace tessel
