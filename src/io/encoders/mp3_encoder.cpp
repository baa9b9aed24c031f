// MP3 recording writer on LAME: constant bit rate at the next standard rate, with the Info tag
// frame written over the first frame when the recording ends. Chosen for the "mp3" kind.
#include "io/encoders/mp3_encoder.h"

#include <lame/lame.h>

#include <array>
#include <limits>

namespace tessel {

std::uint32_t mp3_standard_bitrate(std::uint32_t requested_kbps) {
    static constexpr std::array<std::uint32_t, 15> kRates = {8, 16, 24, 32, 40, 48, 64, 80, 96, 112, 128, 160, 192, 224, 256};
    for (auto rate : kRates) {
        if (requested_kbps <= rate) {
            return rate;
        }
    }
    return 320;
}

std::string lame_setup_error_name(int code) {
    switch (code) {
        case -1: return "Generic";
        case -10: return "NoMem";
        case -11: return "BadBRate";
        case -12: return "BadSampleFreq";
        case -13: return "InternalError";
        default: return "Other(" + std::to_string(code) + ")";
    }
}

std::string lame_encode_error_name(int code) {
    switch (code) {
        case -1: return "BufferTooSmall";
        case -2: return "NoMem";
        case -3: return "InvalidState";
        case -4: return "PsychoAcoustic";
        default: return "Other(" + std::to_string(code) + ")";
    }
}

Expected<std::unique_ptr<Mp3Encoder>, AudioError> open_mp3_encoder(const std::string& path, std::uint32_t sample_rate,
                                                                       std::uint16_t channels, std::uint32_t bitrate_kbps,
                                                                       bool replace_existing) {
    auto enc = std::unique_ptr<Mp3Encoder>(new Mp3Encoder());
    enc->lame_ = lame_init();
    if (enc->lame_ == nullptr) {
        return Unexpected(encoder_error("mp3 builder init failed"));
    }
    auto setup = [](int code, const char* step) -> AudioResult {
        if (code < 0) {
            return encoder_error(std::string(step) + ": " + lame_setup_error_name(code));
        }
        return {};
    };
    if (auto e = setup(lame_set_num_channels(enc->lame_, channels & 0xFF), "mp3 channels"); !e) return Unexpected(e.error());
    auto rate = static_cast<int>(std::min<std::uint32_t>(sample_rate, std::numeric_limits<std::int32_t>::max()));
    if (auto e = setup(lame_set_in_samplerate(enc->lame_, rate), "mp3 sample rate"); !e) return Unexpected(e.error());
    if (auto e = setup(lame_set_brate(enc->lame_, static_cast<int>(mp3_standard_bitrate(bitrate_kbps))), "mp3 bitrate"); !e)
        return Unexpected(e.error());
    if (auto e = setup(lame_set_quality(enc->lame_, 0), "mp3 quality"); !e) return Unexpected(e.error());
    if (auto e = setup(lame_set_bWriteVbrTag(enc->lame_, 1), "mp3 vbr tag"); !e) return Unexpected(e.error());
    if (auto e = setup(lame_init_params(enc->lame_), "mp3 build"); !e) return Unexpected(e.error());
    if (auto e = enc->writer_.create(path, replace_existing); !e) {
        return Unexpected(encoder_error("create " + path + ": " + e.error()));
    }
    enc->output_.reserve(8192);
    enc->channels_ = channels;
    return enc;
}

Mp3Encoder::~Mp3Encoder() { (void)release(); }

IoResult Mp3Encoder::release() {
    if (lame_ != nullptr) {
        lame_close(lame_);
        lame_ = nullptr;
    }
    return writer_.close();
}

AudioResult Mp3Encoder::write(std::span<const float> samples) {
    const std::size_t frames = samples.size() / channels_;
    frames_in_ += frames;
    const std::size_t need = frames + (frames + 3) / 4 + 7200;
    if (output_.size() < need) {
        output_.resize(need);
    }
    int produced;
    if (channels_ == 1) {
        produced = lame_encode_buffer_ieee_float(lame_, samples.data(), samples.data(), static_cast<int>(frames),
                                                 output_.data(), static_cast<int>(output_.size()));
    } else {
        produced = lame_encode_buffer_interleaved_ieee_float(lame_, samples.data(), static_cast<int>(frames), output_.data(),
                                                             static_cast<int>(output_.size()));
    }
    if (produced < 0) {
        return encoder_error("mp3 encode: " + lame_encode_error_name(produced));
    }
    if (auto e = writer_.write(output_.data(), static_cast<std::size_t>(produced)); !e) {
        return encoder_error("mp3 write: " + e.error());
    }
    return {};
}

AudioResult Mp3Encoder::flush() {
    if (auto e = writer_.flush(); !e) {
        return encoder_error("flush mp3: " + e.error());
    }
    return {};
}

AudioResult Mp3Encoder::finish_steps() {
    if (output_.size() < 7200) {
        output_.resize(7200);
    }
    // The full flush pads and encodes the samples LAME still holds for its last, incomplete frame,
    // so the end of the recording is kept; the tag frame tells decoders how much padding to drop.
    int produced = lame_encode_flush(lame_, output_.data(), static_cast<int>(output_.size()));
    if (produced < 0) {
        // What LAME produced before is whole and waits in the buffer, which closing would drop: it still goes to
        // the file (the recording has failed either way, so a push that fails too changes nothing reported).
        (void)writer_.flush();
        return encoder_error("mp3 final flush: " + lame_encode_error_name(produced));
    }
    if (auto e = writer_.write(output_.data(), static_cast<std::size_t>(produced)); !e) {
        return encoder_error("mp3 trailing write: " + e.error());
    }
    std::size_t tag_size = lame_get_lametag_frame(lame_, nullptr, 0);
    if (tag_size <= output_.size()) {
        std::size_t got = lame_get_lametag_frame(lame_, output_.data(), output_.size());
        if (got > 0) {
            if (auto e = writer_.flush(); !e) return encoder_error("mp3 flush before tag: " + e.error());
            std::uint64_t end = writer_.position();
            if (auto e = writer_.seek(0); !e) return encoder_error("mp3 seek tag: " + e.error());
            if (auto e = writer_.write_direct(output_.data(), got); !e) return encoder_error("mp3 write tag: " + e.error());
            if (auto e = writer_.seek(end); !e) return encoder_error("mp3 seek end: " + e.error());
        }
    }
    if (auto e = writer_.flush(); !e) {
        return encoder_error("mp3 finalize flush: " + e.error());
    }
    return {};
}

AudioResult Mp3Encoder::finish() {
    if (frames_in_ == 0) {
        // A recording stopped before its first block: a file of the tag frame alone, which no decoder reads, would
        // look like a take. None is left.
        if (lame_ != nullptr) lame_close(lame_);
        lame_ = nullptr;
        writer_.discard();
        return {};
    }
    AudioResult result = finish_steps();
    IoResult closed = release();
    return with_close_result(std::move(result), closed, "mp3 finalize flush");
}

}  // namespace tessel
