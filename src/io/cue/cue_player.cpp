// Cue decoding from memory through FFmpeg (MP3 only, no protocols), rate conversion and one-shot playback.
// Called by the play_cue command.
#include "io/cue/cue_player.h"

#include "dsp/resampler.h"
#include "io/cue/cue_sounds.h"
#include "io/device/find_device.h"
#include "io/device/output_stream_builder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace tessel {
namespace {

constexpr int CUE_READ_BUFFER = 65536;

std::string av_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The seekable in-memory byte source the demuxer reads.
struct MemorySource {
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;

    static int read(void* opaque, std::uint8_t* buffer, int size) {
        auto* self = static_cast<MemorySource*>(opaque);
        const std::size_t left = self->bytes.size() - self->position;
        if (left == 0) return AVERROR_EOF;
        const std::size_t n = std::min<std::size_t>(left, std::size_t(size));
        std::memcpy(buffer, self->bytes.data() + self->position, n);
        self->position += n;
        return int(n);
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<MemorySource*>(opaque);
        const auto size = std::int64_t(self->bytes.size());
        std::int64_t target;
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE: return size;
            case SEEK_SET: target = offset; break;
            case SEEK_CUR: target = std::int64_t(self->position) + offset; break;
            case SEEK_END: target = size + offset; break;
            default: return AVERROR(EINVAL);
        }
        if (target < 0 || target > size) return AVERROR(EINVAL);
        self->position = std::size_t(target);
        return target;
    }
};

// Everything FFmpeg allocates for one decode, released together.
struct Decoder {
    MemorySource source;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;

    ~Decoder() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        if (format) avformat_close_input(&format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};

// Appends the mean of each whole frame's channels.
void append_mono(const AVFrame& frame, std::vector<float>& out) {
    const int channels = std::max(frame.ch_layout.nb_channels, 1);
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    auto sample = [&](int n, int c) -> float {
        const int plane = planar ? c : 0;
        const int index = planar ? n : n * channels + c;
        const std::uint8_t* data = frame.extended_data[plane];
        switch (av_get_packed_sample_fmt(format)) {
            case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(data)[index];
            case AV_SAMPLE_FMT_DBL: return float(reinterpret_cast<const double*>(data)[index]);
            case AV_SAMPLE_FMT_S16: return float(reinterpret_cast<const std::int16_t*>(data)[index]) / 32768.0f;
            case AV_SAMPLE_FMT_S32: return float(reinterpret_cast<const std::int32_t*>(data)[index]) * 0x1p-31f;
            case AV_SAMPLE_FMT_U8: return (float(data[index]) - 128.0f) / 128.0f;
            default: return 0.0f;
        }
    };
    for (int n = 0; n < frame.nb_samples; ++n) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += sample(n, c);
        out.push_back(sum / float(channels));
    }
}

// Takes every frame the decoder holds. Decode errors of the data itself are skipped.
AudioResult receive_frames(Decoder& d, std::vector<float>& out) {
    for (;;) {
        const int received = avcodec_receive_frame(d.codec, d.frame);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return {};
        if (received == AVERROR_INVALIDDATA || received == AVERROR(EIO)) return {};
        if (received < 0) return AudioError::stream("decode cue: " + av_text(received));
        if (d.frame->nb_samples > 0) append_mono(*d.frame, out);
        av_frame_unref(d.frame);
    }
}

}  // namespace

