// Decodes one audio file packet by packet into interleaved 32-bit floats, through FFmpeg kept on a
// short leash: it reads only the file we opened, with a fixed list of containers and no protocols.
// Used by the audio-file reader thread and by probe_audio_file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_error.h"
#include "core/expected.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace tessel {

// The containers a file may be in. Playlist and reference formats (hls, concat, ...) are absent on
// purpose: a file must never make the decoder read anything but itself.
inline constexpr const char* kAudioFileContainers = "wav,aiff,flac,mp3,ogg,mov,matroska,caf";

class AudioFileDecoder {
public:
    // What opening says about the file's default audio track.
    struct Track {
        std::uint32_t sample_rate = 0;
        std::uint32_t channels = 1;     // at least 1: 2 when the track does not say
        std::uint64_t total_frames = 0;  // 0 when the file does not say
    };

    enum class Step { Audio, EndOfStream };

    ~AudioFileDecoder();
    AudioFileDecoder(const AudioFileDecoder&) = delete;
    AudioFileDecoder& operator=(const AudioFileDecoder&) = delete;

    // Opens the file and its default audio track. With `open_codec` false no decoder is made (probing).
    // Errors: "open {path}: {error}", "unsupported format {path}: {error}", `no_track_text`,
    // "no audio codec params", "unknown sample rate", "unsupported codec: {error}".
    static Expected<std::unique_ptr<AudioFileDecoder>, AudioError> open(const std::string& path, bool open_codec,
                                                                        const std::string& no_track_text);

    const Track& track() const { return track_; }

    // Decodes until some audio comes out: on Step::Audio, samples() holds frames() interleaved frames
    // of decoded_channels() channels. Undecodable packets are skipped (with a warning for bad data).
    // Errors: "read packet: {error}", "decode: {error}".
    Expected<Step, AudioError> next();
    const std::vector<float>& samples() const { return samples_; }
    std::size_t frames() const { return frames_; }
    unsigned decoded_channels() const { return decoded_channels_; }

    // Moves to `frame` exactly: the container seeks to the last point at or before it and the
    // samples before it are dropped as they are decoded. Fails with the container's error text (the decoder is
    // reset either way).
    Expected<void, std::string> seek_to_frame(std::uint64_t frame);

private:
    AudioFileDecoder() = default;
    bool take_frame();  // converts the received frame; false when it was trimmed away entirely

    int fd_ = -1;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_index_ = -1;
    std::int64_t start_pts_ = 0;
    bool draining_ = false;   // end of file reached: the decoder is giving back what it holds
    bool receiving_ = false;  // a packet was sent: frames may be waiting
    std::optional<std::uint64_t> trim_to_;  // after a seek: drop decoded samples before this frame
    // Whether a timestamp names one sample exactly. When a tick is longer than a sample (Matroska
    // counts milliseconds) a seek decodes from the start and counts samples instead.
    bool exact_timestamps_ = true;
    std::optional<std::uint64_t> counted_;  // samples decoded since the start, while counting
    Track track_;
    std::vector<float> samples_;
    std::size_t frames_ = 0;
    unsigned decoded_channels_ = 1;
};

// The FFmpeg error text for a return code.
std::string av_error_text(int code);

}  // namespace tessel
