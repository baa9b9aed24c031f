// Synthesises the program's four mute/unmute cue sounds and writes them, MP3-encoded, as C++ byte arrays.
// Run by the build of the io library: make_cue_sounds <output .cpp> (without an argument it writes to stdout).
#include <lame/lame.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A sum of decaying partials with soft attack and release, at `rate`, `samples` long.
std::vector<float> chime(int rate, std::size_t samples, const std::vector<std::pair<double, double>>& notes,
                         double note_seconds, double decay, double level) {
    // Each sample is computed on its own from its index, so nothing carries over between samples,
    // and a length of 0 gives an empty vector.
    std::vector<float> out(samples, 0.0f);
    const double two_pi = 2.0 * M_PI;
    for (std::size_t n = 0; n < samples; ++n) {
        const double t = double(n) / rate;
        double v = 0.0;
        for (std::size_t k = 0; k < notes.size(); ++k) {
            // Note k begins k * note_seconds into the sound, and earlier notes keep ringing
            // beneath it. At 0.14 s and 44100 Hz the second note enters around sample 6174.
            const double start = note_seconds * double(k);
            if (t < start) continue;
            const double u = t - start;
            // The linear rise over 5 ms, 240 samples at 48000 Hz, starts each note from silence,
            // so it does not click.
            const double attack = std::min(1.0, u / 0.005);
            const double env = attack * std::exp(-u * decay);
            // The second term is the octave above at a quarter of the strength. Phase runs from
            // the note's own start, so each sine begins at zero.
            v += notes[k].second * env * (std::sin(two_pi * notes[k].first * u) + 0.25 * std::sin(two_pi * 2.0 * notes[k].first * u));
        }
        // Fades the last 20 ms linearly, 960 samples at 48000 Hz. A 0.2 s beep with decay 12 has
        // only fallen to exp(-2.4), about 0.09, by its end, so a bare cut would be audible.
        const double release = std::min(1.0, double(samples - n) / (0.02 * rate));
        // Nothing clips the result. Its peak is bounded by level * sum of strengths * 1.25, which
        // for the two-note cues is 0.35 * 1.9 * 1.25 = 0.83, inside the -1 to 1 range LAME expects
        // of float input.
        out[n] = float(level * v * release);
    }
    return out;
}

std::vector<unsigned char> encode(const std::vector<float>& samples, int rate, bool vbr) {
    lame_global_flags* lame = lame_init();
    lame_set_num_channels(lame, 1);
    lame_set_in_samplerate(lame, rate);
    lame_set_out_samplerate(lame, rate);
    lame_set_mode(lame, MONO);
    lame_set_quality(lame, 2);
    // Makes LAME reserve the first frame, which the copy loop at the end of this function
    // overwrites.
    lame_set_bWriteVbrTag(lame, 1);
    if (vbr) {
        lame_set_VBR(lame, vbr_default);
        lame_set_VBR_quality(lame, 4.0f);
    } else {
        lame_set_VBR(lame, vbr_off);
        lame_set_brate(lame, 96);
    }
    // Applies the settings above, so every setter has to come before it and all encoding after it.
    lame_init_params(lame);
    // LAME documents a worst case of 1.25 * samples + 7200 bytes. This is larger for every length:
    // 9600 samples get 35584 bytes.
    std::vector<unsigned char> out(samples.size() * 2 + 16384);
    int n = lame_encode_buffer_ieee_float(lame, samples.data(), samples.data(), int(samples.size()), out.data(), int(out.size()));
    // The encoder holds back samples until a frame is full. Flushing pads and emits them directly
    // behind the first n bytes; without it the end of the sound would be lost.
    int m = lame_encode_flush(lame, out.data() + n, int(out.size()) - n);
    out.resize(std::size_t(n + m));
    // The first frame was reserved for the Xing/Info tag; write it now that the totals are known.
    unsigned char tag[4096];
    // Has to run after the flush, when the totals are final, and before lame_close frees the
    // encoder state they are kept in.
    const std::size_t tag_size = lame_get_lametag_frame(lame, tag, sizeof tag);
    for (std::size_t i = 0; i < tag_size && i < out.size(); ++i) out[i] = tag[i];
    lame_close(lame);
    return out;
}

// A 45-byte ID3v2.4 tag holding one TIT2 frame of 24 UTF-8 bytes.
std::vector<unsigned char> id3_title(const std::string& title24) {
    // The sizes are constants, so the title must be exactly 24 bytes. The frame body is 25, one
    // encoding byte (3 for UTF-8) plus the text, and the tag size is 35, that body plus the
    // 10-byte frame header. Both are below 128, where the tag's 7-bit size bytes equal plain ones.
    std::vector<unsigned char> tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 35, 'T', 'I', 'T', '2', 0, 0, 0, 25, 0, 0, 3};
    tag.insert(tag.end(), title24.begin(), title24.end());
    return tag;
}

void print(std::FILE* out, const char* name, const std::vector<unsigned char>& bytes) {
    std::fprintf(out, "const std::array<std::uint8_t, %zu> %s = {", bytes.size(), name);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The separator is printed before each byte, never after, so the list has no trailing
        // comma. A new line starts at every index divisible by 16.
        std::fprintf(out, "%s0x%02x", i == 0 ? "\n    " : i % 16 == 0 ? ",\n    " : ", ", bytes[i]);
    }
    std::fprintf(out, "};\n\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The two chimes play the same pair of notes in opposite order, rising for unmute and falling
    // for mute.
    const auto unmuted = chime(44100, 47226, {{659.25, 1.0}, {987.77, 0.9}}, 0.14, 5.0, 0.35);
    const auto muted = chime(44100, 44737, {{987.77, 0.9}, {659.25, 1.0}}, 0.14, 5.5, 0.35);
    const auto beep_on = chime(48000, 9600, {{1200.0, 1.0}}, 0.0, 12.0, 0.4);
    const auto beep_off = chime(48000, 9600, {{700.0, 1.0}}, 0.0, 12.0, 0.4);
    auto on = id3_title("Qova Tessel beep, unmute");
    auto off = id3_title("Qova Tessel beep, muted.");
    const auto on_mp3 = encode(beep_on, 48000, false);
    const auto off_mp3 = encode(beep_off, 48000, false);
    // An ID3v2 tag stands in front of the audio, so the MP3 data is appended to the tag.
    on.insert(on.end(), on_mp3.begin(), on_mp3.end());
    off.insert(off.end(), off_mp3.begin(), off_mp3.end());

    std::FILE* out = argc > 1 ? std::fopen(argv[1], "w") : stdout;
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// The four cue sounds as MP3 data, synthesised and encoded by tools/cue_sounds at build time.\n");
    std::fprintf(out, "// Read by the cue player through cue_sound().\n");
    std::fprintf(out, "#include \"io/cue/cue_sounds.h\"\n\nnamespace tessel {\n\n");
    print(out, "UNMUTED_CUE_MP3", encode(unmuted, 44100, true));
    print(out, "MUTED_CUE_MP3", encode(muted, 44100, true));
    print(out, "UNMUTED_BEEP_MP3", on);
    print(out, "MUTED_BEEP_MP3", off);
    std::fprintf(out, "}  // namespace tessel\n");
    // Buffered output may only reach the disk on closing, so a full disk can first show up here.
    // Failing then stops the build from using a truncated source.
    if (out != stdout && std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
