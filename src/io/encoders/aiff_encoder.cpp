// AIFF recording writer: 24-bit or 16-bit big-endian samples, sizes patched on every flush.
// Chosen by create_recorder_encoder for the "aiff" kind.
#include "io/encoders/aiff_encoder.h"

#include <algorithm>
#include <bit>

namespace tessel {

// Writes float sample blocks as big-endian PCM behind a fixed 54-byte header. open_aiff_encoder
// creates the file and queues a header claiming zero frames, write appends samples and counts
// them, and flush pushes the buffer and then goes back to rewrite the three size fields. finish
// does one last flush and closes. All of them share one FileWriter, whose position must be back at
// the file's end before more samples are pushed.
std::array<std::uint8_t, 10> aiff_extended_rate(std::uint32_t sample_rate) {
    std::array<std::uint8_t, 10> out{};
    // Zero has no leading one bit: k would be 64, and shifting a 64-bit value by 64 is undefined.
    // Ten zero bytes are how the extended format spells 0.
    if (sample_rate == 0) {
        return out;
    }
    const auto rate = static_cast<std::uint64_t>(sample_rate);
    const int k = std::countl_zero(rate);
    // 16446 is the exponent bias 16383 plus 63, the place of the mantissa's top bit. For 48000, k
    // is 48, so the exponent is 16398 (16383 + 15) and the bytes are 40 0E BB 80 followed by
    // zeros.
    const auto exponent = static_cast<std::uint16_t>(16446 - k);
    const std::uint64_t mantissa = rate << k;
    put_be16(&out[0], exponent);
    for (int i = 0; i < 8; ++i) {
        out[2 + i] = static_cast<std::uint8_t>(mantissa >> (56 - 8 * i));
    }
    return out;
}

Expected<std::unique_ptr<AiffEncoder>, AudioError> open_aiff_encoder(const std::string& path, std::uint32_t sample_rate,
                                                                         std::uint16_t channels, PcmSampleFormat format,
                                                                         bool replace_existing) {
    auto enc = std::unique_ptr<AiffEncoder>(new AiffEncoder());
    if (auto err = enc->writer_.create(path, replace_existing); !err) {
        return Unexpected(encoder_error("create " + path + ": " + err.error()));
    }
    std::array<std::uint8_t, AiffEncoder::kHeaderSize> h{};
    std::memcpy(&h[0], "FORM", 4);
    // The bytes after this field while no samples exist: 4 for "AIFF", 8 + 18 for COMM, 8 + 8 for
    // SSND. flush adds the sample bytes to the same 46.
    put_be32(&h[4], 46);
    std::memcpy(&h[8], "AIFF", 4);
    std::memcpy(&h[12], "COMM", 4);
    put_be32(&h[16], 18);
    put_be16(&h[20], channels);
    put_be32(&h[22], 0);
    put_be16(&h[26], static_cast<std::uint16_t>(pcm_bits(format)));
    auto rate = aiff_extended_rate(sample_rate);
    std::copy(rate.begin(), rate.end(), h.begin() + 28);
    std::memcpy(&h[38], "SSND", 4);
    // Counts the two zero words below (offset and block size), which belong to the chunk; hence
    // the + 8 in flush.
    put_be32(&h[42], 8);
    put_be32(&h[46], 0);
    put_be32(&h[50], 0);
    if (auto err = enc->writer_.write(h.data(), h.size()); !err) {
        (void)enc->writer_.flush();
        enc->writer_.close();
        return Unexpected(encoder_error("write aiff header: " + err.error()));
    }
    enc->frame_bytes_ = static_cast<std::size_t>(channels) * pcm_bytes_per_sample(format);
    enc->channels_ = channels;
    enc->format_ = format;
    return enc;
}

AudioResult AiffEncoder::write(std::span<const float> samples) {
    if (auto err = write_pcm_frames(writer_, samples, channels_, format_, true, dither_state_); !err) {
        return encoder_error("write aiff: " + err.error());
    }
    // Reached only when the whole block was accepted, and needs a nonzero channel count, which
    // create_recorder_encoder checks before opening.
    frames_ += samples.size() / channels_;
    return {};
}

AudioResult AiffEncoder::flush() {
    // As for WAV: a failed push still leaves a header that describes the whole frames on disk.
    IoResult push_error = writer_.flush();
    const std::uint64_t frame_bytes = frame_bytes_;
    const std::uint64_t frames = pcm_frames_on_disk(writer_, kHeaderSize, frame_bytes, frames_);
    const std::uint64_t data_bytes = frames * frame_bytes;
    std::uint8_t field[4];

    // The patches go through write_direct, past the buffer, so bytes left waiting by a failed push
    // are neither lost nor written into the header. For 1000 frames of 24-bit stereo (6 bytes
    // each) the three fields become 6046, 1000 and 6008.
    if (auto err = writer_.seek(4); !err) return encoder_error("seek aiff: " + err.error());
    put_be32(field, saturate_u32(data_bytes + 46));
    if (auto err = writer_.write_direct(field, 4); !err) return encoder_error("patch form size: " + err.error());
    if (auto err = writer_.seek(22); !err) return encoder_error("seek aiff: " + err.error());
    put_be32(field, saturate_u32(frames));
    if (auto err = writer_.write_direct(field, 4); !err) return encoder_error("patch num frames: " + err.error());
    if (auto err = writer_.seek(42); !err) return encoder_error("seek aiff: " + err.error());
    put_be32(field, saturate_u32(data_bytes + 8));
    if (auto err = writer_.write_direct(field, 4); !err) return encoder_error("patch ssnd size: " + err.error());
    // Buffered samples are written at the current position, so without this the next push would
    // overwrite the header.
    if (auto err = writer_.seek_end(); !err) return encoder_error("seek aiff end: " + err.error());
    // Held back until now so that the header is patched even when the push failed.
    if (!push_error) {
        return encoder_error("flush aiff: " + push_error.error());
    }
    return {};
}

// The flush has to come first because closing drops what is still buffered. The file is closed
// even when the flush failed.
AudioResult AiffEncoder::finish() {
    AudioResult result = flush();
    return with_close_result(std::move(result), writer_.close(), "flush aiff");
}

}  // namespace tessel
