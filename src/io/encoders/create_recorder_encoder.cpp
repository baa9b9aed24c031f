// Picks and opens the encoder of a recording format after checking its channel limit.
// Called by the recorder sink when its thread starts.
#include "io/encoders/create_recorder_encoder.h"

#include "io/encoders/aiff_encoder.h"
#include "io/encoders/flac_encoder.h"
#include "io/encoders/mp3_encoder.h"
#include "io/encoders/ogg_opus_encoder.h"
#include "io/encoders/wav_encoder.h"

namespace tessel {

// Opens the encoder that matches a recording format, and holds the error helpers the encoders
// share. create_recorder_encoder refuses a bad channel count before any file is touched, then
// visits the format variant. Each branch translates that format's settings into the terms of its
// encoder's open function, and boxed turns the concrete result into the common RecorderEncoder
// pointer. A failure to open passes through with its error unchanged.
AudioError encoder_error(std::string text) { return AudioError::stream(std::move(text)); }

// The first failure wins: an error from finishing is returned as it is, and a close error counts
// only when finishing succeeded. It is then prefixed with the step, as in "flush aiff: ...".
AudioResult with_close_result(AudioResult finished, const Expected<void, std::string>& closed, std::string_view step) {
    if (!finished || closed) {
        return finished;
    }
    return encoder_error(std::string(step) + ": " + closed.error());
}

namespace {

// Moves the encoder into a base-class pointer, so ownership passes on without a copy. E must
// derive from RecorderEncoder for the conversion to compile.
template <typename E>
Expected<std::unique_ptr<RecorderEncoder>, AudioError> boxed(Expected<std::unique_ptr<E>, AudioError> opened) {
    if (!opened) {
        return Unexpected(std::move(opened).error());
    }
    return std::unique_ptr<RecorderEncoder>(std::move(opened).value());
}

// Any depth other than I16 becomes I24.
PcmSampleFormat pcm_format(PcmBitDepth depth) { return depth == PcmBitDepth::I16 ? PcmSampleFormat::I16 : PcmSampleFormat::I24; }

OpusEncoderApplication opus_application(OpusApplication app) {
    switch (app) {
        case OpusApplication::Voip: return OpusEncoderApplication::Voip;
        case OpusApplication::LowDelay: return OpusEncoderApplication::LowDelay;
        // Audio leaves the switch for the shared return below, which also gives a value outside
        // the enumerators a defined result. Having no default label lets compilers warn when a new
        // enumerator is not handled.
        case OpusApplication::Audio: break;
    }
    return OpusEncoderApplication::Audio;
}

FlacPreset flac_preset(FlacCompression compression) {
    switch (compression) {
        case FlacCompression::Fast: return FlacPreset::Fast;
        case FlacCompression::Best: return FlacPreset::Best;
        case FlacCompression::Default: break;
    }
    return FlacPreset::Default;
}

}  // namespace

Expected<std::unique_ptr<RecorderEncoder>, AudioError> create_recorder_encoder(const std::string& path,
                                                                               std::uint32_t sample_rate,
                                                                               std::uint16_t channels,
                                                                               const RecordingFormat& format,
                                                                               bool allow_overwrite) {
    const std::uint16_t limit = recording_format_channel_limit(format);
    // One comparison covers both ends of the range: 0 channels wraps to 65535, which is never
    // below a 16-bit limit. With a limit of 2, channel counts 1 and 2 give 0 and 1 and pass, while
    // 3 gives 2 and is refused.
    if (static_cast<std::uint16_t>(channels - 1) >= limit) {
        return Unexpected(AudioError::validation(std::to_string(channels) + " channels requested; this format allows 1.." +
                                                 std::to_string(limit)));
    }
    using Result = Expected<std::unique_ptr<RecorderEncoder>, AudioError>;
    // The return type is spelled out because std::visit needs the same type from every
    // alternative. if constexpr compiles only the matching branch, so each one may use fields that
    // the other formats lack.
    return std::visit(
        [&](const auto& f) -> Result {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, RecordingFormat::Wav>) {
                PcmSampleFormat pcm = f.bit_depth == WavBitDepth::F32   ? PcmSampleFormat::F32
                                      : f.bit_depth == WavBitDepth::I24 ? PcmSampleFormat::I24
                                                                        : PcmSampleFormat::I16;
                return boxed(open_wav_encoder(path, sample_rate, channels, pcm, allow_overwrite));
            } else if constexpr (std::is_same_v<F, RecordingFormat::Flac>) {
                unsigned bits = f.bit_depth == PcmBitDepth::I16 ? 16 : 24;
                return boxed(open_flac_encoder(path, sample_rate, channels, bits, flac_preset(f.compression), allow_overwrite));
            } else if constexpr (std::is_same_v<F, RecordingFormat::Opus>) {
                // The only opener here that is not given the sample rate.
                return boxed(open_ogg_opus_encoder(path, channels, opus_application(f.application), f.bitrate, allow_overwrite));
            } else if constexpr (std::is_same_v<F, RecordingFormat::Mp3>) {
                return boxed(open_mp3_encoder(path, sample_rate, channels, f.bitrate_kbps, allow_overwrite));
            } else if constexpr (std::is_same_v<F, RecordingFormat::Aac>) {
                // Refused before anything is created, so a file already at the path stays as it
                // was even when overwriting is allowed.
                return Unexpected(AudioError::stream("AAC recording is macOS-only"));
            } else {
                // Takes whatever alternative is not named above. A format newly added to the
                // variant lands here and is written as AIFF if its bit_depth happens to fit, so
                // give it a branch of its own.
                return boxed(open_aiff_encoder(path, sample_rate, channels, pcm_format(f.bit_depth), allow_overwrite));
            }
        },
        format.value);
}

}  // namespace tessel
