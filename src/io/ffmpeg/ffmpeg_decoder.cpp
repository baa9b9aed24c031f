// The one FFmpeg front-end: custom I/O over a descriptor or memory, the container and protocol whitelists, the
// refusal of every other file, FFmpeg's log into ours, and packet-by-packet decoding with exact seeks.
// Used by the audio-file decoder and the cue player.
#include "io/ffmpeg/ffmpeg_decoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "io/ffmpeg/ffmpeg_library.h"

namespace tessel {

// The bytes FFmpeg reads: a descriptor the caller owns, or memory.
struct FfmpegDecoder::Source {
    // A negative descriptor selects `memory`; the methods below all branch on that.
    int fd = -1;
    std::span<const std::uint8_t> memory;
    std::size_t position = 0;  // in `memory`

    // Bytes in total, or a negative FFmpeg error.
    std::int64_t size() const {
        // fstat leaves the descriptor's read offset where it is, so the size can be asked for
        // between reads.
        if (fd < 0) return static_cast<std::int64_t>(memory.size());
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }

    // FFmpeg's read callback. It may return fewer bytes than asked for, and the end must be
    // reported as AVERROR_EOF, not as 0.
    static int read(void* opaque, std::uint8_t* buf, int size) {
        auto* self = static_cast<Source*>(opaque);
        if (self->fd < 0) {
            const std::size_t left = self->memory.size() - self->position;
            if (left == 0) return AVERROR_EOF;
            const std::size_t n = std::min(left, static_cast<std::size_t>(size));
            std::memcpy(buf, self->memory.data() + self->position, n);
            self->position += n;
            return static_cast<int>(n);
        }
        for (;;) {
            const ssize_t n = ::read(self->fd, buf, static_cast<std::size_t>(size));
            if (n > 0) return static_cast<int>(n);
            if (n == 0) return AVERROR_EOF;
            // A read interrupted by a signal is tried again; other failures go back to FFmpeg as
            // its negative error codes.
            if (errno != EINTR) return AVERROR(errno);
        }
    }

    // FFmpeg's seek callback, which also answers size queries: with AVSEEK_SIZE nothing moves and
    // the total is returned.
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<Source*>(opaque);
        if (whence & AVSEEK_SIZE) return self->size();
        // AVSEEK_FORCE is a flag of FFmpeg's own that lseek and the switch below would not
        // recognise.
        whence &= ~AVSEEK_FORCE;
        if (self->fd >= 0) {
            const off_t at = ::lseek(self->fd, static_cast<off_t>(offset), whence);
            return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
        }
        const auto size = static_cast<std::int64_t>(self->memory.size());
        std::int64_t target = 0;
        switch (whence) {
            case SEEK_SET: target = offset; break;
            case SEEK_CUR: target = static_cast<std::int64_t>(self->position) + offset; break;
            case SEEK_END: target = size + offset; break;
            default: return AVERROR(EINVAL);
        }
        // A target equal to the size is allowed, and the next read then reports the end. A
        // rejected target leaves the position unchanged.
        if (target < 0 || target > size) return AVERROR(EINVAL);
        self->position = static_cast<std::size_t>(target);
        return target;
    }
};

