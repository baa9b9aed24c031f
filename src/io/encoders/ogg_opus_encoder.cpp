// Ogg Opus recording writer: OpusHead and OpusTags pages, then one 20 ms packet per page.
// Chosen by create_recorder_encoder for the "opus" kind; always encodes at 48 kHz.
#include "io/encoders/ogg_opus_encoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "io/encoders/pcm_sample_format.h"

namespace tessel {

namespace {

std::string opus_error(const char* call, int code) { return std::string(call) + ": " + opus_strerror(code); }

}  // namespace

// The sum is done in unsigned 64-bit arithmetic and only its low 32 bits are kept: 5 s and 0 ns
// make 5,000,000,000, which leaves 705,032,704.
std::uint32_t ogg_serial_from_clock(std::int64_t seconds, std::uint32_t nanoseconds) {
    if (seconds < 0) {
        return 0xDEADBEEFu;
    }
    auto total = static_cast<std::uint64_t>(seconds) * 1'000'000'000ull + nanoseconds;
    return static_cast<std::uint32_t>(total);
}

// The codec is set up before the file is created, so settings that libopus refuses never touch
// `path`. Each early return destroys `enc`, whose destructor frees whatever had been set up by
// then.
Expected<std::unique_ptr<OggOpusEncoder>, AudioError> open_ogg_opus_encoder(const std::string& path, std::uint16_t channels,
                                                                               OpusEncoderApplication application,
                                                                               std::uint32_t bitrate, bool replace_existing) {
    auto enc = std::unique_ptr<OggOpusEncoder>(new OggOpusEncoder());
    enc->channels_ = channels;
    enc->coded_channels_ = channels == 1 ? 1 : 2;
    int err = OPUS_OK;
    enc->codec_ = opus_encoder_create(48000, enc->coded_channels_, static_cast<int>(application), &err);
    if (err != OPUS_OK || enc->codec_ == nullptr) {
        enc->codec_ = nullptr;
        return Unexpected(encoder_error("opus init: " + opus_error("opus_encoder_create", err)));
    }
    auto rate = static_cast<opus_int32>(std::clamp<std::uint32_t>(bitrate, 6000, 510000));
    if (int e = opus_encoder_ctl(enc->codec_, OPUS_SET_BITRATE(rate)); e != OPUS_OK) {
        return Unexpected(encoder_error("opus bitrate: " + opus_error("opus_encoder_ctl(OPUS_SET_BITRATE)", e)));
    }
    // The encoder's delay becomes the pre-skip, which the header announces and finish() adds to
    // the end position. If the query fails or the value doesn't fit 16 bits, the member's initial
    // 312 stays.
    opus_int32 lookahead = 0;
    if (opus_encoder_ctl(enc->codec_, OPUS_GET_LOOKAHEAD(&lookahead)) == OPUS_OK && lookahead >= 0 && lookahead < 65536) {
        enc->pre_skip_ = static_cast<std::uint16_t>(lookahead);
    }
    if (auto e = enc->writer_.create(path, replace_existing); !e) {
        return Unexpected(encoder_error("create " + path + ": " + e.error()));
    }
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // A clock before the epoch is passed on as -1 seconds, which selects the fixed serial.
    std::int64_t secs = ns >= 0 ? ns / 1'000'000'000 : -1;
    enc->serial_ = ogg_serial_from_clock(secs, static_cast<std::uint32_t>(ns >= 0 ? ns % 1'000'000'000 : 0));
    ogg_stream_init(&enc->stream_, static_cast<int>(enc->serial_));
    // Set only once the stream state exists, since release() also runs for an encoder whose
    // opening failed earlier.
    enc->stream_ready_ = true;

    // OpusHead is little-endian: version, channel count, pre-skip, input rate, output gain and
    // mapping family, 19 bytes in all. The pre-skip must be known by now, because the header is
    // not rewritten later.
    std::uint8_t head[19];
    std::memcpy(head, "OpusHead", 8);
    head[8] = 1;
    head[9] = static_cast<std::uint8_t>(channels);
    put_le16(&head[10], enc->pre_skip_);
    put_le32(&head[12], 48000);
    put_le16(&head[16], 0);
    head[18] = 0;
    if (auto e = enc->write_packet(head, sizeof head, 0, false); !e) {
        return Unexpected(encoder_error("ogg head: " + e.error()));
    }
    // 8 bytes of magic, a 4-byte length, 11 bytes of vendor text and a 4-byte count of zero user
    // comments make 27. A change to the text must change the length, the offsets and the array
    // size with it.
    std::uint8_t tags[27];
    std::memcpy(tags, "OpusTags", 8);
    put_le32(&tags[8], 11);
    std::memcpy(&tags[12], "Qova Tessel", 11);
    put_le32(&tags[23], 0);
    if (auto e = enc->write_packet(tags, sizeof tags, 0, false); !e) {
        return Unexpected(encoder_error("ogg tags: " + e.error()));
    }
    enc->pending_.reserve(static_cast<std::size_t>(channels) * 1920);
    // Sized rather than reserved, because encode_frame passes packet_.size() to libopus as the
    // room for output.
    enc->packet_.assign(OggOpusEncoder::kMaxPacket, 0);
    return enc;
}

OggOpusEncoder::~OggOpusEncoder() { (void)release(); }

// Runs from finish() and again from the destructor; the null pointer and the cleared flag keep the
// second run from freeing the codec or stream twice.
IoResult OggOpusEncoder::release() {
    if (codec_ != nullptr) {
        opus_encoder_destroy(codec_);
        codec_ = nullptr;
    }
    if (stream_ready_) {
        ogg_stream_clear(&stream_);
        stream_ready_ = false;
    }
    return writer_.close();
}

IoResult OggOpusEncoder::write_packet(const std::uint8_t* data, std::size_t size, std::uint64_t granule, bool end_of_stream) {
    ogg_packet op{};
    op.packet = const_cast<unsigned char*>(data);
    op.bytes = static_cast<long>(size);
    // The very first packet, OpusHead, is the one that opens the stream, so it has to be written
    // before anything else.
    op.b_o_s = packet_no_ == 0 ? 1 : 0;
    op.e_o_s = end_of_stream ? 1 : 0;
    op.granulepos = static_cast<ogg_int64_t>(granule);
    op.packetno = packet_no_++;
    if (ogg_stream_packetin(&stream_, &op) != 0) {
        return Unexpected(std::string("ogg stream rejected the packet"));
    }
    ogg_page page;
    // Flushing, unlike ogg_stream_pageout, forces a page out even when it is far from full, which
    // gives each packet its own page. The page points into the stream's own buffers, so it is
    // written before the next libogg call.
    while (ogg_stream_flush(&stream_, &page) != 0) {
        if (auto e = writer_.write(page.header, static_cast<std::size_t>(page.header_len)); !e) return e;
        if (auto e = writer_.write(page.body, static_cast<std::size_t>(page.body_len)); !e) return e;
    }
    return {};
}

// `frame` must hold kFrameSamples interleaved samples per channel. On success `bytes` is the
// packet's length in packet_, which the next call overwrites; a negative value is libopus's error
// code.
AudioResult OggOpusEncoder::encode_frame(const float* frame, const char* step, std::int32_t& bytes) {
    const float* input = frame;
    bytes = opus_encode_float(codec_, input, static_cast<int>(kFrameSamples), packet_.data(),
                              static_cast<opus_int32>(packet_.size()));
    if (bytes < 0) {
        return encoder_error(std::string(step) + ": " + opus_error("opus_encode_float", bytes));
    }
    return {};
}

// Blocks of any length are gathered into 960-sample frames and the rest waits for the next call.
// In mono, two blocks of 1000 code one frame each, leaving 40 samples after the first and 80 after
// the second.
AudioResult OggOpusEncoder::write(std::span<const float> samples) {
    // Coded samples are dropped here in one move per call, instead of shifting the vector after
    // each frame.
    if (pending_start_ > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_));
        pending_start_ = 0;
    }
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    input_samples_ += samples.size() / channels_;
    const std::size_t frame = static_cast<std::size_t>(channels_) * kFrameSamples;
    while (pending_.size() - pending_start_ >= frame) {
        std::int32_t bytes = 0;
        if (auto err = encode_frame(pending_.data() + pending_start_, "opus encode", bytes); !err) {
            return err;
        }
        // An Ogg Opus page carries the position at the end of its last packet, so the count
        // advances before the page is written.
        granule_ += kFrameSamples;
        if (auto e = write_packet(packet_.data(), static_cast<std::size_t>(bytes), granule_, false); !e) {
            return encoder_error("ogg write: " + e.error());
        }
        pending_start_ += frame;
    }
    return {};
}

// Pushes out finished pages only; samples in pending_ that don't yet fill a frame stay there.
AudioResult OggOpusEncoder::flush() {
    if (auto e = writer_.flush(); !e) {
        return encoder_error("flush opus: " + e.error());
    }
    return {};
}

AudioResult OggOpusEncoder::finish() {
    if (input_samples_ == 0) {
        // A recording stopped before its first block: a stream of headers and an empty end packet, which no decoder
        // reads, would look like a take. None is left.
        writer_.discard();
        (void)release();
        return {};
    }
    AudioResult result;
    const std::size_t frame = static_cast<std::size_t>(channels_) * kFrameSamples;
    // The decoder's output lags the input by the pre-skip, so the last real sample comes out only
    // after pre-skip more samples have been coded: pad with zeros until it has, and end the stream
    // at pre-skip + the samples recorded so that players cut the padding off (and keep the tail).
    const std::uint64_t wanted_end = input_samples_ == 0 ? 0 : input_samples_ + pre_skip_;
    const bool had_pending = pending_.size() > pending_start_;
    // With whole frames coded and a pre-skip of 0 there is nothing to pad, so an empty packet
    // carries the end-of-stream mark.
    if (!had_pending && granule_ >= wanted_end) {
        if (auto e = write_packet(nullptr, 0, granule_, true); !e) {
            result = encoder_error("ogg eos: " + e.error());
        }
    } else {
        std::int32_t bytes = 0;
        while (result) {
            // The first pass keeps the recorded tail and fills it up with zeros; later passes code
            // silence alone.
            pending_.resize(pending_start_ + frame, 0.0f);
            if (auto err = encode_frame(pending_.data() + pending_start_, "opus final encode", bytes); !err) {
                // The pages before the refused frame are whole and wait in the buffer, which closing would drop:
                // they still go to the file, which then ends without its end-of-stream page.
                (void)writer_.flush();
                result = err;
                break;
            }
            pending_start_ += frame;
            granule_ += kFrameSamples;
            // With a pre-skip of 312 and 1900 samples recorded, write() has coded 960 and the end
            // is 2212. The first pass reaches 1920 and is not last; the second reaches 2880, so
            // its page is marked last and carries 2212.
            const bool last = granule_ >= wanted_end;
            const std::uint64_t granule = last ? wanted_end : granule_;
            if (auto e = write_packet(packet_.data(), static_cast<std::size_t>(bytes), granule, last); !e) {
                result = encoder_error("ogg final write: " + e.error());
            }
            if (last) {
                break;
            }
        }
    }
    if (result) {
        if (auto e = writer_.flush(); !e) {
            result = encoder_error("opus finalize flush: " + e.error());
        }
    }
    // Runs after failures too, so the codec, stream and file are let go on every path, and the
    // close's outcome is passed on with the result.
    IoResult closed = release();
    return with_close_result(std::move(result), closed, "opus finalize flush");
}

}  // namespace tessel
