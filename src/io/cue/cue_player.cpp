// Cue decoding from memory through the FFmpeg front-end (MP3), rate conversion and one-shot playback.
// Called by the play_cue command.
#include "io/cue/cue_player.h"

#include "dsp/resampler.h"
#include "io/cue/cue_sounds.h"
#include "io/device/find_device.h"
#include "io/device/output_stream_builder.h"
#include "io/ffmpeg/ffmpeg_decoder.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tessel {
namespace {

// Plays a short built-in sound once on a chosen device and blocks until it has finished. The
// playing function opens the output first, because the device's rate decides the conversion, then
// decodes the MP3 bytes to mono, resamples them and hands them to a stream of their own. Each step
// returns its error at once, so nothing sounds unless all the earlier steps succeeded. Decoder
// failures are translated here into stream errors whose text tells at which stage decoding
// stopped.
AudioError cue_error(const FfmpegError& error) {
    using Kind = FfmpegError::Kind;
    switch (error.kind) {
        case Kind::Unavailable: return AudioError::stream("cue: " + error.text);
        case Kind::Unsupported: return AudioError::stream("probe cue: " + error.text);
        case Kind::NoTrack: return AudioError::stream("no audio track in cue");
        case Kind::NoCodecParams: return AudioError::stream("no audio codec params in cue");
        case Kind::UnknownRate: return AudioError::stream("unknown cue sample rate");
        case Kind::NoDecoder: return AudioError::stream("cue codec: " + av_error_text(error.code));
        case Kind::Codec: return AudioError::stream("cue codec: " + error.text);
        case Kind::ReadPacket: return AudioError::stream("read cue packet: " + error.text);
        // Decode leaves the switch for the return below it, which also gives any value outside the
        // listed kinds a result.
        case Kind::Decode: break;
    }
    return AudioError::stream("decode cue: " + error.text);
}

}  // namespace

Expected<DecodedCue, AudioError> decode_cue(std::span<const std::uint8_t> bytes) {
    FfmpegDecoder::Options options;
    options.name_hint = "cue.mp3";
    options.container = "mp3";
    auto decoder = FfmpegDecoder::open_memory(bytes, std::move(options));
    if (!decoder) return Unexpected(cue_error(decoder.error()));
    DecodedCue cue;
    cue.sample_rate = (*decoder)->track().sample_rate;
    for (;;) {
        auto step = (*decoder)->next();
        if (!step) return Unexpected(cue_error(step.error()));
        // Only the end of the stream finishes normally. If it comes before any frame, the cue is
        // empty but still a success.
        if (*step == FfmpegDecoder::Step::EndOfStream) break;
        // The mean of each frame's channels.
        const std::vector<float>& samples = (*decoder)->samples();
        const std::size_t channels = (*decoder)->decoded_channels();
        for (std::size_t frame = 0; frame < (*decoder)->frames(); ++frame) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) sum += samples[frame * channels + c];
            cue.samples.push_back(sum / float(channels));
        }
    }
    return cue;
}

Expected<std::vector<float>, AudioError> resample_cue(const std::vector<float>& samples, std::uint32_t from_rate,
                                                      std::uint32_t to_rate) {
    // Equal rates need no filtering, and an empty cue has no block to feed, so both return a plain
    // copy.
    if (from_rate == to_rate || samples.empty()) return samples;
    auto resampler = new_sinc_resampler(from_rate, to_rate, 1024, 1);
    if (!resampler) return Unexpected(resampler.error());
    std::vector<float> padded = samples;
    // The length is rounded up to whole blocks because each call below passes exactly 1024
    // samples: 1500 samples give 2 blocks, or 2048.
    padded.resize((padded.size() + 1023) / 1024 * 1024, 0.0f);
    std::vector<float> out;
    // This only avoids reallocation and does not limit the output. For 2048 samples from 44100 to
    // 48000 Hz it reserves 2230.
    out.reserve(std::size_t(double(padded.size()) * to_rate / from_rate) + 1);
    // One resampler serves all the blocks in order, so the sound is treated as continuous instead
    // of restarting at each block.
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
    // A device reporting zero channels is treated as having one.
    const std::size_t channels = std::max<std::size_t>(spec->config.config.channels, 1);
    // A gain that is not a number plays silence rather than garbage.
    const float level = std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 1.0f);
    // The length is taken now because the samples are moved into the playback just below.
    const std::size_t count = samples->size();
    auto stream = build_cue_output_stream(host, *spec, spec->config.sample_format, channels,
                                          CuePlayback{std::move(samples).value(), 0, channels, level});
    if (!stream) return Unexpected(stream.error());
    // The samples are mono at the device's rate, so their count alone gives the duration: 24000 at
    // 48000 Hz is 0.5 s, and with the tail the wait is 620 ms. The minimum rate of 1 prevents
    // division by zero.
    const float seconds = float(count) / float(std::max<std::uint32_t>(device_rate, 1));
    const auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<float>(seconds)) +
                        std::chrono::nanoseconds(CUE_TAIL);
    if (wait) {
        wait(length);
    } else {
        std::this_thread::sleep_for(length);
    }
    // The stream is released only after the wait, since letting it go earlier would cut the sound
    // off.
    stream->reset();
    return {};
}

}  // namespace tessel