namespace {

constexpr int kReadBufferSize = 65536;
// 256 MiB, the most that FFmpeg may allocate in one block.
constexpr std::size_t kMaxAllocation = std::size_t{256} << 20;
constexpr std::string_view kFfmpegLogTarget = "qova_tessel_lib::audio::pipeline::file_reader";

// Opened by the first decoder; every call below is made once opening succeeded.
const FfmpegLibrary& ff() { return ffmpeg_library(); }

// Demuxers ask for other files through this (playlists, references, external tracks): always refused.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// FFmpeg's own messages go to our log at debug level instead of the console.
void forward_av_log(void* avcl, int level, const char* format, va_list args) {
    // FFmpeg's levels grow with verbosity, so this drops what is less severe than a warning.
    // Checking our own level here as well avoids formatting text that nobody will see.
    if (level > AV_LOG_WARNING || !log::enabled(log::Level::Debug, kFfmpegLogTarget)) {
        return;
    }
    // Longer messages are cut to fit. The buffer and the prefix flag are local, so calls from
    // several FFmpeg threads share no state here.
    char line[1024];
    int print_prefix = 1;
    ff().av_log_format_line(avcl, level, format, args, line, sizeof line, &print_prefix);
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    log::debug(kFfmpegLogTarget, "ffmpeg", {log::display("message", text)});
}

// Gives one sample as a float, with integer formats scaled so that their lowest value becomes -1.
// Planar frames hold one array per channel, indexed by `index` alone; packed frames hold one
// array, where channel 1 of stereo frame 3 is element 3 * 2 + 1 = 7. An unlisted format gives
// silence.
float sample_at(const AVFrame* frame, int channel, int index, bool planar, int channels) {
    const int i = planar ? index : index * channels + channel;
    const std::uint8_t* base = planar ? frame->extended_data[channel] : frame->extended_data[0];
    switch (static_cast<AVSampleFormat>(frame->format)) {
        case AV_SAMPLE_FMT_U8:
        // Unsigned bytes are centred on 128: 0 becomes -1, 128 becomes 0 and 255 becomes about
        // 0.992.
        case AV_SAMPLE_FMT_U8P: return (static_cast<float>(base[i]) - 128.0f) / 128.0f;
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P: return static_cast<float>(reinterpret_cast<const std::int16_t*>(base)[i]) / 32768.0f;
        case AV_SAMPLE_FMT_S32:
        // The division is made in double, because a float cannot hold every 32-bit integer
        // exactly; rounding happens once, at the final cast.
        case AV_SAMPLE_FMT_S32P: return static_cast<float>(reinterpret_cast<const std::int32_t*>(base)[i] / 2147483648.0);
        case AV_SAMPLE_FMT_S64:
        case AV_SAMPLE_FMT_S64P:
            return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int64_t*>(base)[i]) / 9223372036854775808.0);
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP: return reinterpret_cast<const float*>(base)[i];
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP: return static_cast<float>(reinterpret_cast<const double*>(base)[i]);
        default: return 0.0f;
    }
}

// A header may claim more audio than the bytes hold (an RF64 file's ds64 chunk is taken as it stands): for audio
// with a fixed number of bits per sample the size of the bytes after the header bounds the length. Compressed audio
// is not bounded here.
std::uint64_t frames_the_bytes_can_hold(std::int64_t size, const AVCodecParameters& params) {
    const int bits = ff().av_get_bits_per_sample(params.codec_id);
    // Zero bits means the codec has no fixed sample size, and a negative size means it is unknown.
    // The maximum returned here leaves the caller's `std::min` without effect.
    if (bits <= 0 || size < 0) {
        return UINT64_MAX;
    }
    const std::uint64_t bits_per_frame = static_cast<std::uint64_t>(bits) * std::max(params.ch_layout.nb_channels, 1);
    const auto bytes = static_cast<std::uint64_t>(size);
    // For 16-bit stereo a frame is 32 bits, so 1000 bytes give 31 * 8 = 248 from the quotient and
    // 8 * 8 / 32 = 2 from the remainder, 250 frames in all.
    return bytes / bits_per_frame * 8 + bytes % bits_per_frame * 8 / bits_per_frame;  // bytes x 8 / bits, no overflow
}

// Builds the error return; with code 0 no FFmpeg call failed, so the text stays empty.
Unexpected<FfmpegError> failure(FfmpegError::Kind kind, int code = 0) {
    return Unexpected(FfmpegError{kind, code, code != 0 ? av_error_text(code) : std::string()});
}

}  // namespace

std::string av_error_text(int code) {
    // When the library failed to load, its functions cannot be called, so only the number is
    // given.
    if (!ff().error.empty()) return "error " + std::to_string(code);
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ff().av_strerror(code, text, sizeof text);
    return text;
}

