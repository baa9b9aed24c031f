// Reads an audio file's sample rate, channel count and length without decoding it.
// Called by the pipeline build when it resolves an audio-file input.
#include "io/file/probe_audio_file.h"

#include "io/file/audio_file_decoder.h"

namespace tessel {

Expected<FileProbe, AudioError> probe_audio_file(const std::string& path) {
    auto opened = AudioFileDecoder::open(path, false, "no audio track in " + path);
    if (!opened) {
        return Unexpected(std::move(opened).error());
    }
    const auto& track = (*opened)->track();
    return FileProbe{track.total_frames, track.sample_rate, track.channels};
}

}  // namespace tessel
