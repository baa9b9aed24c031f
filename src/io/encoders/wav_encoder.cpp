// RIFF/WAVE recording writer: 32-bit float, 24-bit or 16-bit samples, sizes patched on every flush.
// Chosen by create_recorder_encoder for the "wav" kind.
#include "io/encoders/wav_encoder.h"

#include <algorithm>
#include <array>

namespace tessel {

// Opening a recording writes a header with zero sizes, and each flush then returns to that header
// to fill in the sizes reached so far. Writing converts samples through the shared PCM helper and
// counts whole frames; flush takes the frames found on disk, not just that count, to work out the
// sizes. The header length, 58 bytes for float and 44 for integer samples, ties the steps
// together, because every patch offset depends on it. Finishing is one last flush followed by the
// close.
Expected<std::unique_ptr<WavEncoder>, AudioError> open_wav_encoder(const std::string& path, std::uint32_t sample_rate,
                                                                       std::uint16_t channels, PcmSampleFormat format,
                                                                       bool replace_existing) {
    auto enc = std::unique_ptr<WavEncoder>(new WavEncoder());
    if (auto err = enc->writer_.create(path, replace_existing); !err) {
        return Unexpected(encoder_error("create " + path + ": " + err.error()));
    }
    const bool is_float = format == PcmSampleFormat::F32;
    const unsigned bytes = pcm_bytes_per_sample(format);
    const std::uint64_t block_align = static_cast<std::uint64_t>(channels) * bytes;
    const std::uint64_t byte_rate = static_cast<std::uint64_t>(sample_rate) * block_align;

    // The float header is 14 bytes longer: a 2-byte extension size at 36 and a 12-byte fact chunk
    // at 38. That moves the data chunk from 36 to 50 and its size field from 40 to 54.
    std::array<std::uint8_t, 58> h{};
    std::size_t len = is_float ? 58 : 44;
    std::memcpy(&h[0], "RIFF", 4);
    // RIFF counts what follows its own first 8 bytes, so an empty file holds 58 - 8 = 50 or 44 - 8
    // = 36.
    put_le32(&h[4], is_float ? 50 : 36);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    put_le32(&h[16], is_float ? 18 : 16);
    put_le16(&h[20], is_float ? 3 : 1);
    put_le16(&h[22], channels);
    put_le32(&h[24], sample_rate);
    put_le32(&h[28], saturate_u32(byte_rate));
    put_le16(&h[32], static_cast<std::uint16_t>(block_align));
    put_le16(&h[34], static_cast<std::uint16_t>(bytes * 8));
    if (is_float) {
        put_le16(&h[36], 0);
        std::memcpy(&h[38], "fact", 4);
        put_le32(&h[42], 4);
        put_le32(&h[46], 0);
        std::memcpy(&h[50], "data", 4);
        put_le32(&h[54], 0);
    } else {
        std::memcpy(&h[36], "data", 4);
        put_le32(&h[40], 0);
    }
    if (auto err = enc->writer_.write(h.data(), len); !err) {
        (void)enc->writer_.flush();
        enc->writer_.close();
        return Unexpected(encoder_error("write wav header: " + err.error()));
    }
    enc->frame_bytes_ = block_align;
    enc->channels_ = channels;
    enc->format_ = format;
    return enc;
}

AudioResult WavEncoder::write(std::span<const float> samples) {
    if (auto err = write_pcm_frames(writer_, samples, channels_, format_, false, dither_state_); !err) {
        return encoder_error("write wav: " + err.error());
    }
    // Counted only after the whole write succeeded; 960 stereo samples add 480 frames.
    frames_ += samples.size() / channels_;
    return {};
}

AudioResult WavEncoder::flush() {
    // When the buffer cannot reach the disk (disk full, quota), the header still gets patched to
    // the whole frames that did, so the file stays playable up to there; the push error is returned.
    IoResult push_error = writer_.flush();
    const std::uint64_t frame_bytes = frame_bytes_;
    const std::uint64_t frames = pcm_frames_on_disk(writer_, header_size(), frame_bytes, frames_);
    const std::uint64_t data_size = frames * frame_bytes;
    const std::uint32_t data32 = saturate_u32(data_size);
    // The sum is made in 64 bits so that a data size close to the 32-bit limit cannot wrap round
    // to a small one.
    const std::uint32_t riff32 = saturate_u32(static_cast<std::uint64_t>(data32) + (header_size() - 8));
    std::uint8_t field[4];

    if (auto err = writer_.seek(4); !err) return encoder_error("seek wav: " + err.error());
    put_le32(field, riff32);
    if (auto err = writer_.write_direct(field, 4); !err) return encoder_error("patch riff size: " + err.error());
    if (format_ == PcmSampleFormat::F32) {
        if (auto err = writer_.seek(46); !err) return encoder_error("seek wav: " + err.error());
        put_le32(field, saturate_u32(frames));
        if (auto err = writer_.write_direct(field, 4); !err) return encoder_error("patch fact samples: " + err.error());
    }
    // The data size is the last header field in both layouts, at 54 or 40.
    if (auto err = writer_.seek(header_size() - 4); !err) return encoder_error("seek wav: " + err.error());
    put_le32(field, data32);
    if (auto err = writer_.write_direct(field, 4); !err) return encoder_error("patch data size: " + err.error());
    // Without this return to the end, the next samples would land just after the header, over the
    // start of the audio.
    if (auto err = writer_.seek_end(); !err) return encoder_error("seek wav end: " + err.error());
    if (!push_error) {
        return encoder_error("flush wav: " + push_error.error());
    }
    return {};
}

AudioResult WavEncoder::finish() {
    // The close happens even when this flush fails, and the flush error is kept for the combined
    // result.
    AudioResult result = flush();
    return with_close_result(std::move(result), writer_.close(), "flush wav");
}

}  // namespace tessel