FfmpegDecoder::~FfmpegDecoder() {
    ff().av_frame_free(&frame_);
    ff().av_packet_free(&packet_);
    ff().avcodec_free_context(&codec_);
    if (format_ != nullptr) {
        // The I/O context is remembered first because closing the input clears `format_`, and
        // FFmpeg does not free an I/O context supplied by its user.
        AVIOContext* io = format_->pb;
        ff().avformat_close_input(&format_);
        if (io != nullptr) {
            // Freed through the context and not through the pointer first allocated, since FFmpeg
            // may have replaced the buffer while probing. `source_` is a member and so outlives
            // this body, which keeps the callbacks usable during the close.
            ff().av_freep(&io->buffer);
            ff().avio_context_free(&io);
        }
    }
}

// The descriptor stays the caller's: it is not closed here and must remain open while the decoder
// lives. Decoding moves its offset, so nothing else should read or seek on it meanwhile.
Expected<std::unique_ptr<FfmpegDecoder>, FfmpegError> FfmpegDecoder::open_descriptor(int fd, Options options) {
    auto source = std::make_unique<Source>();
    source->fd = fd;
    return open(std::move(source), options);
}

Expected<std::unique_ptr<FfmpegDecoder>, FfmpegError> FfmpegDecoder::open_memory(std::span<const std::uint8_t> bytes,
                                                                                 Options options) {
    auto source = std::make_unique<Source>();
    // Only the view is stored, so the bytes must stay valid and unchanged for as long as the
    // decoder exists.
    source->memory = bytes;
    return open(std::move(source), options);
}

