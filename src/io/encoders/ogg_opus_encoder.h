// Ogg Opus recording writer: OpusHead and OpusTags pages, then one 20 ms packet per page.
// Chosen by create_recorder_encoder for the "opus" kind; always encodes at 48 kHz.
#pragma once

#include <ogg/ogg.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/expected.h"
#include "io/encoders/file_writer.h"
#include "io/encoders/recorder_encoder.h"

struct OpusEncoder;

namespace tessel {

// The libopus application constants by the recording's "application" setting.
enum class OpusEncoderApplication : int { Audio = 2049, Voip = 2048, LowDelay = 2051 };

class OggOpusEncoder final : public RecorderEncoder {
public:
    static constexpr std::size_t kFrameSamples = 960;  // per channel: 20 ms at 48 kHz
    static constexpr std::size_t kMaxPacket = 4000;

    ~OggOpusEncoder() override;
    AudioResult write(std::span<const float> samples) override;
    AudioResult flush() override;
    AudioResult finish() override;

    std::uint16_t pre_skip() const { return pre_skip_; }

private:
    friend Expected<std::unique_ptr<OggOpusEncoder>, AudioError> open_ogg_opus_encoder(const std::string&, std::uint16_t,
                                                                                          OpusEncoderApplication,
                                                                                          std::uint32_t, bool);
    // Writes one packet on a page of its own. Empty text on success.
    IoResult write_packet(const std::uint8_t* data, std::size_t size, std::uint64_t granule, bool end_of_stream);
    AudioResult encode_frame(const float* frame, const char* step, std::int32_t& bytes);
    // Frees the codec and the stream state and closes the file; the close's outcome is returned.
    IoResult release();

    FileWriter writer_;
    ogg_stream_state stream_{};
    bool stream_ready_ = false;
    std::int64_t packet_no_ = 0;
    std::vector<float> pending_;
    std::size_t pending_start_ = 0;
    std::vector<std::uint8_t> packet_;
    OpusEncoder* codec_ = nullptr;
    std::uint64_t granule_ = 0;
    std::uint64_t input_samples_ = 0;  // per channel, as written by the recorder
    std::uint32_t serial_ = 0;
    std::uint16_t channels_ = 0;
    std::uint16_t coded_channels_ = 0;
    std::uint16_t pre_skip_ = 312;
};

// The Ogg serial number for a clock reading: nanoseconds since the epoch cut to 32 bits,
// 0xDEADBEEF for a clock before the epoch.
std::uint32_t ogg_serial_from_clock(std::int64_t seconds, std::uint32_t nanoseconds);

Expected<std::unique_ptr<OggOpusEncoder>, AudioError> open_ogg_opus_encoder(const std::string& path, std::uint16_t channels,
                                                                               OpusEncoderApplication application,
                                                                               std::uint32_t bitrate, bool replace_existing);

}  // namespace tessel
