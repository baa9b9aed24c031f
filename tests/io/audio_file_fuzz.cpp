// libFuzzer target: any bytes as an audio file, through the probe, opening with a decoder, a full read and a seek
// followed by more reading. Every outcome must be audio or an error value; crashes, hangs and leaks are findings.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "io/file/audio_file_decoder.h"
#include "io/file/file_sample_bounds.h"
#include "io/file/probe_audio_file.h"

namespace {

// Decoding stops after this many frames: a few kilobytes of compressed silence can claim hours.
constexpr std::uint64_t kMaxFrames = 1 << 21;
constexpr int kMaxSteps = 1 << 14;

void require(bool condition) {
    if (!condition) std::abort();
}

// The file each input is written to; the decoder reads files by path, as the application does.
const std::string& input_path() {
    static const std::string path = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "tessel-audio-fuzz-XXXXXX").string();
        require(::mkdtemp(dir.data()) != nullptr);
        return dir + "/input";
    }();
    return path;
}

void write_input(const std::uint8_t* data, std::size_t size) {
    int fd = ::open(input_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0);
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        require(n > 0);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Reads until the end, an error or the limits; checks what each step hands out.
void read_on(tessel::AudioFileDecoder& decoder) {
    std::uint64_t frames = 0;
    for (int step = 0; step < kMaxSteps && frames < kMaxFrames; ++step) {
        auto next = decoder.next();
        if (!next || *next == tessel::AudioFileDecoder::Step::EndOfStream) {
            require(next || !next.error().display().empty());
            return;
        }
        require(decoder.frames() > 0 && decoder.decoded_channels() >= 1);
        require(decoder.samples().size() == decoder.frames() * decoder.decoded_channels());
        // Whatever the bytes hold, the samples handed out are finite and within the bound.
        for (float x : decoder.samples()) require(std::isfinite(x) && std::abs(x) <= tessel::FILE_MAX_SAMPLE_MAGNITUDE);
        frames += decoder.frames();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tessel::log::set_console(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_input(data, size);
    const std::string& path = input_path();

    auto probe = tessel::probe_audio_file(path);
    if (probe) {
        require(probe->sample_rate > 0 && probe->channels >= 1);
    }

    auto opened = tessel::AudioFileDecoder::open(path, true, "no audio track");
    if (!opened) {
        require(!opened.error().display().empty());
        return 0;
    }
    auto& decoder = **opened;
    const auto track = decoder.track();
    require(track.sample_rate > 0 && track.channels >= 1);
    if (probe) {
        require(probe->total_frames == track.total_frames && probe->sample_rate == track.sample_rate);
    }
    read_on(decoder);

    // A seek to a point picked by the input (within the stated length and a quarter beyond, or anywhere in the
    // first 2^20 frames when no length is stated), then reading on from there.
    std::uint64_t pick = 0;
    for (std::size_t i = 0; i < size && i < 8; ++i) pick = pick << 8 | data[size - 1 - i];
    const std::uint64_t range = track.total_frames > 0 ? track.total_frames + track.total_frames / 4 + 1 : 1 << 20;
    // A refused seek leaves the decoder usable: reading on must still be safe.
    auto sought = decoder.seek_to_frame(pick % range);
    require(sought || !sought.error().empty());
    read_on(decoder);
    return 0;
}
