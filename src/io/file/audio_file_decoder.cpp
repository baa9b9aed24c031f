// The audio-file decoder: opens the user's path without blocking on it, lets the FFmpeg front-end read the
// descriptor (only the extension reaches FFmpeg, as a hint) and words its failures for files.
// Used by the audio-file reader thread and by probe_audio_file.
#include "io/file/audio_file_decoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "core/open_regular_file.h"
#include "io/file/file_sample_bounds.h"

namespace tessel {

namespace {

AudioError file_error(const FfmpegError& error, const std::string& path, const std::string& no_track_text) {
    using Kind = FfmpegError::Kind;
    switch (error.kind) {
        case Kind::Unavailable: return AudioError::stream("open " + path + ": " + error.text);
        case Kind::Unsupported: return AudioError::stream("unsupported format " + path + ": " + error.text);
        case Kind::NoTrack: return AudioError::stream(no_track_text);
        case Kind::NoCodecParams: return AudioError::stream("no audio codec params");
        case Kind::UnknownRate: return AudioError::stream("unknown sample rate");
        case Kind::NoDecoder: return AudioError::stream("unsupported codec: no decoder for " + error.text);
        case Kind::Codec: return AudioError::stream("unsupported codec: " + error.text);
        case Kind::ReadPacket: return AudioError::stream("read packet: " + error.text);
        case Kind::Decode: break;
    }
    return AudioError::stream("decode: " + error.text);
}

}  // namespace

AudioFileDecoder::~AudioFileDecoder() {
    decoder_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Expected<std::unique_ptr<AudioFileDecoder>, AudioError> AudioFileDecoder::open(const std::string& path, bool open_codec,
                                                                               const std::string& no_track_text) {
    auto dec = std::unique_ptr<AudioFileDecoder>(new AudioFileDecoder());
    // A FIFO or device in the path's place is refused without waiting on it: the probe runs on the audio thread,
    // where a blocked open would hold up every later engine command.
    auto opened = open_regular_file(path, O_RDONLY);
    if (!opened) {
        if (opened.error().not_regular) {
            return Unexpected(AudioError::stream("unsupported format " + path + ": " + opened.error().text));
        }
        return Unexpected(AudioError::stream("open " + path + ": " + opened.error().text));
    }
    dec->fd_ = *opened;
    // Only the extension reaches FFmpeg, as a probing hint; the path itself is never opened by it.
    FfmpegDecoder::Options options;
    options.name_hint = "input" + std::filesystem::path(path).extension().string();
    options.open_codec = open_codec;
    options.log_target = kAudioFileReaderTarget;
    auto decoder = FfmpegDecoder::open_descriptor(dec->fd_, std::move(options));
    if (!decoder) {
        return Unexpected(file_error(decoder.error(), path, no_track_text));
    }
    dec->decoder_ = std::move(decoder).value();
    return dec;
}

Expected<AudioFileDecoder::Step, AudioError> AudioFileDecoder::next() {
    auto step = decoder_->next();
    if (!step) {
        return Unexpected(file_error(step.error(), {}, {}));
    }
    if (*step == Step::Audio) {
        bounded_samples_ += bound_file_samples(decoder_->samples_to_bound());
    }
    return *step;
}

}  // namespace tessel
