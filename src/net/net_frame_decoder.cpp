// The frame decoder: little-endian PCM, libopus decode without FEC, and libopus packet-loss concealment.
// Called by the network receiver for every accepted datagram, under its channel's decoder lock.
#include "net/net_frame_decoder.h"

#include <opus/opus.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "net/net_audio_frame.h"

namespace tessel::net {

namespace {
// Uses the length that last decoded, whatever its codec was, and the codec's nominal length before
// any frame has: after a 480-sample Opus frame the answer is 480, on a fresh decoder it is 960 for
// Opus.
std::size_t fallback_length(const NetFrameDecoder& d, NetCodec codec) {
    return d.last_frame_length != 0 ? d.last_frame_length : net_codec_frame_samples(codec);
}

// Keeps the samples from `from` on finite and within the magnitude bound; true when one was not.
bool clamp_samples(std::vector<float>& out, std::size_t from) {
    bool clamped = false;
    for (std::size_t i = from; i < out.size(); ++i) {
        const float x = out[i];
        // Tested before the magnitude because every comparison with NaN is false, so a NaN would
        // pass the check below.
        if (!std::isfinite(x)) {
            out[i] = 0.0f;
            clamped = true;
        } else if (std::abs(x) > NET_MAX_SAMPLE_MAGNITUDE) {
            out[i] = std::copysign(NET_MAX_SAMPLE_MAGNITUDE, x);
            clamped = true;
        }
    }
    return clamped;
}

void count_decode_failure(NetFrameDecoder& d, int error) {
    // fetch_add returns the count before this failure, so adding 1 gives each caller its own
    // number, even when decoders sharing the counter fail on different threads.
    const std::uint64_t failures = d.failures->fetch_add(1, std::memory_order_relaxed) + 1;
    if (std::has_single_bit(failures))
        log::warn(kNetCodecTarget, "opus decode failed",
                  {log::display("error", opus_strerror(error)), log::field("failures", failures)});
}
}  // namespace

void OpusDecoderDeleter::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

NetFrameDecoder new_net_decoder(std::shared_ptr<NetDecodeFailures> failures) {
    NetFrameDecoder d;
    // The count is never null, so count_decode_failure dereferences it without a check.
    d.failures = failures ? std::move(failures) : std::make_shared<NetDecodeFailures>(0);
    d.scratch.assign(NET_MAX_DECODED_SAMPLES, 0.0f);
    int err = OPUS_OK;
    OpusDecoder* raw = opus_decoder_create(int(NET_AUDIO_SAMPLE_RATE), 1, &err);
    if (err != OPUS_OK || raw == nullptr)
        log::warn(kNetCodecTarget, "opus decoder init failed", {log::display("error", opus_strerror(err))});
    else
        d.opus.reset(raw);
    return d;
}

bool decode_net_frame(NetFrameDecoder& d, NetCodec codec, std::span<const std::uint8_t> payload,
                      std::vector<float>& out) {
    // `out` may already hold concealment from the same receive step; everything below counts,
    // clamps and pads only from here on.
    const std::size_t before = out.size();
    switch (codec) {
    case NetCodec::PcmF32: {
        // The division drops a trailing partial sample: 10 bytes give 2 samples and the last 2
        // bytes are ignored.
        const std::size_t n = payload.size() / 4;
        out.resize(before + n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* p = payload.data() + i * 4;
            const std::uint32_t bits = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                       std::uint32_t(p[3]) << 24;
            float x;
            std::memcpy(&x, &bits, 4);
            out[before + i] = x;
        }
        break;
    }
    case NetCodec::PcmI16: {
        const std::size_t n = payload.size() / 2;
        out.resize(before + n);
        for (std::size_t i = 0; i < n; ++i) {
            // Bytes ff 7f give 32767 and so 1.0; 00 80 give -32768, just below -1.0.
            const auto v = static_cast<std::int16_t>(std::uint16_t(payload[i * 2]) | std::uint16_t(payload[i * 2 + 1]) << 8);
            out[before + i] = float(v) / 32767.0f;
        }
        break;
    }
    case NetCodec::Opus: {
        // An empty payload must not reach libopus, which takes a zero length as a lost packet and
        // would conceal instead of decoding.
        if (!d.opus || payload.empty()) break;
        // The size passed is the room in scratch, so a packet holding more than 960 samples
        // returns an error and ends as silence.
        const int n = opus_decode_float(d.opus.get(), payload.data(), opus_int32(payload.size()), d.scratch.data(),
                                        int(NET_MAX_DECODED_SAMPLES), 0);
        if (n < 0) {
            count_decode_failure(d, n);
            break;
        }
        out.insert(out.end(), d.scratch.begin(), d.scratch.begin() + n);
        break;
    }
    }
    if (out.size() > before) {
        // Only a frame that decoded sets the length; the silence below leaves it alone.
        d.last_frame_length = out.size() - before;
    } else {
        out.resize(before + fallback_length(d, codec), 0.0f);
    }
    // 16-bit samples cannot exceed 32768/32767 in magnitude, well inside the bound, so the scan is
    // skipped for them.
    return codec != NetCodec::PcmI16 && clamp_samples(out, before);
}

// Must run before the frame after the gap is decoded, since libopus extrapolates from its current
// state and advances it.
bool conceal_lost_frames(NetFrameDecoder& d, NetCodec codec, std::uint16_t count, std::vector<float>& out) {
    const std::size_t frame = fallback_length(d, codec);
    const std::size_t before = out.size();
    if (codec == NetCodec::Opus && d.opus) {
        for (std::uint16_t i = 0; i < count; ++i) {
            // No packet: libopus extrapolates one frame of the length it last decoded.
            const int n = opus_decode_float(d.opus.get(), nullptr, 0, d.scratch.data(), int(frame <= NET_MAX_DECODED_SAMPLES ? frame : NET_MAX_DECODED_SAMPLES), 0);
            if (n < 0) {
                log::warn(kNetCodecTarget, "opus conceal failed", {log::display("error", opus_strerror(n))});
                break;
            }
            out.insert(out.end(), d.scratch.begin(), d.scratch.begin() + n);
        }
    }
    // Tops up whatever libopus did not supply, so the gap keeps its duration: 3 lost frames of 960
    // take at least 2880 samples, even if concealment stopped after the first.
    const std::size_t wanted = std::size_t(count) * frame;
    if (out.size() - before < wanted) out.resize(before + wanted, 0.0f);
    return codec == NetCodec::Opus && clamp_samples(out, before);
}

}  // namespace tessel::net
