// A small encoding program for bench/io/flac_compare: encodes stereo 48 kHz samples to FLAC at the recorder's
// "default" preset with the recorders' encoder, or with libFLAC driven directly, or only starts and ends.
//   io_flac_driver start                                   nothing: the program's start-up and exit alone
//   io_flac_driver ours <in.f32> <out.flac>                floats, converted and encoded as a recorder does
//   io_flac_driver libflac <in.s16> <out.flac>             the integers ours makes of them, to libFLAC at level 5
//   io_flac_driver prepare <in.f32> <out.s16> <out.wav>    those integers, raw and as a 16-bit WAV for `flac`
// It links only the encoders (and libFLAC), as a program that records and nothing else would.
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "io/encoders/create_recorder_encoder.h"
#include "io/encoders/quantize_sample.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr std::size_t kBlockSamples = 2048;  // one 1024-frame stereo block, as the recorder thread writes

template <typename T>
bool read_all(const char* path, std::vector<T>& out) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(f) : -1;
    ok = size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out.resize(static_cast<std::size_t>(size) / sizeof(T));
        ok = std::fread(out.data(), sizeof(T), out.size(), f) == out.size();
    }
    std::fclose(f);
    return ok;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "io_flac_driver: %s\n", text.c_str());
    return 1;
}

int encode_ours(const char* in, const char* out) {
    std::vector<float> samples;
    if (!read_all(in, samples)) return fail(std::string("cannot read ") + in);
    const tessel::RecordingFormat format{tessel::RecordingFormat::Flac{tessel::PcmBitDepth::I16, tessel::FlacCompression::Default}};
    auto enc = tessel::create_recorder_encoder(out, kRate, kChannels, format, true);
    if (!enc) return fail(enc.error().display());
    for (std::size_t at = 0; at < samples.size(); at += kBlockSamples) {
        const std::size_t n = std::min(kBlockSamples, samples.size() - at);
        if (auto e = (*enc)->write(std::span<const float>(samples.data() + at, n)); !e) return fail(e.error().display());
    }
    if (auto e = (*enc)->finish(); !e) return fail(e.error().display());
    return 0;
}

int encode_libflac(const char* in, const char* out) {
    std::vector<std::int16_t> samples;
    if (!read_all(in, samples)) return fail(std::string("cannot read ") + in);
    FLAC__StreamEncoder* s = FLAC__stream_encoder_new();
    bool ok = s != nullptr && FLAC__stream_encoder_set_compression_level(s, 5) &&
              FLAC__stream_encoder_set_channels(s, kChannels) && FLAC__stream_encoder_set_bits_per_sample(s, 16) &&
              FLAC__stream_encoder_set_sample_rate(s, kRate) && FLAC__stream_encoder_set_verify(s, false) &&
              FLAC__stream_encoder_init_file(s, out, nullptr, nullptr) == FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    std::vector<FLAC__int32> block(kBlockSamples);
    for (std::size_t at = 0; ok && at < samples.size(); at += kBlockSamples) {
        const std::size_t n = std::min(kBlockSamples, samples.size() - at);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, block.begin());
        ok = FLAC__stream_encoder_process_interleaved(s, block.data(), static_cast<unsigned>(n / kChannels));
    }
    ok = ok && FLAC__stream_encoder_finish(s);
    if (s != nullptr) FLAC__stream_encoder_delete(s);
    return ok ? 0 : fail("libFLAC failed");
}

void put_le(std::vector<unsigned char>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put_tag(std::vector<unsigned char>& out, const char* tag) { out.insert(out.end(), tag, tag + std::strlen(tag)); }

// The integers the recorder's encoder makes of the floats (the same dither from the same seed), raw and as a WAV.
int prepare(const char* in, const char* raw, const char* wav) {
    std::vector<float> samples;
    if (!read_all(in, samples)) return fail(std::string("cannot read ") + in);
    std::vector<std::int32_t> wide(samples.size());
    std::uint64_t dither = tessel::kDitherSeed;
    for (std::size_t at = 0; at < samples.size(); at += kBlockSamples) {
        const std::size_t n = std::min(kBlockSamples, samples.size() - at);
        tessel::quantize_block(std::span<const float>(samples.data() + at, n), wide.data() + at, 32767.0f, -32768.0f, dither);
    }
    std::vector<unsigned char> pcm;
    for (std::int32_t v : wide) put_le(pcm, static_cast<std::uint32_t>(v), 2);
    std::vector<unsigned char> header;
    put_tag(header, "RIFF");
    put_le(header, static_cast<std::uint32_t>(36 + pcm.size()), 4);
    put_tag(header, "WAVEfmt ");
    put_le(header, 16, 4);
    put_le(header, 1, 2);
    put_le(header, kChannels, 2);
    put_le(header, kRate, 4);
    put_le(header, kRate * kChannels * 2, 4);
    put_le(header, kChannels * 2, 2);
    put_le(header, 16, 2);
    put_tag(header, "data");
    put_le(header, static_cast<std::uint32_t>(pcm.size()), 4);
    FILE* r = std::fopen(raw, "wb");
    FILE* w = std::fopen(wav, "wb");
    bool ok = r != nullptr && w != nullptr && std::fwrite(pcm.data(), 1, pcm.size(), r) == pcm.size() &&
              std::fwrite(header.data(), 1, header.size(), w) == header.size() &&
              std::fwrite(pcm.data(), 1, pcm.size(), w) == pcm.size();
    if (r != nullptr) ok = std::fclose(r) == 0 && ok;
    if (w != nullptr) ok = std::fclose(w) == 0 && ok;
    return ok ? 0 : fail("cannot write the prepared files");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "start" && argc == 2) return 0;
    if (mode == "ours" && argc == 4) return encode_ours(argv[2], argv[3]);
    if (mode == "libflac" && argc == 4) return encode_libflac(argv[2], argv[3]);
    if (mode == "prepare" && argc == 5) return prepare(argv[2], argv[3], argv[4]);
    return fail("usage: io_flac_driver start | ours IN.f32 OUT.flac | libflac IN.s16 OUT.flac | prepare IN.f32 OUT.s16 OUT.wav");
}