Expected<DecodedCue, AudioError> decode_cue(std::span<const std::uint8_t> bytes) {
    Decoder d;
    d.source.bytes = bytes;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(CUE_READ_BUFFER));
    d.io = avio_alloc_context(buffer, CUE_READ_BUFFER, 0, &d.source, &MemorySource::read, nullptr, &MemorySource::seek);
    d.format = avformat_alloc_context();
    if (!d.io || !d.format) return Unexpected(AudioError::stream("probe cue: " + av_text(AVERROR(ENOMEM))));
    d.format->pb = d.io;
    d.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "", 0);
    const int opened = avformat_open_input(&d.format, nullptr, av_find_input_format("mp3"), &options);
    av_dict_free(&options);
    if (opened < 0) {
        d.format = nullptr;  // freed by the failed open
        return Unexpected(AudioError::stream("probe cue: " + av_text(opened)));
    }
    avformat_find_stream_info(d.format, nullptr);
    const int track = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (track < 0) return Unexpected(AudioError::stream("no audio track in cue"));
    const AVCodecParameters* params = d.format->streams[track]->codecpar;
    if (!params || params->codec_type != AVMEDIA_TYPE_AUDIO) {
        return Unexpected(AudioError::stream("no audio codec params in cue"));
    }
    if (params->sample_rate <= 0) return Unexpected(AudioError::stream("unknown cue sample rate"));
    const AVCodec* codec = avcodec_find_decoder(params->codec_id);
    if (!codec) return Unexpected(AudioError::stream("cue codec: " + av_text(AVERROR_DECODER_NOT_FOUND)));
    d.codec = avcodec_alloc_context3(codec);
    int status = d.codec ? avcodec_parameters_to_context(d.codec, params) : AVERROR(ENOMEM);
    if (status >= 0) status = avcodec_open2(d.codec, codec, nullptr);
    if (status < 0) return Unexpected(AudioError::stream("cue codec: " + av_text(status)));
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();

    DecodedCue cue;
    cue.sample_rate = std::uint32_t(params->sample_rate);
    for (;;) {
        const int read = av_read_frame(d.format, d.packet);
        if (read == AVERROR_EOF) break;
        if (read < 0) return Unexpected(AudioError::stream("read cue packet: " + av_text(read)));
        if (d.packet->stream_index == track) {
            const int sent = avcodec_send_packet(d.codec, d.packet);
            if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EIO) && sent != AVERROR(EAGAIN)) {
                av_packet_unref(d.packet);
                return Unexpected(AudioError::stream("decode cue: " + av_text(sent)));
            }
            if (auto received = receive_frames(d, cue.samples); !received) {
                av_packet_unref(d.packet);
                return Unexpected(received.error());
            }
        }
        av_packet_unref(d.packet);
    }
    avcodec_send_packet(d.codec, nullptr);
    if (auto received = receive_frames(d, cue.samples); !received) return Unexpected(received.error());
    return cue;
}

Expected<std::vector<float>, AudioError> resample_cue(const std::vector<float>& samples, std::uint32_t from_rate,
                                                      std::uint32_t to_rate) {
    if (from_rate == to_rate || samples.empty()) return samples;
    auto resampler = new_sinc_resampler(from_rate, to_rate, 1024, 1);
    if (!resampler) return Unexpected(resampler.error());
    std::vector<float> padded = samples;
    padded.resize((padded.size() + 1023) / 1024 * 1024, 0.0f);
    std::vector<float> out;
    out.reserve(std::size_t(double(padded.size()) * to_rate / from_rate) + 1);
    for (std::size_t at = 0; at < padded.size(); at += 1024) {
        if (auto resampled = resample_chunked(*resampler, std::span<const float>(padded.data() + at, 1024), out);
            !resampled) {
            return Unexpected(resampled.error());
        }
    }
    return out;
}

Expected<void, AudioError> play_cue_sound(AudioHost& host, const std::string& device_id, bool muted, float gain,
                                          bool beep, const std::function<void(std::chrono::nanoseconds)>& wait) {
    auto spec = open_cue_output(host, device_id);
    if (!spec) return Unexpected(spec.error());
    auto decoded = decode_cue(cue_sound(muted, beep));
    if (!decoded) return Unexpected(decoded.error());
    const std::uint32_t device_rate = spec->config.config.sample_rate;
    auto samples = resample_cue(decoded->samples, decoded->sample_rate, device_rate);
    if (!samples) return Unexpected(samples.error());
    const std::size_t channels = std::max<std::size_t>(spec->config.config.channels, 1);
    // A gain that is not a number plays silence rather than garbage.
    const float level = std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 1.0f);
    const std::size_t count = samples->size();
    auto stream = build_cue_output_stream(host, *spec, spec->config.sample_format, channels,
                                          CuePlayback{std::move(samples).value(), 0, channels, level});
    if (!stream) return Unexpected(stream.error());
    const float seconds = float(count) / float(std::max<std::uint32_t>(device_rate, 1));
    const auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<float>(seconds)) +
                        std::chrono::nanoseconds(CUE_TAIL);
    if (wait) {
        wait(length);
    } else {
        std::this_thread::sleep_for(length);
    }
    stream->reset();
    return {};
}

}  // namespace tessel