// Builds the decoder in stages: I/O, container, audio track, then optionally the codec. From the
// point where the container is open, an early return lets the destructor of `dec` release whatever
// has been made so far.
Expected<std::unique_ptr<FfmpegDecoder>, FfmpegError> FfmpegDecoder::open(std::unique_ptr<Source> source,
                                                                          const Options& options) {
    using Kind = FfmpegError::Kind;
    if (!ff().error.empty()) return Unexpected(FfmpegError{Kind::Unavailable, 0, ff().error});
    static std::once_flag setup;
    // Both settings are global to FFmpeg in this process, so one call serves every decoder.
    std::call_once(setup, [] {
        ff().av_log_set_callback(forward_av_log);
        // A chunk header can claim gigabytes in a file of a few bytes, and some demuxers allocate what the header
        // claims before reading it (a WAV's LIST chunk of 3 GB cost 1.6 GB of memory and seconds of page zeroing).
        // No buffer an audio file needs comes near this cap, attached pictures included.
        ff().av_max_alloc(kMaxAllocation);
    });
    auto dec = std::unique_ptr<FfmpegDecoder>(new FfmpegDecoder());
    // Ownership moves before the I/O context is made, because that context keeps the raw
    // `source_.get()` pointer for its callbacks.
    dec->source_ = std::move(source);
    dec->log_target_ = std::string(options.log_target);

    dec->format_ = ff().avformat_alloc_context();
    auto* buffer = static_cast<std::uint8_t*>(ff().av_malloc(kReadBufferSize));
    // The 0 makes the context read-only, which is why no write callback is given.
    AVIOContext* io = buffer ? ff().avio_alloc_context(buffer, kReadBufferSize, 0, dec->source_.get(), &Source::read,
                                                  nullptr, &Source::seek)
                             : nullptr;
    if (dec->format_ == nullptr || io == nullptr) {
        ff().av_free(buffer);
        return failure(Kind::Unsupported, AVERROR(ENOMEM));
    }
    dec->format_->pb = io;
    // Tells FFmpeg that `pb` belongs to us, so closing the input leaves it to the destructor.
    dec->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    dec->format_->io_open = refuse_io_open;
    // The context frees its option strings itself, so they must come from FFmpeg's allocator; a
    // literal or a std::string buffer would break that free.
    dec->format_->format_whitelist = ff().av_strdup(kAudioFileContainers);
    dec->format_->protocol_whitelist = ff().av_strdup("none");
    // A null container makes FFmpeg probe the content; a name it does not know has the same
    // effect.
    const AVInputFormat* container = options.container ? ff().av_find_input_format(options.container) : nullptr;
    // A copy is passed because a failed open frees the context and clears only the pointer it was
    // given.
    AVFormatContext* ctx = dec->format_;
    int rc = ff().avformat_open_input(&ctx, options.name_hint.c_str(), container, nullptr);
    if (rc < 0) {
        // avformat_open_input frees the context on failure but leaves our I/O context alone.
        dec->format_ = nullptr;
        ff().av_freep(&io->buffer);
        ff().avio_context_free(&io);
        return failure(Kind::Unsupported, rc);
    }
    // Where the header ends (a WAV or AIFF demuxer stops at the start of its audio): what comes before is no audio.
    // (avio_tell is this seek, inlined by its header.)
    const std::int64_t header_end = std::max<std::int64_t>(ff().avio_seek(dec->format_->pb, 0, SEEK_CUR), 0);
    rc = ff().avformat_find_stream_info(dec->format_, nullptr);
    if (rc < 0) {
        return failure(Kind::Unsupported, rc);
    }
    // The -1 arguments ask for no particular stream and no related one, leaving the choice of
    // audio track to FFmpeg.
    const int index = ff().av_find_best_stream(dec->format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        return failure(Kind::NoTrack);
    }
    AVStream* stream = dec->format_->streams[index];
    const AVCodecParameters* params = stream->codecpar;
    if (params == nullptr || params->codec_type != AVMEDIA_TYPE_AUDIO) {
        return failure(Kind::NoCodecParams);
    }
    // The rate is a divisor in every conversion between timestamps and frames that follows, so a
    // track without one is refused.
    if (params->sample_rate <= 0) {
        return failure(Kind::UnknownRate);
    }
    dec->stream_index_ = index;
    dec->track_.sample_rate = static_cast<std::uint32_t>(params->sample_rate);
    // Stereo is assumed when the container gives no channel count; the real count is taken later
    // from each decoded frame.
    dec->track_.channels = params->ch_layout.nb_channels > 0 ? static_cast<std::uint32_t>(params->ch_layout.nb_channels) : 2;
    // Some streams do not start at timestamp 0, so frame 0 is defined as this start time in both
    // seeking and trimming.
    dec->start_pts_ = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    // True when one timestamp tick is no longer than one sample, so that a timestamp can name a
    // single frame. At 44100 Hz a 1/44100 time base passes (44100 <= 44100), while 1/1000 fails
    // (44100 > 1000) because a tick spans 44.1 frames.
    dec->exact_timestamps_ = static_cast<std::int64_t>(stream->time_base.num) * params->sample_rate <= stream->time_base.den;
    // Without a usable duration `total_frames` is not set here, so the length remains unknown.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        const std::int64_t size = dec->source_->size();  // negative when unknown
        // Subtracts the header so that its bytes are not counted as audio; a negative, unknown
        // size is passed on as it is.
        const std::int64_t audio_bytes = size < 0 ? size : std::max<std::int64_t>(size - header_end, 0);
        dec->track_.total_frames = static_cast<std::uint64_t>(
            ff().av_rescale_q(stream->duration, stream->time_base, AVRational{1, params->sample_rate}));
        dec->track_.total_frames =
            std::min(dec->track_.total_frames, frames_the_bytes_can_hold(audio_bytes, *params));
    }
    // Everything but the chosen track is skipped by the demuxer itself.
    for (unsigned i = 0; i < dec->format_->nb_streams; ++i) {
        if (static_cast<int>(i) != index) dec->format_->streams[i]->discard = AVDISCARD_ALL;
    }
    // Enough for reading track details. `next` and `seek_to_frame` need the codec, so they must
    // not be called on a decoder opened this way.
    if (!options.open_codec) {
        return dec;
    }
    const AVCodec* codec = ff().avcodec_find_decoder(params->codec_id);
    if (codec == nullptr) {
        // The text here is the codec's name, so the caller can say which codec is lacking.
        return Unexpected(FfmpegError{Kind::NoDecoder, AVERROR_DECODER_NOT_FOUND, ff().avcodec_get_name(params->codec_id)});
    }
    dec->codec_ = ff().avcodec_alloc_context3(codec);
    if (dec->codec_ == nullptr) {
        return failure(Kind::Codec, AVERROR(ENOMEM));
    }
    rc = ff().avcodec_parameters_to_context(dec->codec_, params);
    if (rc >= 0) {
        // Tells the codec the unit of the packet timestamps, which it needs when it adjusts them,
        // for example after dropping encoder padding.
        dec->codec_->pkt_timebase = stream->time_base;
        rc = ff().avcodec_open2(dec->codec_, codec, nullptr);
    }
    if (rc < 0) {
        return failure(Kind::Codec, rc);
    }
    dec->packet_ = ff().av_packet_alloc();
    dec->frame_ = ff().av_frame_alloc();
    if (dec->packet_ == nullptr || dec->frame_ == nullptr) {
        return failure(Kind::Codec, AVERROR(ENOMEM));
    }
    return dec;
}

