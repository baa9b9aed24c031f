// Decodes one audio file the user picked, packet by packet, into interleaved 32-bit floats: opens the path itself
// (never blocking on it) and hands the descriptor to the FFmpeg front-end, whose failures it words for files.
// Used by the audio-file reader thread and by probe_audio_file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_error.h"
#include "core/expected.h"
#include "io/ffmpeg/ffmpeg_decoder.h"

namespace tessel {

// The log target of audio-file reading: the reader's thread and the decoder it opens.
inline constexpr std::string_view kAudioFileReaderTarget = "qova_tessel_lib::audio::pipeline::file_reader";

class AudioFileDecoder {
public:
    // What opening says about the file's default audio track.
    using Track = FfmpegDecoder::Track;
    using Step = FfmpegDecoder::Step;

    ~AudioFileDecoder();
    AudioFileDecoder(const AudioFileDecoder&) = delete;
    AudioFileDecoder& operator=(const AudioFileDecoder&) = delete;

    // Opens the file and its default audio track. With `open_codec` false no decoder is made (probing).
    // Errors: "open {path}: {error}", "unsupported format {path}: {error}", `no_track_text`,
    // "no audio codec params", "unknown sample rate", "unsupported codec: {error}".
    static Expected<std::unique_ptr<AudioFileDecoder>, AudioError> open(const std::string& path, bool open_codec,
                                                                        const std::string& no_track_text);

    const Track& track() const { return decoder_->track(); }

    // Decodes until some audio comes out: on Step::Audio, samples() holds frames() interleaved frames
    // of decoded_channels() channels, every one finite and within FILE_MAX_SAMPLE_MAGNITUDE (those that were not
    // are counted in bounded_samples()). Undecodable packets are skipped (with a warning for bad data).
    // Errors: "read packet: {error}", "decode: {error}".
    Expected<Step, AudioError> next();
    const std::vector<float>& samples() const { return decoder_->samples(); }
    std::size_t frames() const { return decoder_->frames(); }
    unsigned decoded_channels() const { return decoder_->decoded_channels(); }
    // Decoded samples so far that were not finite or beyond the bound, and were set to 0 or to the bound.
    std::uint64_t bounded_samples() const { return bounded_samples_; }

    // Moves to `frame` exactly: the container seeks to the last point at or before it and the
    // samples before it are dropped as they are decoded. Fails with the container's error text (the decoder is
    // reset either way).
    Expected<void, std::string> seek_to_frame(std::uint64_t frame) { return decoder_->seek_to_frame(frame); }

private:
    AudioFileDecoder() = default;

    int fd_ = -1;  // closed after the decoder that reads it is gone
    std::unique_ptr<FfmpegDecoder> decoder_;
    std::uint64_t bounded_samples_ = 0;
};

}  // namespace tessel
