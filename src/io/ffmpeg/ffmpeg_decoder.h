// The one FFmpeg front-end: decodes the default audio track of a file descriptor or of bytes in memory into
// interleaved 32-bit floats, with FFmpeg kept on a short leash (it reads only the bytes it was given, with a fixed
// list of containers and no protocols). Used by the audio-file decoder and by the cue player.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace tessel {

// The containers FFmpeg may read. Playlist and reference formats (hls, concat, ...) are absent on purpose: the
// bytes must never make the decoder read anything but themselves.
inline constexpr const char* kAudioFileContainers = "wav,aiff,flac,mp3,ogg,mov,matroska,caf";

// What went wrong, for the caller to word in its own texts: FFmpeg's return code and its text (for NoDecoder the
// codec's name instead; both empty where FFmpeg gave no code).
struct FfmpegError {
    // Unavailable: FFmpeg's libraries could not be loaded (the text says which and why).
    enum class Kind { Unavailable, Unsupported, NoTrack, NoCodecParams, UnknownRate, NoDecoder, Codec, ReadPacket, Decode };
    Kind kind;
    int code = 0;
    std::string text;
};

class FfmpegDecoder {
public:
    struct Options {
        std::string name_hint = "input";  // a file name whose extension hints the container; never opened
        const char* container = nullptr;  // one of kAudioFileContainers to take without probing; null: probe
        bool open_codec = true;           // false: read the track's description only (probing)
        // Where skipped undecodable data is reported as a warning; empty: it is skipped silently.
        std::string_view log_target;
    };

    // What opening says about the default audio track.
    struct Track {
        std::uint32_t sample_rate = 0;
        std::uint32_t channels = 1;      // at least 1: 2 when the track does not say
        std::uint64_t total_frames = 0;  // 0 when the container does not say
    };

    enum class Step { Audio, EndOfStream };

    ~FfmpegDecoder();
    FfmpegDecoder(const FfmpegDecoder&) = delete;
    FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;

    // Reads from `fd`, which the caller keeps open (and closes) for the decoder's whole life.
    static Expected<std::unique_ptr<FfmpegDecoder>, FfmpegError> open_descriptor(int fd, Options options);
    // Reads `bytes`, which must outlive the decoder.
    static Expected<std::unique_ptr<FfmpegDecoder>, FfmpegError> open_memory(std::span<const std::uint8_t> bytes,
                                                                              Options options);

    const Track& track() const { return track_; }

    // Decodes until some audio comes out: on Step::Audio, samples() holds frames() interleaved frames of
    // decoded_channels() channels. Undecodable data is skipped. Errors: ReadPacket, Decode.
    Expected<Step, FfmpegError> next();
    const std::vector<float>& samples() const { return samples_; }
    // The same samples for a caller that bounds them in place before they are used.
    std::span<float> samples_to_bound() { return samples_; }
    std::size_t frames() const { return frames_; }
    unsigned decoded_channels() const { return decoded_channels_; }

    // Moves to `frame` exactly: the container seeks to the last point at or before it and the samples before it are
    // dropped as they are decoded. Fails with the container's error text (the decoder is reset either way).
    Expected<void, std::string> seek_to_frame(std::uint64_t frame);

    struct Source;  // the bytes FFmpeg reads through our callbacks

private:
    FfmpegDecoder() = default;
    static Expected<std::unique_ptr<FfmpegDecoder>, FfmpegError> open(std::unique_ptr<Source> source,
                                                                       const Options& options);
    bool take_frame();  // converts the received frame; false when it was trimmed away entirely

    std::unique_ptr<Source> source_;
    std::string log_target_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_index_ = -1;
    std::int64_t start_pts_ = 0;
    bool draining_ = false;   // end of the bytes reached: the decoder is giving back what it holds
    bool receiving_ = false;  // a packet was sent: frames may be waiting
    std::optional<std::uint64_t> trim_to_;  // after a seek: drop decoded samples before this frame
    // Whether a timestamp names one sample exactly. When a tick is longer than a sample (Matroska counts
    // milliseconds) a seek decodes from the start and counts samples instead.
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
