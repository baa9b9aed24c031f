// MP3 recording writer on LAME: constant bit rate at the next standard rate, with the Info tag
// frame written over the first frame when the recording ends. Chosen for the "mp3" kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/expected.h"
#include "io/encoders/file_writer.h"
#include "io/encoders/recorder_encoder.h"

struct lame_global_struct;

namespace tessel {

// The standard MP3 bit rate a request (kbit/s) is raised to.
std::uint32_t mp3_standard_bitrate(std::uint32_t requested_kbps);
// Names of LAME's negative return codes: of its settings and initialisation, and of encoding.
std::string lame_setup_error_name(int code);
std::string lame_encode_error_name(int code);

class Mp3Encoder final : public RecorderEncoder {
public:
    ~Mp3Encoder() override;
    AudioResult write(std::span<const float> samples) override;
    AudioResult flush() override;
    AudioResult finish() override;

private:
    friend Expected<std::unique_ptr<Mp3Encoder>, AudioError> open_mp3_encoder(const std::string&, std::uint32_t,
                                                                                  std::uint16_t, std::uint32_t, bool);
    AudioResult finish_steps();
    // Frees LAME's state and closes the file; the close's outcome is returned.
    IoResult release();

    FileWriter writer_;
    std::vector<std::uint8_t> output_;
    lame_global_struct* lame_ = nullptr;
    std::uint16_t channels_ = 0;
    std::uint64_t frames_in_ = 0;  // per channel, as written by the recorder
};

Expected<std::unique_ptr<Mp3Encoder>, AudioError> open_mp3_encoder(const std::string& path, std::uint32_t sample_rate,
                                                                       std::uint16_t channels, std::uint32_t bitrate_kbps,
                                                                       bool replace_existing);

}  // namespace tessel
