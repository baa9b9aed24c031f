// FLAC recording writer on libFLAC: 24-bit or 16-bit dithered samples, three compression presets.
// Chosen by create_recorder_encoder for the "flac" kind.
#include "io/encoders/flac_encoder.h"

#include <FLAC/stream_encoder.h>

#include <algorithm>

#include "io/encoders/quantize_sample.h"

namespace tessel {

namespace {

FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                        uint32_t samples, uint32_t, void* client) {
    auto* enc = static_cast<FlacEncoder*>(client);
    if (auto e = enc->append(buffer, bytes, samples); !e) {
        enc->last_io_error() = e.error();
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
    auto* enc = static_cast<FlacEncoder*>(client);
    if (auto e = enc->writer().flush(); !e) {
        enc->last_io_error() = e.error();
        return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    }
    if (auto e = enc->writer().seek(offset); !e) {
        enc->last_io_error() = e.error();
        return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    }
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
    *offset = static_cast<FlacEncoder*>(client)->writer().position();
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

unsigned compression_level(FlacPreset preset) {
    switch (preset) {
        case FlacPreset::Fast: return 0;
        case FlacPreset::Default: return 5;
        case FlacPreset::Best: return 8;
    }
    return 5;
}

}  // namespace

Expected<std::unique_ptr<FlacEncoder>, AudioError> open_flac_encoder(const std::string& path, std::uint32_t sample_rate,
                                                                         std::uint16_t channels, unsigned bits,
                                                                         FlacPreset preset, bool replace_existing) {
    auto enc = std::unique_ptr<FlacEncoder>(new FlacEncoder());
    if (auto e = enc->writer_.create(path, replace_existing); !e) {
        return Unexpected(encoder_error("flac create " + path + ": " + e.error()));
    }
    enc->stream_ = FLAC__stream_encoder_new();
    if (enc->stream_ == nullptr) {
        return Unexpected(encoder_error("flac create " + path + ": out of memory"));
    }
    auto* s = enc->stream_;
    // The compression level sets block size, LPC order and partition order of the preset
    // (1152/fixed/3, 4096/8/5, 4096/12/6) together with the reference encoder's other choices.
    bool ok = FLAC__stream_encoder_set_compression_level(s, compression_level(preset)) &&
              FLAC__stream_encoder_set_channels(s, channels & 0xFF) &&
              FLAC__stream_encoder_set_bits_per_sample(s, bits) &&
              FLAC__stream_encoder_set_sample_rate(s, sample_rate) &&
              FLAC__stream_encoder_set_total_samples_estimate(s, 0) && FLAC__stream_encoder_set_verify(s, false);
    if (!ok) {
        return Unexpected(encoder_error("flac create " + path + ": " +
                             FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(s)]));
    }
    auto status = FLAC__stream_encoder_init_stream(s, on_write, on_seek, on_tell, nullptr, enc.get());
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        std::string text = enc->io_error_ ? *enc->io_error_ : FLAC__StreamEncoderInitStatusString[status];
        return Unexpected(encoder_error("flac create " + path + ": " + text));
    }
    enc->samples_.reserve(2048);
    enc->dither_state_ = kDitherSeed;
    enc->scale_ = bits == 24 ? 8388607.0f : 32767.0f;
    enc->lowest_ = bits == 24 ? -8388608.0f : -32768.0f;
    enc->channels_ = channels;
    enc->sample_rate_ = sample_rate;
    enc->bits_ = bits;
    return enc;
}

IoResult FlacEncoder::append(const void* bytes, std::size_t size, std::uint32_t samples) {
    // Native FLAC hands over each frame in one call, the only calls with samples; everything before the first
    // frame is the stream's header.
    if (samples > 0 && !audio_started_) {
        audio_started_ = true;
        frames_.add(writer_.position(), 0);
    }
    if (auto e = writer_.write(bytes, size); !e) {
        return e;
    }
    if (samples > 0 && !frames_.add(writer_.position(), samples)) {
        // Out of room only when frames are tiny and many wait in the buffer: pushing it confirms them all.
        if (auto e = writer_.flush(); !e) {
            return e;
        }
        frames_.confirm(writer_.bytes_on_disk());
        frames_.add(writer_.position(), samples);
    }
    frames_.confirm(writer_.bytes_on_disk());
    return {};
}

IoResult FlacEncoder::end_at_last_whole_frame() {
    frames_.confirm(writer_.bytes_on_disk());
    const auto whole = frames_.last_whole();
    if (whole.end == 0) {
        return Unexpected(std::string("not even the stream header reached the file"));
    }
    // STREAMINFO starts after "fLaC" and its block header; its bytes 10 to 17 hold the sample rate (20 bits), the
    // channels - 1 (3), the bits per sample - 1 (5) and the total samples (36); the MD5 signature follows.
    constexpr std::uint64_t kPackedAt = 8 + 10;
    const std::uint64_t total = std::min<std::uint64_t>(whole.samples, (std::uint64_t{1} << 36) - 1);
    const std::uint64_t packed = std::uint64_t{sample_rate_ & 0xFFFFF} << 44 | std::uint64_t{(channels_ & 0xFFu) - 1u} << 41 |
                                 std::uint64_t{bits_ - 1} << 36 | total;
    std::uint8_t patch[8 + 16] = {};  // the packed fields, then an MD5 of zeros: "not known"
    for (int i = 0; i < 8; ++i) patch[i] = static_cast<std::uint8_t>(packed >> (56 - 8 * i));
    if (auto e = writer_.truncate(whole.end); !e) {
        return e;
    }
    if (auto e = writer_.seek(kPackedAt); !e) {
        return e;
    }
    return writer_.write_direct(patch, sizeof patch);
}

FlacEncoder::~FlacEncoder() { (void)release(); }

IoResult FlacEncoder::release() {
    if (stream_ != nullptr) {
        FLAC__stream_encoder_delete(stream_);
        stream_ = nullptr;
    }
    return writer_.close();
}

AudioResult FlacEncoder::write(std::span<const float> samples) {
    samples_.resize(samples.size());
    quantize_block(samples, samples_.data(), scale_, lowest_, dither_state_);
    const auto frames = static_cast<uint32_t>(samples_.size() / channels_);
    if (!FLAC__stream_encoder_process_interleaved(stream_, samples_.data(), frames)) {
        std::string text = io_error_ ? *io_error_ : FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(stream_)];
        return encoder_error("flac write: " + text);
    }
    return {};
}

AudioResult FlacEncoder::flush() { return {}; }

AudioResult FlacEncoder::finish() {
    AudioResult result;
    bool ok = FLAC__stream_encoder_finish(stream_);
    if (ok) {
        if (auto e = writer_.flush(); !e) {
            io_error_ = e.error();
            ok = false;
        }
    }
    if (!ok) {
        std::string text = io_error_ ? *io_error_ : FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(stream_)];
        result = encoder_error("flac finalize: " + text);
        // A write that failed (a full disk, a size limit) can leave a torn frame at the end and STREAMINFO without
        // totals, which players refuse; what did reach the disk is made playable. When the encoder failed without an
        // I/O error, the whole frames it made wait in the buffer, which closing would drop: they go to the file
        // first. A failure here changes nothing the recorder reports: the recording has already failed.
        if (!io_error_) {
            (void)writer_.flush();
        }
        (void)end_at_last_whole_frame();
    }
    IoResult closed = release();
    return with_close_result(std::move(result), closed, "flac finalize");
}

}  // namespace tessel
