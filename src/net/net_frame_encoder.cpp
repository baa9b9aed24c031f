// The frame encoder: PCM payloads built sample by sample, Opus packets from libopus at 48 kHz mono.
// Called by the network sender once per channel per 20 ms tick.
#include "net/net_frame_encoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "net/net_audio_frame.h"

namespace tessel::net {

namespace {

// Copies the payload behind a fresh header, so the caller may overwrite its buffer once this
// returns. The header carries the counter's value before it is advanced, and the counter wraps
// from 65535 to 0. `sink.sequence` must not be null; `frames` wins if both lists are set.
void emit(NetFrameSink& sink, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame(NET_FRAME_HEADER_BYTES + payload.size());
    write_net_frame_header(frame.data(), sink.codec, sink.stream_index, *sink.sequence);
    if (!payload.empty()) std::memcpy(frame.data() + NET_FRAME_HEADER_BYTES, payload.data(), payload.size());
    *sink.sequence = static_cast<std::uint16_t>(*sink.sequence + 1);
    if (sink.frames) sink.frames->push_back(std::move(frame));
    else if (sink.shared_frames)
        sink.shared_frames->push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(frame)));
}

}  // namespace

void OpusEncoderDeleter::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

std::int16_t net_i16_sample(float x) {
    // NaN has to leave here, as converting it to an integer is undefined.
    if (std::isnan(x)) return 0;
    // Full scale is symmetric: -1.0 becomes -32767, and 0.5 becomes 16383.5, which the cast cuts
    // to 16383.
    const float y = std::min(std::max(x, -1.0f), 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::clamp(y, -32768.0f, 32767.0f));
}

NetFrameEncoder new_net_encoder(NetCodec codec, std::uint32_t opus_bitrate, int opus_application) {
    NetFrameEncoder e;
    e.codec = codec;
    e.scratch.assign(NET_MAX_PACKET_BYTES, 0);
    e.pending.reserve(4 * net_codec_frame_samples(codec));
    if (codec != NetCodec::Opus) return e;
    int err = OPUS_OK;
    OpusEncoder* raw = opus_encoder_create(int(NET_AUDIO_SAMPLE_RATE), 1, opus_application, &err);
    if (err != OPUS_OK || raw == nullptr) {
        log::warn(kNetCodecTarget, "opus encoder init failed", {log::display("error", opus_strerror(err))});
        // The codec stays Opus although `opus` is null, so sink_of sees a matching codec and does
        // not try to create the encoder again on every call.
        return e;
    }
    // Owned from here on; `raw` is only borrowed for the bit-rate call, whose failure is logged
    // and leaves the encoder usable.
    e.opus.reset(raw);
    // The bit-rate request goes to libopus unchanged; its own constants (auto, max) are values like any other.
    const int rc = opus_encoder_ctl(raw, OPUS_SET_BITRATE(static_cast<opus_int32>(opus_bitrate)));
    if (rc != OPUS_OK) log::warn(kNetCodecTarget, "set opus bitrate failed", {log::display("error", opus_strerror(rc))});
    return e;
}

// Samples left from earlier calls go first. With Opus, 500 waiting and 960 new make 1460: one
// frame is cut and 500 wait for the next call.
void encode_net_frames(NetFrameEncoder& e, std::span<const float> samples, NetFrameSink& sink) {
    e.pending.insert(e.pending.end(), samples.begin(), samples.end());
    const std::size_t n = net_codec_frame_samples(e.codec);
    std::size_t pos = 0;
    while (e.pending.size() - pos >= n) {
        const float* x = e.pending.data() + pos;
        // Advanced before encoding, so a frame that yields no packet is still consumed and the
        // loop ends; such a frame also takes no sequence number.
        pos += n;
        switch (e.codec) {
        case NetCodec::PcmF32: {
            for (std::size_t i = 0; i < n; ++i) {
                std::uint32_t bits;
                std::memcpy(&bits, &x[i], 4);
                // Lowest byte first whatever the host's byte order, as decode_net_frame reads it.
                for (int b = 0; b < 4; ++b) e.scratch[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
            }
            emit(sink, std::span(e.scratch.data(), n * 4));
            break;
        }
        case NetCodec::PcmI16: {
            for (std::size_t i = 0; i < n; ++i) {
                // Taken as unsigned so the byte split works on the bit pattern: -32767 is 0x8001
                // and goes out as 01 80.
                const auto v = static_cast<std::uint16_t>(net_i16_sample(x[i]));
                e.scratch[i * 2] = static_cast<std::uint8_t>(v & 0xff);
                e.scratch[i * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
            }
            emit(sink, std::span(e.scratch.data(), n * 2));
            break;
        }
        case NetCodec::Opus: {
            if (!e.opus) break;
            const opus_int32 len = opus_encode_float(e.opus.get(), x, int(n), e.scratch.data(),
                                                     opus_int32(NET_MAX_PACKET_BYTES));
            if (len < 0) {
                log::warn(kNetCodecTarget, "opus encode failed", {log::display("error", opus_strerror(len))});
                break;
            }
            emit(sink, std::span(e.scratch.data(), std::size_t(len)));
            break;
        }
        }
    }
    // Erased once after the loop, because `x` points into `pending` while frames are cut.
    e.pending.erase(e.pending.begin(), e.pending.begin() + std::ptrdiff_t(pos));
}

}  // namespace tessel::net