// Turns the current `frame_` into interleaved floats in `samples_`, cutting what lies before a
// pending seek target. Returns false when nothing is left to play, and `next` then goes on to the
// next frame.
bool FfmpegDecoder::take_frame() {
    const int channels = frame_->ch_layout.nb_channels > 0 ? frame_->ch_layout.nb_channels : 1;
    const bool planar = ff().av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame_->format)) != 0;
    int first = 0;
    int count = frame_->nb_samples;
    if (trim_to_) {
        // The best-effort value is preferred because FFmpeg can derive it where the frame has no
        // timestamp of its own.
        std::int64_t pts = frame_->best_effort_timestamp != AV_NOPTS_VALUE ? frame_->best_effort_timestamp : frame_->pts;
        // With neither a counter nor a timestamp the frame's place is unknown; trimming is then
        // given up and the frame is played whole.
        if (counted_ || pts != AV_NOPTS_VALUE) {
            const AVStream* stream = format_->streams[stream_index_];
            // `at` is the frame number of this block's first sample, counted from the track start.
            std::int64_t at = counted_ ? static_cast<std::int64_t>(*counted_)
                                       : ff().av_rescale_q(pts - start_pts_, stream->time_base,
                                                      AVRational{1, static_cast<int>(track_.sample_rate)});
            // Advanced before the test below, so that dropped blocks still move the count forward.
            if (counted_) *counted_ += static_cast<std::uint64_t>(count);
            auto target = static_cast<std::int64_t>(*trim_to_);
            // With target 1000, a block covering 0 to 511 ends at 512 and is dropped whole. One
            // starting at 512 with 1024 frames is kept from `first` = 488, leaving 536 frames.
            if (at + count <= target) {
                return false;
            }
            if (at < target) {
                first = static_cast<int>(target - at);
                count -= first;
            }
        }
        // The target has been reached, so later blocks are taken whole until another seek.
        trim_to_.reset();
        counted_.reset();
    }
    // Set again for each block, because the channel count can change within a stream and may
    // differ from `track_.channels`.
    decoded_channels_ = static_cast<unsigned>(channels);
    frames_ = static_cast<std::size_t>(count);
    samples_.resize(frames_ * decoded_channels_);
    for (int f = 0; f < count; ++f) {
        for (int c = 0; c < channels; ++c) {
            samples_[static_cast<std::size_t>(f) * decoded_channels_ + c] = sample_at(frame_, c, first + f, planar, channels);
        }
    }
    return count > 0;
}

// Alternates between taking frames from the codec and feeding it packets until there is audio, the
// end or an error. `receiving_` means the codec may still have frames to give, and `draining_`
// that the container is exhausted. The audio of an Audio step sits in `samples_` until a later
// block replaces it.
Expected<FfmpegDecoder::Step, FfmpegError> FfmpegDecoder::next() {
    using Kind = FfmpegError::Kind;
    const auto skipped = [this](int rc) {
        if (!log_target_.empty()) log::warn(log_target_, "decode error (skipped): " + av_error_text(rc));
    };
    for (;;) {
        if (receiving_) {
            int rc = ff().avcodec_receive_frame(codec_, frame_);
            if (rc >= 0) {
                bool has_audio = take_frame();
                ff().av_frame_unref(frame_);
                if (has_audio) return Step::Audio;
                // The block lay wholly before the seek target or was empty; `receiving_` stays
                // set, so the codec is asked again first.
                continue;
            }
            receiving_ = false;
            if (rc == AVERROR_EOF) {
                return Step::EndOfStream;
            }
            // EAGAIN just means that the codec wants another packet. Invalid data is logged and
            // EIO passed over silently, and in both cases decoding goes on with the next packet.
            if (rc != AVERROR(EAGAIN)) {
                if (rc == AVERROR_INVALIDDATA) {
                    skipped(rc);
                } else if (rc != AVERROR(EIO)) {
                    return failure(Kind::Decode, rc);
                }
            }
            if (draining_) {
                return Step::EndOfStream;
            }
        }
        // Reached when the drain request itself was refused, and on calls made after the end; only
        // a seek clears this state.
        if (draining_) {
            return Step::EndOfStream;
        }
        int rc = ff().av_read_frame(format_, packet_);
        if (rc == AVERROR(EAGAIN)) {
            continue;
        }
        if (rc == AVERROR_EOF) {
            // Give back what the decoder still holds before reporting the end.
            draining_ = true;
            // A null packet puts the codec into drain mode, in which it hands out its delayed
            // frames and then reports AVERROR_EOF.
            receiving_ = ff().avcodec_send_packet(codec_, nullptr) >= 0;
            continue;
        }
        if (rc < 0) {
            return failure(Kind::ReadPacket, rc);
        }
        // Discarding is only a request to the demuxer, so packets of other streams are still
        // filtered out here.
        if (packet_->stream_index != stream_index_) {
            ff().av_packet_unref(packet_);
            continue;
        }
        rc = ff().avcodec_send_packet(codec_, packet_);
        // The codec keeps its own reference to what it accepted, so the packet can be released
        // before the result is examined.
        ff().av_packet_unref(packet_);
        // A damaged packet costs only its own audio; the loop moves on to the next one.
        if (rc == AVERROR_INVALIDDATA) {
            skipped(rc);
            continue;
        }
        if (rc == AVERROR(EIO)) {
            continue;
        }
        if (rc < 0 && rc != AVERROR(EAGAIN)) {
            return failure(Kind::Decode, rc);
        }
        receiving_ = true;
    }
}

// Seeks in two steps: the container goes to a point at or before the target, then `take_frame`
// drops the surplus during the following `next` calls. When timestamps are too coarse to name a
// frame, it returns to the start and counts decoded frames instead, which is exact but must decode
// everything before the target.
Expected<void, std::string> FfmpegDecoder::seek_to_frame(std::uint64_t frame) {
    const AVStream* stream = format_->streams[stream_index_];
    // Frame 0 needs no counting, since it is the track start itself.
    const bool counting = !exact_timestamps_ && frame > 0;
    std::int64_t ts = start_pts_;
    if (!counting) {
        ts += ff().av_rescale_q(static_cast<std::int64_t>(frame), AVRational{1, static_cast<int>(track_.sample_rate)},
                           stream->time_base);
    }
    // Making the target the upper limit as well keeps the landing point from lying after it; audio
    // that was jumped over could not be recovered by trimming.
    int rc = ff().avformat_seek_file(format_, stream_index_, INT64_MIN, ts, ts, 0);
    // Done even when the seek failed, so that frames buffered from the old position are not mixed
    // with what is read next.
    ff().avcodec_flush_buffers(codec_);
    // Clearing this lets a decoder that had reached its end play again.
    draining_ = false;
    receiving_ = false;
    trim_to_.reset();
    counted_.reset();
    if (rc < 0) {
        return Unexpected(av_error_text(rc));
    }
    // Set only after a successful seek; after a failed one, reading continues untrimmed from
    // wherever the container stands.
    trim_to_ = frame;
    if (counting) counted_ = 0;
    return {};
}

}  // namespace tessel
